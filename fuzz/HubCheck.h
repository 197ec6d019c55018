// The check behind the hub target: what nodeserver's hub does with the set, remove, watch,
// unwatch and status requests (and anything else) that clients send. Two clients share one
// small tree that also holds server nodes; each message of the input goes to one of them
// through its ClientSession, which answers until it has no work left. After every request:
// the server's own nodes are exactly those it started with, every client node lies in its
// client's home, no client passes its node quota, every answer is one the protocol allows,
// and an error reply left the tree (paths and payloads) and the client's watches as they were.
// When both clients go, the tree is the server's nodes alone again. Header-only.
#ifndef NORVEX_FUZZ_HUBCHECK_H
#define NORVEX_FUZZ_HUBCHECK_H

#include <set>
#include <string>
#include <vector>

#include "FuzzChecks.h"
#include "norvex/iogateway/PreflattenedMessage.h"
#include "norvex/message/MessageView.h"
#include "norvex/nodequery/NodeQuery.h"
#include "norvex/support/ByteOrder.h"
#include "programs/nodeserver/ClientSession.h"
#include "programs/nodeserver/Hub.h"

namespace fuzzcheck {

class FuzzHubClient : public norvex::HubClient {
public:
   norvex::status_t SendEvent(const norvex::Ref<norvex::Message> &) override
   {
      events++;
      return norvex::B_NO_ERROR;
   }
   size_t events = 0;
};

// Every node as "path=payload bytes", and whether it is own or a client's, in tree order.
inline void DescribeTree(const norvex::NodeTree & tree, const norvex::ServerNode & node, std::vector<std::string> & out)
{
   for (const norvex::ServerNode * c = tree.GetFirstChild(node); c != nullptr; c = tree.GetNextSibling(*c))
   {
      norvex::String path;
      (void) tree.GetPath(*c, path);
      std::string d = std::string(c->IsOwn() ? "o" : (c->IsClient() ? "c" : "-")) + path.Cstr() + "=";
      const norvex::Ref<norvex::Message> payload = tree.GetPayloadMessage(*c);
      if (payload() != nullptr)
      {
         std::vector<uint8_t> bytes(payload()->FlattenedSize());
         payload()->Flatten(bytes.data());
         d.append(bytes.begin(), bytes.end());
      }
      out.push_back(d);
      DescribeTree(tree, *c, out);
   }
}

inline std::vector<std::string> Describe(const norvex::NodeTree & tree)
{
   std::vector<std::string> out;
   DescribeTree(tree, tree.GetRoot(), out);
   return out;
}

inline std::set<std::string> OwnPaths(const std::vector<std::string> & described)
{
   std::set<std::string> out;
   for (const std::string & d : described)
      if (d[0] == 'o') out.insert(d.substr(1, d.find('=') - 1));
   return out;
}

// The input: messages, each behind one byte (its low bit picks the client, the next one whether
// the request is taken as its bytes or as a Message) and a 16-bit little-endian byte count;
// bytes that do not unflatten are skipped.
inline Outcome CheckHubRequests(const uint8_t * data, size_t size)
{
   norvex::NodeTree tree;
   for (const char * p : {"/srv/a", "/srv/b/c", "/10.0.0.1/own"})
      if (tree.AddNode(p) != norvex::B_NO_ERROR) return OUTCOME_REFUSED;
   norvex::Hub hub(tree);
   norvex::HubQuotas quotas;
   quotas.maxClientNodes = 12;
   quotas.maxClientPayloadBytes = 2000;
   quotas.maxClientWatches = 4;
   hub.SetQuotas(quotas);
   FuzzHubClient clients[2];
   clients[0].SetIdentity("10.0.0.1", 1);
   clients[1].SetIdentity("10.0.0.1", 2);
   norvex::ClientSession first(hub, clients[0]), second(hub, clients[1]);
   norvex::ClientSession * const sessions[2] = {&first, &second};
   const std::vector<std::string> initial = Describe(tree);
   const std::set<std::string> own = OwnPaths(initial);

   norvex::MessageViewReader reader;
   size_t at = 0, requests = 0;
   while (size - at >= 3)
   {
      const int who = data[at] & 1;
      const bool asBytes = (data[at] & 2) != 0;  // as the server hands requests over: a view
      const size_t length = norvex::ReadLE16(data + at + 1);
      at += 3;
      if (length > size - at) break;
      norvex::Ref<norvex::Message> m = norvex::GetMessageFromPool(0);
      const uint8_t * bytes = data + at;
      const bool parsed = (m() != nullptr) && (m()->Unflatten(bytes, (norvex::uint32) length) == norvex::B_NO_ERROR);
      at += length;
      if (!parsed) continue;
      requests++;

      const std::vector<std::string> before = Describe(tree);
      const norvex::uint32 watchesBefore = clients[who].GetNumWatches();
      const norvex::uint32 what = m()->what;
      norvex::ClientSession & s = *sessions[who];
      norvex::MessageView view;
      if (asBytes)
      {
         if (reader.Read(bytes, (norvex::uint32) length, view) != norvex::B_NO_ERROR)
            return Fail("the view reader refused bytes that Unflatten took");
         if (s.HandleIncomingRequest(view) != norvex::B_NO_ERROR) return OUTCOME_REFUSED;
      }
      else if (s.HandleIncomingMessage(m) != norvex::B_NO_ERROR) return OUTCOME_REFUSED;
      bool error = false;
      for (size_t calls = 0; s.HasWork(); calls++)
      {
         if (calls > 10000) return Fail("the session's work does not end");
         norvex::Ref<norvex::Message> out;
         if (s.ProduceNextMessage(out) != norvex::B_NO_ERROR) return OUTCOME_REFUSED;  // out of memory only
         if (s.TakeReleaseDue() && (clients[who].Release() != norvex::B_NO_ERROR)) return Fail("held events were lost");
         if (out() == nullptr) continue;
         const norvex::uint32 w = out()->what;
         if (w == norvex::HUB_ERROR_WHAT) error = true;
         const bool allowed = (w == norvex::HUB_OK_WHAT) || (w == norvex::HUB_ERROR_WHAT) ||
            (w == norvex::HUB_SNAPSHOT_WHAT) || (w == norvex::QUERY_RESULT_WHAT) || (w == norvex::SYNC_REPLY_WHAT);
         if (!allowed) return Fail("an answer of a kind the protocol does not have");
      }
      const std::vector<std::string> after = Describe(tree);
      if (error && ((after != before) || (clients[who].GetNumWatches() != watchesBefore)))
         return Fail("an error reply, and yet the request changed something");
      if ((what == norvex::HUB_STATUS_WHAT || what == norvex::QUERY_WHAT) && (after != before))
         return Fail("a read-only request changed the tree");
      if (OwnPaths(after) != own) return Fail("a client changed the server's own nodes");
      for (const std::string & d : after)
      {
         if (d[0] != 'c') continue;
         const std::string path = d.substr(1, d.find('=') - 1);
         bool inAHome = false;
         for (const FuzzHubClient & c : clients)
         {
            const std::string home = c.GetHomePath().Cstr();
            inAHome = inAHome || (path == home) || (path.compare(0, home.size() + 1, home + "/") == 0);
         }
         if (!inAHome) return Fail("a client's node outside every home");
      }
      for (const FuzzHubClient & c : clients)
      {
         size_t below = 0;
         const std::string home = std::string(c.GetHomePath().Cstr()) + "/";
         for (const std::string & d : after)
            if (d.compare(1, home.size(), home) == 0) below++;
         if (below > quotas.maxClientNodes) return Fail("a client passed its node quota");
      }
   }
   hub.ClientGone(clients[0], norvex::SESSION_END_PEER_CLOSED);
   hub.ClientGone(clients[1], norvex::SESSION_END_CONNECTION_FAILED);
   if (Describe(tree) != initial) return Fail("the clients went and left something behind");
   if (hub.GetNumWatches() != 0) return Fail("the clients went and left watches behind");
   return (requests > 0) ? OUTCOME_ACCEPTED : OUTCOME_REFUSED;
}

}  // namespace fuzzcheck

#endif
