#include "message/AbstractDataArray.h"

#include <stdio.h>

namespace norvex {

void DoIndents(uint32 count)
{
   for (uint32 i = 0; i < count; i++) putchar(' ');
}

}  // namespace norvex
