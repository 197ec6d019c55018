#include "client/NodePeek.h"

#include <stdlib.h>

namespace norvex {

uint16 ParseNodePeekPort(const char * text)
{
   int value = atoi(text);
   if (value == 0) value = NODEPEEK_DEFAULT_PORT;
   return (uint16) (((unsigned int) value) & 0xFFFF);
}

NodePeekArguments ParseNodePeekArguments(int argc, char ** argv)
{
   NodePeekArguments args;
   args.host     = (argc > 1) ? argv[1] : "localhost";
   args.port     = (argc > 2) ? ParseNodePeekPort(argv[2]) : NODEPEEK_DEFAULT_PORT;
   args.nodeName = (argc > 3) ? argv[3] : NULL;
   return args;
}

}  // namespace norvex
