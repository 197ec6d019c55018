// A program outside the project, built against an installed norvex.
#include <norvex/norvex.h>

using namespace norvex;

int main()
{
   CompleteSetupSystem css;
   Message m(1);
   if (m.AddString("greeting", "consumer built against the installed norvex") != B_NO_ERROR) return 1;
   uint8 bytes[256];
   if (m.FlattenedSize() > sizeof(bytes)) return 1;
   m.Flatten(bytes);
   Message back;
   if (back.Unflatten(bytes, m.FlattenedSize()) != B_NO_ERROR) return 1;
   back.PrintToStream();
   return 0;
}
