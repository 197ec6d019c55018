#include "norvex/client/NodePeek.h"

#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>

#include "norvex/io/TCPSocketDataIO.h"
#include "norvex/iogateway/MessageIOGateway.h"
#include "norvex/log/SysLog.h"
#include "norvex/message/Message.h"
#include "norvex/net/SocketHelpers.h"
#include "norvex/util/String.h"

namespace norvex {

uint16 ParseNodePeekPort(const char * text)
{
   int value = atoi(text);
   if (value == 0) value = NODEPEEK_DEFAULT_PORT;
   return (uint16) (((unsigned int) value) & 0xFFFF);
}

const char * GetNodePeekUsage()
{
   return "usage: nodepeek [host [port [name]]]\n"
          "       nodepeek -h | --help | --version\n"
          "\n"
          "Asks a message server which nodes it holds and prints their paths, one a line,\n"
          "with each '/' turned into a blank. Stops at the server's sync reply.\n"
          "\n"
          "  host   dotted IPv4 address or host name (default: localhost)\n"
          "  port   TCP port (default: 2960; 0 or text without digits also means 2960)\n"
          "  name   list only the nodes /*/name instead of every node /*/*\n"
          "\n"
          "Exit status: 10 when no connection can be made, 0 otherwise.\n"
          "\n"
          "Example: nodepeek localhost 2960 disk\n";
}

NodePeekInfoRequest GetNodePeekInfoRequest(int argc, char ** argv)
{
   if (argc < 2) return NODEPEEK_RUN;
   if ((strcmp(argv[1], "-h") == 0) || (strcmp(argv[1], "--help") == 0)) return NODEPEEK_HELP;
   if (strcmp(argv[1], "--version") == 0) return NODEPEEK_VERSION;
   return NODEPEEK_RUN;
}

NodePeekArguments ParseNodePeekArguments(int argc, char ** argv)
{
   NodePeekArguments args;
   args.host     = (argc > 1) ? argv[1] : "localhost";
   args.port     = (argc > 2) ? ParseNodePeekPort(argv[2]) : NODEPEEK_DEFAULT_PORT;
   args.nodeName = (argc > 3) ? argv[3] : NULL;
   return args;
}

status_t MakeNodePathPattern(const char * nodeName, String & outPattern)
{
   // Built in a String, not a fixed buffer, so a name of any length is sent whole.
   const char * prefix = (nodeName != NULL) ? "/*/" : "/*/*";
   outPattern = prefix;
   if (nodeName != NULL) outPattern += String(nodeName);
   const size_t expected = strlen(prefix) + ((nodeName != NULL) ? strlen(nodeName) : 0);
   return (outPattern.Length() == expected) ? B_NO_ERROR : B_ERROR;
}

// Prints one node path with every '/' as a blank. Usual paths are turned into one line on the
// stack (no copy on the heap per listed node); longer ones go out character by character.
static void PrintNodePath(const char * name)
{
   char line[256];
   uint32 i = 0;
   for (; (name[i] != '\0') && (i < sizeof(line) - 1); i++) line[i] = (name[i] == '/') ? ' ' : name[i];
   if (name[i] == '\0')
   {
      line[i] = '\0';
      puts(line);
      return;
   }
   for (const char * c = name; *c != '\0'; c++) putchar((*c == '/') ? ' ' : *c);
   putchar('\n');
}

// Queues the query for nodeName and the sync request behind it; -1 if either cannot be made.
static status_t QueueQuery(AbstractMessageIOGateway & gateway, const char * nodeName)
{
   String pattern;
   if (MakeNodePathPattern(nodeName, pattern) != B_NO_ERROR) return B_ERROR;

   Ref<Message> query = GetMessageFromPool(QUERY_WHAT);
   Ref<Message> sync  = GetMessageFromPool(SYNC_REQUEST_WHAT);
   if ((query() == NULL) || (sync() == NULL)) return B_ERROR;
   if (query()->AddString(QUERY_PATTERN_FIELD, pattern) != B_NO_ERROR) return B_ERROR;

   // A String copy that runs out of memory cannot say so; make sure the field holds the
   // whole pattern rather than send a query for something else.
   const char * stored = NULL;
   if ((query()->FindString(QUERY_PATTERN_FIELD, 0, &stored) != B_NO_ERROR) || (strcmp(stored, pattern.Cstr()) != 0))
   {
      return B_ERROR;
   }
   if (gateway.AddOutgoingMessage(query) != B_NO_ERROR) return B_ERROR;
   return gateway.AddOutgoingMessage(sync);
}

// Takes every queued message; lists the results, and clears keepGoing at the sync reply.
// Returns whether anything was printed.
static bool DrainIncoming(AbstractMessageIOGateway & gateway, bool & keepGoing)
{
   bool printed = false;
   Ref<Message> message;
   while (gateway.GetNextIncomingMessage(message) == B_NO_ERROR)
   {
      const Message * m = message();
      if (m == NULL) continue;
      if (m->what == QUERY_RESULT_WHAT)
      {
         MessageFieldNameIterator it = m->GetFieldNameIterator(TYPE_MESSAGE);
         const char * name;
         while ((name = it.GetNextFieldName()) != NULL)
         {
            PrintNodePath(name);
            printed = true;
         }
      }
      else if (m->what == SYNC_REPLY_WHAT) keepGoing = false;
   }
   return printed;
}

NodeQueryEnd RunNodeQuery(int sock, const char * nodeName)
{
   // fd_set holds only descriptors below FD_SETSIZE; setting a higher one writes past the set.
   if ((sock < 0) || (sock >= FD_SETSIZE))
   {
      LogTime(LOG_ERROR, "nodepeek: socket %i cannot be watched by select()!\n", sock);
      CloseSocket(sock);
      return NODE_QUERY_NOT_STARTED;
   }

   MessageIOGateway gateway(ENCODING_DEFAULT);
   TCPSocketDataIO * stream = new (std::nothrow) TCPSocketDataIO(sock, false);
   if (stream == NULL)
   {
      NORVEX_OUT_OF_MEMORY("client/NodePeek");
      LogTime(LOG_ERROR, "nodepeek: could not start the query!\n");
      CloseSocket(sock);
      return NODE_QUERY_NOT_STARTED;
   }
   gateway.SetDataIO(Ref<DataIO>(stream));  // from here on the stream owns the socket

   if (QueueQuery(gateway, nodeName) != B_NO_ERROR)
   {
      // Sending only part of the conversation would end in an empty listing that looks like
      // a real answer.
      LogTime(LOG_ERROR, "nodepeek: could not start the query!\n");
      return NODE_QUERY_NOT_STARTED;
   }

   NodeQueryEnd end = NODE_QUERY_SYNCED;
   bool keepGoing = true;
   while (keepGoing)
   {
      fd_set readSet;
      fd_set writeSet;
      FD_ZERO(&readSet);
      FD_ZERO(&writeSet);
      FD_SET(sock, &readSet);
      if (gateway.HasBytesToOutput()) FD_SET(sock, &writeSet);

      bool printed = false;
      if (select(sock + 1, &readSet, &writeSet, NULL, NULL) < 0)
      {
         // The sets are tested as select left them; the non-blocking stream finds nothing.
         printf("nodepeek: select() failed!\n");
         printed = true;
      }

      bool failed = false;
      if ((FD_ISSET(sock, &readSet)) && (gateway.DoInput(NORVEX_NO_LIMIT) < 0)) failed = true;
      if ((FD_ISSET(sock, &writeSet)) && (gateway.DoOutput(NORVEX_NO_LIMIT) < 0)) failed = true;
      if (failed)
      {
         LogTime(LOG_ERROR, "TCP connection was cut prematurely!\n");
         end = NODE_QUERY_CUT;
         break;
      }

      if (DrainIncoming(gateway, keepGoing)) printed = true;

      // A listing may wait a long time for its sync reply: lines already read are shown now,
      // also when standard output is a pipe or a file.
      if (printed) fflush(stdout);
   }
   fflush(stdout);
   return end;
}

}  // namespace norvex
