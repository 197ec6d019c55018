// A first look at norvex: build a Message with a few typed fields and a nested message, send
// it through a MessageIOGateway to a peer, and print what the peer sends back.
//
// The "peer" here is a second gateway on the other end of a connected socket pair in this same
// process, so the example needs no server; over TCP the code is the same.
#include <stdio.h>

#include <norvex/io/TCPSocketDataIO.h>
#include <norvex/iogateway/MessageIOGateway.h>
#include <norvex/message/Message.h>
#include <norvex/net/SocketHelpers.h>
#include <norvex/system/SetupSystem.h>

using namespace norvex;

static const uint32 GREETING_WHAT = 0x48656C6F;  // 'Helo'
static const uint32 REPLY_WHAT = 0x52706C79;  // 'Rply'

// Moves bytes both ways until `to` has a message for us, and returns it.
static Ref<Message> Exchange(MessageIOGateway & from, MessageIOGateway & to)
{
   Ref<Message> received;
   for (int pass = 0; pass < 1000; pass++)
   {
      if ((from.DoOutput() < 0) || (to.DoInput() < 0)) break;
      if ((to.GetNextIncomingMessage(received) == B_NO_ERROR) && (received)) return received;
   }
   return Ref<Message>();
}

int main()
{
   CompleteSetupSystem css;  // first thing in main: the log lock and the broken-pipe setting

   int mySocket, peerSocket;
   if (CreateConnectedSocketPair(mySocket, peerSocket, false) != B_NO_ERROR) return 1;

   // Each gateway owns its stream, and the stream owns its socket.
   MessageIOGateway me, peer;
   me.SetDataIO(Ref<DataIO>(new TCPSocketDataIO(mySocket, false)));
   peer.SetDataIO(Ref<DataIO>(new TCPSocketDataIO(peerSocket, false)));

   // Messages come from the process-wide pool and go back to it when the last Ref lets go.
   // A Ref is used like a pointer: ref->Method(), *ref, and if (ref) for "holds a message".
   // Adding a value can fail (out of memory, or a name that already holds another type), so
   // its status must be looked at: the compiler insists.
   Ref<Message> greeting = GetMessageFromPool(GREETING_WHAT);
   if (!greeting) return 1;
   if ((greeting->AddString("name", "norvex") != B_NO_ERROR) || (greeting->AddInt32("count", 3) != B_NO_ERROR) ||
      (greeting->AddInt32("count", 4) != B_NO_ERROR)  // a field is an array: its second value
      || (greeting->AddDouble("ratio", 0.5) != B_NO_ERROR) ||
      (greeting->AddPoint("where", Point(1.5f, -2.5f)) != B_NO_ERROR))
   {
      return 1;
   }

   Ref<Message> child = GetMessageFromPool(0);
   if ((!child) || (child->AddBool("nested", true) != B_NO_ERROR) ||
      (greeting->AddMessage("child", child) != B_NO_ERROR))
      return 1;

   me.AddOutgoingMessage(greeting);
   Ref<Message> atPeer = Exchange(me, peer);
   if (!atPeer) return 1;

   // The peer answers with a reply that carries the greeting back inside it.
   Ref<Message> reply = GetMessageFromPool(REPLY_WHAT);
   if (!reply) return 1;
   if ((reply->AddString("status", "got it") != B_NO_ERROR) || (reply->AddMessage("original", atPeer) != B_NO_ERROR))
      return 1;
   peer.AddOutgoingMessage(reply);

   Ref<Message> back = Exchange(peer, me);
   if (!back) return 1;
   printf("The peer replied:\n");
   back->PrintToStream();

   // The field names, walked with a range-for over a const message (a plain read, which any
   // number of threads may do at once).
   const Message & received = *back;
   printf("Its fields:");
   for (const char * name : received.FieldNames()) printf(" %s", name);
   printf("\nOf them, nested messages:");
   for (const char * name : received.FieldNames(TYPE_MESSAGE)) printf(" %s", name);
   printf("\n");
   return 0;
}
