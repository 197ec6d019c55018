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

   // Requests come as their bytes, so that a sync reply is exactly those bytes.
   bool WantsRequestViews() const override { return true; }
   void RequestViewReceived(const MessageView & view) override
   {
      if (_conversation.HandleIncomingRequest(view) != B_NO_ERROR) EndSession(SESSION_END_OUT_OF_MEMORY);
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

String GetCertificateNodeName(const TLSPeerIdentity & identity)
{
   const String & source = (identity.commonName.Length() > 0)
      ? identity.commonName
      : ((identity.subjectAltNames.GetNumItems() > 0) ? identity.subjectAltNames[0] : identity.commonName);
   // The identity's texts are printable already (a backslash doubled); what is left to escape
   // is what a node path or a pattern reads, and any byte that should not be there.
   String name;
   for (uint32 i = 0; i < source.Length(); i++)
   {
      const char c = source[i];
      if ((c == '/') || (c == '*') || (c == '?') || (c == '[') || (c == ']') || (c < 0x20) || (c > 0x7E))
      {
         char escaped[8];
         snprintf(escaped, sizeof(escaped), "\\x%02x", (unsigned) (uint8) c);
         name << escaped;
      }
      else name += c;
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

status_t WriteNumberFile(const char * fileName, uint64 value, const char * what)
{
   String temp(fileName);
   temp << ".tmp" << (int) getpid();
   FILE * f = fopen(temp.Cstr(), "w");
   if (f == nullptr)
   {
      LogTime(LOG_ERROR, "Could not write the %s %s: %s\n", what, temp.Cstr(), strerror(errno));
      return B_ERROR;
   }
   const bool written = (fprintf(f, "%llu\n", (unsigned long long) value) > 0);
   const bool closed = (fclose(f) == 0);
   if ((!written) || (!closed) || (rename(temp.Cstr(), fileName) != 0))
   {
      LogTime(LOG_ERROR, "Could not write the %s %s: %s\n", what, fileName, strerror(errno));
      (void) unlink(temp.Cstr());
      return B_ERROR;
   }
   return B_NO_ERROR;
}

status_t WritePortFile(const char * fileName, uint16 port)
{
   return WriteNumberFile(fileName, port, "port file");
}

}  // namespace norvex
