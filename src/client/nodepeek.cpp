// nodepeek: lists the nodes a message server holds.
#include <stdlib.h>

#include "client/NodePeek.h"
#include "client/SetupSystem.h"
#include "net/SocketHelpers.h"

using namespace norvex;

int main(int argc, char ** argv)
{
   CompleteSetupSystem css;
   const NodePeekArguments args = ParseNodePeekArguments(argc, argv);

   // Connect reports the attempt in the log; an unresolvable host fails silently. Without a
   // connection there is nothing to do: end at once, printing nothing of our own.
   const int s = Connect(args.host, args.port, "nodepeek", false);
   if (s < 0) exit(10);

   // The query stage takes the socket over and has closed it when it returns. However the
   // conversation ended, a connection was made: the exit status is 0.
   (void) RunNodeQuery(s, args.nodeName);
   return 0;
}
