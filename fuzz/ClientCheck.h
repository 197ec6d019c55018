// The check behind the node client target: what NodeClient makes of the server's side of the
// conversation (snapshot pieces, watch events, query results, success and error replies, status
// counters, sync replies, and anything else). The client sends a few requests of the input's
// choosing; the input's remaining bytes are what the server sends, over a real loopback
// connection that then ends. Every delivery must be one the client's contract allows: answers
// in request order with each request's id and kind, a snapshot piece or a query result only
// while a watch or a query is the oldest request, SYNCED only right before its watch's success,
// an event always with a path that is no protocol field and a payload, status counters without
// the protocol's fields, a refusal with its reason. Each delivered path and payload is printed
// as nodepeek's hub modes print them. The connection's end must be reported. Header-only.
#ifndef NORVEX_FUZZ_CLIENTCHECK_H
#define NORVEX_FUZZ_CLIENTCHECK_H

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>

#include "FuzzChecks.h"
#include "norvex/client/NodeClient.h"
#include "norvex/net/SocketHelpers.h"
#include "norvex/nodequery/NodeQuery.h"
#include "programs/nodepeek/NodeWatch.h"

namespace fuzzcheck {

// The requests an input may make the client send, by the number that picks them.
static const norvex::NodeRequestType kClientRequests[] = {norvex::NODE_REQUEST_SET, norvex::NODE_REQUEST_REMOVE,
   norvex::NODE_REQUEST_WATCH, norvex::NODE_REQUEST_UNWATCH, norvex::NODE_REQUEST_STATUS, norvex::NODE_REQUEST_QUERY,
   norvex::NODE_REQUEST_SYNC};
static const size_t kNumClientRequests = sizeof(kClientRequests) / sizeof(kClientRequests[0]);

// Records the first broken rule of what the client delivers, against the requests it was sent.
class ClientDeliveryChecker : public norvex::NodeClientHandler {
public:
   struct Sent {
      norvex::NodeRequestType type;
      norvex::uint32 id;
   };

   void NodeEventReceived(const norvex::NodeEvent & event) override
   {
      if (_watchAnswerDue) Broke("an event between SYNCED and its watch's answer");
      if (event.type == norvex::NODE_EVENT_SYNCED)
      {
         if ((event.path.Length() != 0) || (event.payload() != nullptr)) Broke("SYNCED with a path or a payload");
         if (!OldestIs(norvex::NODE_REQUEST_WATCH)) Broke("SYNCED while no watch waits for its answer");
         _watchAnswerDue = true;
         return;
      }
      if ((event.type == norvex::NODE_EVENT_LISTED) && (!OldestIs(norvex::NODE_REQUEST_WATCH)))
         Broke("a snapshot piece delivered while no watch waits for its answer");
      if ((event.type != norvex::NODE_EVENT_LISTED) && (event.type != norvex::NODE_EVENT_APPEARED) &&
         (event.type != norvex::NODE_EVENT_CHANGED) && (event.type != norvex::NODE_EVENT_GONE))
         Broke("an event of no known type");
      if (event.payload() == nullptr) Broke("an event without a payload");
      if ((event.path.Length() == 0) || (event.path()[0] == '!')) Broke("an event named by no node path");
      Print(event.path, event.payload());
   }

   void RequestAnswered(const norvex::NodeRequestResult & result) override
   {
      if (sent.empty())
      {
         Broke("an answer without a request");
         return;
      }
      const Sent oldest = sent.front();
      sent.pop_front();
      if ((result.id != oldest.id) || (result.type != oldest.type)) Broke("an answer out of request order");
      if (_watchAnswerDue && ((result.type != norvex::NODE_REQUEST_WATCH) || (result.status != norvex::B_NO_ERROR)))
         Broke("SYNCED without its watch's success");
      if ((!_watchAnswerDue) && (result.type == norvex::NODE_REQUEST_WATCH) && (result.status == norvex::B_NO_ERROR))
         Broke("a watch's success without SYNCED");
      _watchAnswerDue = false;
      if ((result.status != norvex::B_NO_ERROR) && (result.error.Length() == 0)) Broke("a refusal without a reason");
      if ((result.status == norvex::B_NO_ERROR) && (result.type == norvex::NODE_REQUEST_STATUS))
      {
         if (result.reply() == nullptr) Broke("status counters missing");
         else
         {
            for (const char * name : result.reply()->FieldNames())
            {
               if (name[0] == '!') Broke("a protocol field among the status counters");
            }
            Print(norvex::String(), result.reply());
         }
      }
   }

   void QueryResultReceived(const norvex::Message & result) override
   {
      if (_watchAnswerDue) Broke("a query result between SYNCED and its watch's answer");
      if (!OldestIs(norvex::NODE_REQUEST_QUERY)) Broke("a query result while no query waits for its answer");
      for (const char * name : result.FieldNames(norvex::TYPE_MESSAGE))
      {
         norvex::Ref<norvex::Message> payload;
         (void) result.FindMessage(norvex::String(name), 0, payload);
         Print(norvex::String(name), payload());
      }
   }

   // The first broken rule, or null.
   const char * Broken() const { return _broken; }

   std::deque<Sent> sent;  // owed an answer, oldest first

private:
   bool OldestIs(norvex::NodeRequestType type) const { return (!sent.empty()) && (sent.front().type == type); }
   void Broke(const char * why)
   {
      if (_broken == nullptr) _broken = why;
   }

