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

// One client: the core's session around the conversation, and the hub's view of the client.
class NodeClientSession : public ServerSession, public HubClient {
public:
   explicit NodeClientSession(Hub & hub) : _hub(hub), _conversation(hub, *this), _dropDue(false) {}

   // A client whose certificate the server verified is named after it, any other after its
   // address (a TLS session starts once its handshake is done).
   void SessionStarted() override
   {
      String name;
      if (GetClientCertificateName(*this, name) != B_NO_ERROR) name = FormatHomeAddress(GetPeerNetAddress());
      SetIdentity(name, GetSessionNumber());
   }

   void MessageReceived(const Ref<Message> & message) override
   {
      if (_conversation.HandleIncomingMessage(message) != B_NO_ERROR) EndSession(SESSION_END_OUT_OF_MEMORY);
   }

   // Requests come as their bytes, so that a sync reply is exactly those bytes.
   bool WantsRequestViews() const override { return true; }
   void RequestViewReceived(const MessageView & view) override
   {
      if (_conversation.HandleIncomingRequest(view) != B_NO_ERROR) EndSession(SESSION_END_OUT_OF_MEMORY);
   }

   bool WantsMoreInput() const override { return _conversation.WantsMoreRequests(); }
   bool HasMoreToSend() const override { return _conversation.HasWork() || _dropDue; }

   void OutputDrained() override
   {
      uint32 empty = 0;
      while ((!_dropDue) && _conversation.HasWork() && HasRoomToSend() && (empty < EMPTY_PRODUCTIONS_PER_TURN))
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
         if (_conversation.TakeReleaseDue() && (Release() != B_NO_ERROR)) _dropDue = true;
      }
      if (_dropDue) EndSlowWatcher();
   }

   void TimerExpired(uint64 /*now*/) override
   {
      if (_dropDue) EndSlowWatcher();
   }

   status_t SendEvent(const Ref<Message> & event) override
   {
      if (_dropDue) return B_ERROR;
      if ((GetNumOutgoingBytes() > CLIENT_MAX_EVENT_BACKLOG_BYTES) || (SendMessage(event) != B_NO_ERROR))
      {
         // Not here: the hub is in the middle of a change. The timer ends the session soon.
         _dropDue = true;
         (void) SetTimer(0);
         return B_ERROR;
      }
      return B_NO_ERROR;
   }

   void SessionEnded(SessionEndReason reason) override { _hub.ClientGone(*this, reason); }

private:
   void EndSlowWatcher()
   {
      LogTime(LOG_WARNING, "Session %s: its watch events fell too far behind; dropping it\n", GetDescription().Cstr());
      EndSession(SESSION_END_OUTPUT_STALLED);
   }

   Hub & _hub;
   ClientSession _conversation;
   bool _dropDue;  // events were lost to it: it ends as soon as it safely can
};

NodeServer::NodeServer(Hub & hub) : _hub(hub)
{
   SetMaxIncomingBodySize(NODESERVER_MAX_REQUEST_BYTES);
   SetMaxRequestFieldsAndItems(NODESERVER_MAX_REQUEST_FIELDS_AND_ITEMS);
   SetSessionOutputLimits(CLIENT_OUTGOING_WATERMARK, CLIENT_OUTGOING_BYTES);
   _hub.SetServer(this);
}

NodeServer::~NodeServer()
{
   EndAllSessions(SESSION_END_SERVER_STOPPED);
   _hub.SetServer(nullptr);
}

ServerSession * NodeServer::CreateSession(uint32 /*peerAddress*/)
{
   ServerSession * session = new (std::nothrow) NodeClientSession(_hub);
   if (session == nullptr) NORVEX_OUT_OF_MEMORY("nodeserver/NodeServer");
   return session;
}

String GetCertificateNodeName(const TLSPeerIdentity & identity)
{
   const String & source = (identity.commonName.Length() > 0)
      ? identity.commonName
      : ((identity.subjectAltNames.GetNumItems() > 0) ? identity.subjectAltNames[0] : identity.commonName);
   // A node name may hold no blank, no control character and none of the pattern characters
   // (a backslash among them), and a listing turns '/' into a blank: every byte but letters,
   // digits and "-._@:+=,~" becomes '_', so the name is one segment a pattern matches as it is.
   String name;
   for (uint32 i = 0; i < source.Length(); i++)
   {
      const char c = source[i];
      const bool kept = ((c >= 'a') && (c <= 'z')) || ((c >= 'A') && (c <= 'Z')) || ((c >= '0') && (c <= '9')) ||
         (strchr("-._@:+=,~", c) != nullptr);
      name += kept ? c : '_';
   }
   return name;
}

status_t GetClientCertificateName(const ServerSession & session, String & outName)
{
   outName = "";
   TLSPeerIdentity identity;
   if (session.GetPeerIdentity(identity) != B_NO_ERROR) return B_ERROR;
   outName = GetCertificateNodeName(identity);
   return (outName.Length() > 0) ? B_NO_ERROR : B_ERROR;
}

}  // namespace norvex
