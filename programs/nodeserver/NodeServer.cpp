#include "programs/nodeserver/NodeServer.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "norvex/log/SysLog.h"
#include "programs/nodeserver/ClientSession.h"

namespace norvex {

// ProduceNextMessage calls in one turn that may come back empty (each did a bounded share of
// a walk that matched nothing yet) before the session gives the other clients their turn.
static const uint32 EMPTY_PRODUCTIONS_PER_TURN = 8;

// One client: the core's session around the conversation.
class NodeClientSession : public ServerSession {
public:
   explicit NodeClientSession(const NodeTree & tree) : _conversation(tree) {}

   void MessageReceived(const Ref<Message> & message) override
   {
      if (_conversation.HandleIncomingMessage(message) != B_NO_ERROR) EndSession(SESSION_END_OUT_OF_MEMORY);
   }

   bool WantsMoreInput() const override { return _conversation.WantsMoreRequests(); }
   bool HasMoreToSend() const override { return _conversation.HasWork(); }

   void OutputDrained() override
   {
      uint32 empty = 0;
      while (_conversation.HasWork() && HasRoomToSend() && (empty < EMPTY_PRODUCTIONS_PER_TURN))
      {
         Ref<Message> next;
         if (_conversation.ProduceNextMessage(next) != B_NO_ERROR)
         {
            EndSession(SESSION_END_OUT_OF_MEMORY);
            return;
         }
         if (next() == nullptr) empty++;
         else if (SendMessage(next) != B_NO_ERROR)
         {
            EndSession(SESSION_END_OUT_OF_MEMORY);
            return;
         }
      }
   }

private:
   ClientSession _conversation;
};

NodeServer::NodeServer(const NodeTree & tree) : _tree(tree)
{
   SetMaxIncomingBodySize(NODESERVER_MAX_REQUEST_BYTES);
   SetMaxRequestFieldsAndItems(NODESERVER_MAX_REQUEST_FIELDS_AND_ITEMS);
   SetSessionOutputLimits(CLIENT_OUTGOING_WATERMARK, CLIENT_OUTGOING_BYTES);
}

NodeServer::~NodeServer()
{
   EndAllSessions(SESSION_END_SERVER_STOPPED);
}

ServerSession * NodeServer::CreateSession(uint32 /*peerAddress*/)
{
   ServerSession * session = new (std::nothrow) NodeClientSession(_tree);
   if (session == nullptr) NORVEX_OUT_OF_MEMORY("nodeserver/NodeServer");
   return session;
}

}  // namespace norvex
