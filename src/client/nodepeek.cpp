// nodepeek: lists the nodes a message server holds.
#include "client/NodePeek.h"
#include "client/SetupSystem.h"

using namespace norvex;

int main(int argc, char ** argv)
{
   CompleteSetupSystem css;
   const NodePeekArguments args = ParseNodePeekArguments(argc, argv);
   (void) args;
   return 0;
}
