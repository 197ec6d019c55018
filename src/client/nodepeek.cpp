// nodepeek: lists the nodes a message server holds.
#include <stdio.h>
#include <stdlib.h>

#include "norvex/client/NodePeek.h"
#include "norvex/client/SetupSystem.h"
#include "norvex/net/SocketHelpers.h"
#include "norvex/support/Version.h"

using namespace norvex;

int main(int argc, char ** argv)
{
   CompleteSetupSystem css;
   switch (GetNodePeekInfoRequest(argc, argv))
   {
      case NODEPEEK_HELP:    fputs(GetNodePeekUsage(), stdout); return 0;
      case NODEPEEK_VERSION: printf("nodepeek (norvex) %s\n", NORVEX_VERSION_STRING); return 0;
      case NODEPEEK_RUN:     break;
   }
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