   // As the hub modes print a node: the path escaped, the payload as --values and as --json.
   void Print(const norvex::String & path, const norvex::Message * optPayload)
   {
      _line.Clear();
      norvex::AppendEscapedText(path(), path.Length(), false, _line);
      norvex::AppendJsonString(path(), path.Length(), _line);
      if (optPayload != nullptr)
      {
         norvex::AppendPayloadText(*optPayload, _line);
         norvex::AppendPayloadJson(*optPayload, _line);
      }
   }

   norvex::OutputLine _line;
   bool _watchAnswerDue = false;
   const char * _broken = nullptr;
};

// Closes a socket with a reset rather than a goodbye, so that no TIME_WAIT entry outlives the
// input (a long run would use up the loopback's ports).
inline void AbortSocket(int s)
{
   struct linger l;
   l.l_onoff = 1;
   l.l_linger = 0;
   (void) setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
   close(s);
}

// Sends the request of kind type; -1 when the client refuses to queue it.
inline norvex::status_t SendClientRequest(
   norvex::NodeClient & client, norvex::NodeRequestType type, norvex::uint32 & id)
{
   switch (type)
   {
      case norvex::NODE_REQUEST_SET: {
         norvex::Message nodes;
         if (nodes.AddMessage("a", norvex::Message()) != norvex::B_NO_ERROR) return norvex::B_ERROR;
         return client.SendSetNodes(nodes, &id);
      }
      case norvex::NODE_REQUEST_REMOVE: return client.SendRemoveNodes("a", &id);
      case norvex::NODE_REQUEST_WATCH: return client.SendWatch("/*/*", &id);
      case norvex::NODE_REQUEST_UNWATCH: return client.SendUnwatch(nullptr, &id);
      case norvex::NODE_REQUEST_STATUS: return client.SendStatusRequest(&id);
      case norvex::NODE_REQUEST_QUERY: return client.SendQuery("/*/*", &id);
      case norvex::NODE_REQUEST_SYNC: return client.SendSyncRequest(&id);
   }
   return norvex::B_ERROR;
}

// The input: one byte, its low three bits the number of requests and bit 3 a small frame limit
// (256 bytes) for the client; one byte per request picking its kind; then the server's bytes.
inline Outcome CheckNodeClient(const uint8_t * data, size_t size)
{
   if (size < 1) return OUTCOME_REFUSED;
   const size_t numRequests = data[0] & 7;
   if (size < 1 + numRequests) return OUTCOME_REFUSED;
   const std::vector<uint8_t> server = Copy(data + 1 + numRequests, size - 1 - numRequests);

   int clientEnd = -1, serverEnd = -1;
   if (norvex::CreateConnectedSocketPair(clientEnd, serverEnd, false) != norvex::B_NO_ERROR) return OUTCOME_REFUSED;
   struct linger l;
   l.l_onoff = 1;
   l.l_linger = 0;
   (void) setsockopt(clientEnd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));

   ClientDeliveryChecker checker;
   Outcome outcome = OUTCOME_ACCEPTED;
   {
      norvex::NodeClient client;
      client.SetHandler(&checker);
      if (data[0] & 8) client.SetMaxIncomingBodySize(256);
      if (client.Adopt(clientEnd) != norvex::B_NO_ERROR)
      {
         AbortSocket(serverEnd);
         return OUTCOME_REFUSED;  // out of memory only
      }
      for (size_t i = 0; i < numRequests; i++)
      {
         ClientDeliveryChecker::Sent s;
         s.type = kClientRequests[data[1 + i] % kNumClientRequests];
         s.id = 0;
         if (SendClientRequest(client, s.type, s.id) != norvex::B_NO_ERROR)
         {
            AbortSocket(serverEnd);
            return OUTCOME_REFUSED;
         }
         checker.sent.push_back(s);
      }

      // The server's bytes as the socket takes them, then its end; the client reads until it
      // sees the end (or refuses what came), which must not take long.
      size_t written = 0;
      bool ended = false;
      for (int rounds = 0; client.IsConnected(); rounds++)
      {
         if (rounds > 100000)
         {
            outcome = Fail("the client does not see the connection's end");
            break;
         }
         if (written < server.size())
         {
            const ssize_t n = send(serverEnd, server.data() + written, server.size() - written, MSG_NOSIGNAL);
            if (n > 0) written += (size_t) n;
         }
         if ((written == server.size()) && (!ended))
         {
            (void) shutdown(serverEnd, SHUT_WR);
            ended = true;
         }
         struct pollfd p = {client.GetSocket(), POLLIN, 0};
         if (poll(&p, 1, ended ? 5000 : 10) == 0)
         {
            if (ended)
            {
               outcome = Fail("the client does not see the connection's end");
               break;
            }
            continue;
         }
         if (client.Pump() != norvex::B_NO_ERROR) break;
      }
      if ((outcome == OUTCOME_ACCEPTED) && client.IsConnected()) outcome = Fail("a lost connection left connected");
      if ((outcome == OUTCOME_ACCEPTED) && (client.GetLastError().Length() == 0))
         outcome = Fail("a lost connection without a reason");
      if ((outcome == OUTCOME_ACCEPTED) && (client.GetNumQueuedEvents() != 0))
         outcome = Fail("events queued though a handler takes them");
   }
   AbortSocket(serverEnd);
   if ((outcome == OUTCOME_ACCEPTED) && (checker.Broken() != nullptr)) outcome = Fail(checker.Broken());
   return outcome;
}

}  // namespace fuzzcheck

#endif
