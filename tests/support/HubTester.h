// A test client of the hub's requests over TestClient: numbered calls that wait for their own
// reply, and the watch events and snapshot pieces that arrive meanwhile, kept in order.
// No GoogleTest in here. Every wait is bounded by the hang guard.
#ifndef NORVEX_TESTS_SUPPORT_HUBTESTER_H
#define NORVEX_TESTS_SUPPORT_HUBTESTER_H

#include <string>
#include <utility>
#include <vector>

#include "norvex/nodequery/NodeQuery.h"
#include "tests/support/ServerHarness.h"

namespace e2e {

// One watch event as the client saw it.
struct HubEvent {
   int kind;
   std::string path;
   std::string value;  // the payload's HUB_VALUE_FIELD, "" without one
   bool operator==(const HubEvent & o) const { return (kind == o.kind) && (path == o.path) && (value == o.value); }
};

inline std::string ValueOf(const norvex::Message & payload)
{
   const char * v = nullptr;
   return (payload.FindString(norvex::HUB_VALUE_FIELD, 0, &v) == norvex::B_NO_ERROR) ? v : "";
}

inline norvex::Ref<norvex::Message> ValuePayload(const std::string & value)
{
   norvex::Ref<norvex::Message> p = norvex::GetMessageFromPool(0);
   if (p() != nullptr) (void) p()->AddString(norvex::HUB_VALUE_FIELD, value.c_str());
   return p;
}

// A set request of name=value pairs.
inline norvex::Ref<norvex::Message> SetRequest(const std::vector<std::pair<std::string, std::string>> & nodes)
{
   norvex::Ref<norvex::Message> m = norvex::GetMessageFromPool(norvex::HUB_SET_WHAT);
   for (const auto & n : nodes) (void) m()->AddMessage(n.first.c_str(), ValuePayload(n.second));
   return m;
}

// A request of what carrying patterns in QUERY_PATTERN_FIELD.
inline norvex::Ref<norvex::Message> PatternRequest(norvex::uint32 what, const std::vector<std::string> & patterns)
{
   norvex::Ref<norvex::Message> m = norvex::GetMessageFromPool(what);
   for (const std::string & p : patterns) (void) m()->AddString(norvex::QUERY_PATTERN_FIELD, p.c_str());
   return m;
}

class HubTester : public TestClient {
public:
   HubTester() { KeepReceivedMessages(); }

   // Sends request with the next request id and waits for its reply (null when none came).
   // Events, snapshot pieces and other answers that come first are kept.
   norvex::Ref<norvex::Message> Call(const norvex::Ref<norvex::Message> & request)
   {
      const norvex::int32 id = ++_nextId;
      (void) request()->ReplaceInt32(true, norvex::HUB_REQUEST_ID_FIELD, 0, id);
      Send(request);
      const long long end = NowMillis() + kHangGuardMillis;
      while (NowMillis() < end)
      {
         const bool open = Pump();
         for (; _scanned < Received().size(); _scanned++)
         {
            const norvex::Ref<norvex::Message> & m = Received()[_scanned];
            Take(m);
            norvex::int32 rid = 0;
            if (((m()->what == norvex::HUB_OK_WHAT) || (m()->what == norvex::HUB_ERROR_WHAT)) &&
               (m()->FindInt32(norvex::HUB_REQUEST_ID_FIELD, 0, rid) == norvex::B_NO_ERROR) && (rid == id))
            {
               _scanned++;
               return m;
            }
         }
         if (!open) break;
         Wait();
      }
      return norvex::Ref<norvex::Message>();
   }

   // Pumps until at least n events have come (true) or the connection ends or the guard runs out.
   bool WaitForEvents(size_t n)
   {
      const long long end = NowMillis() + kHangGuardMillis;
      while (NowMillis() < end)
      {
         const bool open = Pump();
         for (; _scanned < Received().size(); _scanned++) Take(Received()[_scanned]);
         if (_events.size() >= n) return true;
         if (!open) break;
         Wait();
      }
      for (; _scanned < Received().size(); _scanned++) Take(Received()[_scanned]);
      return _events.size() >= n;
   }

   // Forgets what was received (events and order too), so that a long run holds little.
   void ClearReceived()
   {
      TestClient::ClearReceived();
      _scanned = 0;
      _events.clear();
      _snapshot.clear();
      _order.clear();
   }

   const std::vector<HubEvent> & Events() const { return _events; }
   // Paths listed by snapshot pieces so far, in order.
   const std::vector<std::string> & Snapshot() const { return _snapshot; }
   // Messages in the order received, as their what codes (events, pieces, replies).
   const std::vector<norvex::uint32> & Order() const { return _order; }

private:
   void Take(const norvex::Ref<norvex::Message> & m)
   {
      _order.push_back(m()->what);
      if (m()->what == norvex::HUB_SNAPSHOT_WHAT) AppendResultNames(*m(), _snapshot);
      if (m()->what != norvex::HUB_EVENT_WHAT) return;
      HubEvent e;
      norvex::int32 kind = 0;
      (void) m()->FindInt32(norvex::HUB_EVENT_FIELD, 0, kind);
      e.kind = kind;
      for (const char * name : m()->FieldNames())
      {
         if (name[0] != '/') continue;
         e.path = name;
         norvex::Ref<norvex::Message> payload;
         if (m()->FindMessage(name, 0, payload) == norvex::B_NO_ERROR) e.value = ValueOf(*payload());
      }
      _events.push_back(e);
   }
   void Wait()
   {
      struct pollfd p = {Socket(), (short) (POLLIN | (HasBytesToOutput() ? POLLOUT : 0)), 0};
      poll(&p, 1, 100);
   }

   norvex::int32 _nextId = 0;
   size_t _scanned = 0;
   std::vector<HubEvent> _events;
   std::vector<std::string> _snapshot;
   std::vector<norvex::uint32> _order;
};

inline norvex::int32 ErrorCode(const norvex::Ref<norvex::Message> & reply)
{
   norvex::int32 code = 0;
   if ((reply() == nullptr) || (reply()->what != norvex::HUB_ERROR_WHAT)) return 0;
   (void) reply()->FindInt32(norvex::HUB_ERROR_FIELD, 0, code);
   return code;
}

inline std::string HomeOf(const norvex::Ref<norvex::Message> & reply)
{
   const char * home = nullptr;
   if ((reply() == nullptr) || (reply()->FindString(norvex::HUB_HOME_FIELD, 0, &home) != norvex::B_NO_ERROR)) return "";
   return home;
}

// nodepeek's listing of pattern from the server at host, as paths.
inline std::vector<std::string> ListPaths(
   uint16_t port, const std::string & pattern, const std::string & host = "127.0.0.1")
{
   const ProgramResult r = RunProgram({NODEPEEK_PATH, "--pattern", pattern, host, std::to_string(port)});
   std::vector<std::string> out;
   for (std::string line : ListedLines(r.out))
   {
      for (char & c : line)
         if (c == ' ') c = '/';
      out.push_back(line);
   }
   return out;
}

}  // namespace e2e

#endif
