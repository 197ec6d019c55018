// What the end-to-end attack tests and the server load benchmark share: a bystander that asks
// the server a question every tenth of a second on a thread of its own and times each answer,
// the attackers (connections that say nothing, requests full of empty byte runs, clients that
// never read, a flood of sync requests in one write, clients that end their input early), and
// a crowd of well-behaved clients for load. No GoogleTest in here; loopback only. Every wait
// carries the harness's hang guard, which is no speed target.
#ifndef NORVEX_TESTS_SUPPORT_ATTACKS_H
#define NORVEX_TESTS_SUPPORT_ATTACKS_H

#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "norvex/client/MessageClient.h"
#include "norvex/platform/MonotonicClock.h"
#include "norvex/support/ByteOrder.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/ServerHarness.h"

namespace attacks {

using e2e::TestClient;

static const uint32_t kAttackerAddress = 0x7F000002;  // 127.0.0.2: another peer to the server

inline norvex::Ref<norvex::Message> QueryMessage(const std::string & pattern)
{
   norvex::Ref<norvex::Message> q = norvex::GetMessageFromPool(norvex::QUERY_WHAT);
   (void) q()->AddString(norvex::QUERY_PATTERN_FIELD, pattern.c_str());
   return q;
}

inline std::string QueryFrame(const std::string & pattern)
{
   return testsupport::Frame(*QueryMessage(pattern)());
}
inline std::string SyncRequestFrame()
{
   return testsupport::Frame(norvex::Message(norvex::SYNC_REQUEST_WHAT));
}

// A sync request whose one raw field holds `items` empty byte runs: four bytes on the wire per
// item, some fifty in memory once unflattened.
inline std::string RawItemsRequestFrame(uint32_t items)
{
   return testsupport::EmptyRawItemsFrame(norvex::SYNC_REQUEST_WHAT, items);
}

// The bystander's question to a tree made by --generate (hosts past 7, from 20 to 100 nodes
// each), and the answer it gives.
static const char * const kBystanderPattern = "/host7/node1*";
inline std::vector<std::string> BystanderAnswer()
{
   std::vector<std::string> names = {"/host7/node1"};
   for (int n = 10; n < 20; n++) names.push_back("/host7/node" + std::to_string(n));
   return names;
}

// Asks pattern every period on a thread of its own, over a MessageClient, and checks and times
// each answer (the query sent to the sync reply received).
class Bystander {
public:
   Bystander(
      uint16_t port, const std::string & pattern, const std::vector<std::string> & expected, int periodMillis = 100)
      : _port(port), _pattern(pattern), _expected(expected), _periodMillis(periodMillis)
   {}
   ~Bystander() { Stop(); }

   // Connects and starts asking; false if the first connection cannot be made.
   bool Start()
   {
      if (_client.Connect(norvex::LOCALHOST_IP, _port, kWaitMicros) != norvex::B_NO_ERROR) return false;
      _thread = std::thread([this] { Loop(); });
      return true;
   }

   void Stop()
   {
      _stop = true;
      if (_thread.joinable()) _thread.join();
   }

   // Also times each answer without the time that the server (process pid, one thread) and the
   // bystander's thread spent ready to run but waiting for a CPU, as the kernel counts it: what
   // is left is the time the server was at work or blocked, whatever else the machine runs.
   // Call before Start.
   void WatchServer(pid_t pid) { _serverPid = pid; }

   // Waits until at least count answers have come (or the hang guard runs out), then stops.
   void StopAfter(size_t count)
   {
      const long long end = e2e::NowMillis() + e2e::kHangGuardMillis;
      while ((GetFigures().answers + GetFigures().failed < count) && (e2e::NowMillis() < end)) usleep(10000);
      Stop();
   }

   struct Figures {
      size_t answers = 0;  // complete and correct
      size_t wrong = 0;  // complete but not what the tree holds
      size_t failed = 0;  // timed out, or the connection was lost (it reconnects)
      double medianMillis = 0;
      double worstMillis = 0;
      // The worst answer less the waits for a CPU (see WatchServer; without it, worstMillis).
      double worstGivenMillis = 0;
   };

   // The figures so far (call after Stop for all of them).
   Figures GetFigures() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      Figures f = _figures;
      std::vector<double> sorted = _latencies;
      std::sort(sorted.begin(), sorted.end());
      if (!sorted.empty())
      {
         f.medianMillis = sorted[sorted.size() / 2];
         f.worstMillis = sorted.back();
         f.worstGivenMillis = *std::max_element(_givenLatencies.begin(), _givenLatencies.end());
      }
      return f;
   }

   // The nanoseconds that the task whose schedstat file is at path has waited ready to run but
   // for a CPU (the second figure of the file), or 0 where the kernel does not count it.
   static double RunDelayMillis(const std::string & path)
   {
      std::ifstream in(path);
      unsigned long long onCpu = 0, waited = 0;
      if (!(in >> onCpu >> waited)) return 0;
      return (double) waited / 1e6;
   }

private:
   static const norvex::uint64 kWaitMicros = (norvex::uint64) e2e::kHangGuardMillis * 1000;

   void Loop()
   {
      const std::string ownSchedStat = "/proc/self/task/" + std::to_string((long) syscall(SYS_gettid)) + "/schedstat";
      const std::string serverSchedStat =
         (_serverPid > 0) ? "/proc/" + std::to_string((long) _serverPid) + "/schedstat" : std::string();
      const auto waitedForCpu = [&] {
         return RunDelayMillis(ownSchedStat) + (serverSchedStat.empty() ? 0 : RunDelayMillis(serverSchedStat));
      };
      while (!_stop)
      {
         const double waitedBefore = (_serverPid > 0) ? waitedForCpu() : 0;
         const norvex::uint64 start = norvex::GetMonotonicMicros();
         norvex::Ref<norvex::Message> reply;
         norvex::Queue<norvex::Ref<norvex::Message>> results;
         const bool answered = (_client.IsConnected() ||
                                  (_client.Connect(norvex::LOCALHOST_IP, _port, kWaitMicros) == norvex::B_NO_ERROR)) &&
            (_client.SendMessage(QueryMessage(_pattern)) == norvex::B_NO_ERROR) &&
            (_client.SendAndWaitForReply(norvex::GetMessageFromPool(norvex::SYNC_REQUEST_WHAT), norvex::SYNC_REPLY_WHAT,
                reply, kWaitMicros, &results) == norvex::B_NO_ERROR);
         std::vector<std::string> names;
         for (uint32_t i = 0; i < results.GetNumItems(); i++)
         {
            if (results[i]()->what == norvex::QUERY_RESULT_WHAT) e2e::AppendResultNames(*results[i](), names);
         }
         {
            std::lock_guard<std::mutex> lock(_mutex);
            if (!answered) _figures.failed++;
            else if (names != _expected) _figures.wrong++;
            else
            {
               _figures.answers++;
               const double millis = (double) (norvex::GetMonotonicMicros() - start) / 1000.0;
               const double waited = (_serverPid > 0) ? waitedForCpu() - waitedBefore : 0;
               _latencies.push_back(millis);
               _givenLatencies.push_back(std::max(0.0, millis - waited));
            }
         }
         if (!answered) _client.Disconnect();
         for (int waited = 0; (waited < _periodMillis) && !_stop; waited += 10) usleep(10000);
      }
   }

   uint16_t _port;
   std::string _pattern;
   std::vector<std::string> _expected;
   int _periodMillis;
   norvex::MessageClient _client;
   std::thread _thread;
   std::atomic<bool> _stop{false};
   mutable std::mutex _mutex;
   Figures _figures;
   std::vector<double> _latencies;
   std::vector<double> _givenLatencies;  // less the waits for a CPU
   pid_t _serverPid = 0;
};

typedef std::vector<std::unique_ptr<TestClient>> Clients;

// count connections from sourceAddress that never send a byte. Those the server refuses are
// among them (it resets them at once).
inline Clients IdleConnections(uint16_t port, int count, uint32_t sourceAddress)
{
   Clients clients;
   for (int i = 0; i < count; i++)
   {
      clients.emplace_back(new TestClient);
      if (!clients.back()->Connect(port, 0, sourceAddress)) clients.pop_back();
   }
   return clients;
}

// How many of the clients the server has closed or reset by now, unread answers before the
// end or not (nothing is read).
inline int CountClosedByServer(const Clients & clients)
{
   int closed = 0;
   for (const auto & c : clients)
   {
      struct pollfd p = {c->Socket(), POLLRDHUP, 0};
      if ((poll(&p, 1, 0) == 1) && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) closed++;
   }
   return closed;
}

// Waits until at least `count` of the clients have been closed by the server.
inline bool WaitUntilClosedByServer(const Clients & clients, int count)
{
   const long long end = e2e::NowMillis() + e2e::kHangGuardMillis;
   while ((CountClosedByServer(clients) < count) && (e2e::NowMillis() < end)) usleep(10000);
   return CountClosedByServer(clients) >= count;
}

// Writes as much of bytes as the connection takes within waitMillis (the server may stop
// reading it); returns the bytes written.
inline size_t WriteWhatFits(int socket, const std::string & bytes, int waitMillis)
{
   size_t done = 0;
   const long long end = e2e::NowMillis() + waitMillis;
   while ((done < bytes.size()) && (e2e::NowMillis() < end))
   {
      const ssize_t n = send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) done += (size_t) n;
      else if ((n < 0) && ((errno == EAGAIN) || (errno == EWOULDBLOCK)))
      {
         struct pollfd p = {socket, POLLOUT, 0};
         poll(&p, 1, 10);
      }
      else break;
   }
   return done;
}

// Clients that each ask for everything (pattern "/*/*", whose answer they never read, so the
// requests behind it wait), then write `requests` requests of `items` empty byte runs, with a
// small receive window. The writing goes round the clients for up to three seconds, until
// each has written everything or can write no more (the server stopped reading it, or dropped
// it).
inline Clients RawItemFlooders(uint16_t port, int clients, int requests, uint32_t items, uint32_t sourceAddress)
{
   Clients out;
   std::string frames = QueryFrame("/*/*");
   for (int r = 0; r < requests; r++) frames += RawItemsRequestFrame(items);
   for (int i = 0; i < clients; i++)
   {
      out.emplace_back(new TestClient);
      if (!out.back()->Connect(port, 4096, sourceAddress)) out.pop_back();
   }
   std::vector<size_t> written(out.size(), 0);
   std::vector<bool> stuck(out.size(), false);
   const long long end = e2e::NowMillis() + 3000;
   for (bool progress = true; progress && (e2e::NowMillis() < end);)
   {
      progress = false;
      for (size_t i = 0; i < out.size(); i++)
      {
         if (stuck[i] || (written[i] == frames.size())) continue;
         const size_t n = WriteWhatFits(out[i]->Socket(), frames.substr(written[i]), 20);
         if (n == 0) stuck[i] = true;
         written[i] += n;
         progress = true;
      }
   }
   return out;
}

// Clients that ask for pattern with a small receive window and never read the answer.
inline Clients NonReaders(uint16_t port, int clients, const std::string & pattern, uint32_t sourceAddress)
{
   Clients out;
   for (int i = 0; i < clients; i++)
   {
      out.emplace_back(new TestClient);
      if (!out.back()->Connect(port, 4096, sourceAddress) ||
         !out.back()->SendRaw(QueryFrame(pattern) + SyncRequestFrame()))
      {
         out.pop_back();
      }
   }
   return out;
}

// Bytes the server has not read from the connection of a client: those still in the client's
// send queue plus those waiting in the server's receive queue (read from /proc/net/tcp, where
// the server's end is the line whose local port is the server's and remote port the client's).
// -1 if the server's end is not found.
inline long long BytesUnreadByServer(int clientSocket, uint16_t serverPort)
{
   struct sockaddr_in local;
   socklen_t size = sizeof(local);
   if (getsockname(clientSocket, (struct sockaddr *) &local, &size) != 0) return -1;
   int unsent = 0;
#ifdef SIOCOUTQ
   if (ioctl(clientSocket, SIOCOUTQ, &unsent) != 0) return -1;
#else
   return -1;
#endif
   std::ifstream in("/proc/net/tcp");
   std::string line;
   char want[32];
   snprintf(want, sizeof(want), ":%04X ", (unsigned) serverPort);
   char remote[32];
   snprintf(remote, sizeof(remote), ":%04X ", (unsigned) ntohs(local.sin_port));
   while (std::getline(in, line))
   {
      // "  n: LOCALADDR:PORT REMADDR:PORT ST TXQ:RXQ ..."
      const size_t l = line.find(want);
      if ((l == std::string::npos) || (l > 20)) continue;
      const size_t r = line.find(remote, l + 6);
      if ((r == std::string::npos) || (r > l + 20)) continue;
      const size_t queues = line.find(':', r + 12);
      if (queues == std::string::npos) continue;
      const long long rx = strtoll(line.c_str() + queues + 1, nullptr, 16);
      return rx + unsent;
   }
   return -1;
}

// A crowd of well-behaved clients from several loopback addresses (so no one address holds
// more than the server allows), each asking pattern; the answer must be expected.
class Crowd {
public:
   // Connects count clients, spread over `addresses` loopback addresses from 127.0.0.10 on.
   bool Connect(uint16_t port, int count, int addresses)
   {
      for (int i = 0; i < count; i++)
      {
         _clients.emplace_back(new TestClient);
         if (!_clients.back()->Connect(port, 0, 0x7F00000A + (uint32_t) (i % addresses))) return false;
      }
      return true;
   }

   // Every client asks pattern, then all are pumped until each has its sync reply (or the hang
   // guard ends it); returns the clients answered exactly expected.
   int AskAllOnce(const std::string & pattern, const std::vector<std::string> & expected)
   {
      for (auto & c : _clients) c->SendQuery(pattern);
      const uint32_t want = _clients.empty() ? 0 : _clients[0]->SyncReplies() + 1;
      const long long end = e2e::NowMillis() + e2e::kHangGuardMillis;
      int done = 0;
      std::vector<bool> finished(_clients.size(), false);
      while ((done < (int) _clients.size()) && (e2e::NowMillis() < end))
      {
         Wait(finished);
         for (size_t i = 0; i < _clients.size(); i++)
         {
            if (finished[i]) continue;
            _clients[i]->Pump();
            if (_clients[i]->SyncReplies() >= want)
            {
               finished[i] = true;
               done++;
            }
         }
      }
      int exact = 0;
      for (auto & c : _clients)
      {
         const std::vector<std::string> & names = c->Names();
         if ((names.size() >= expected.size()) &&
            std::equal(expected.begin(), expected.end(), names.end() - (long) expected.size()))
         {
            exact++;
         }
      }
      return exact;
   }

   // Each client asks pattern again as soon as it has its answer, for `millis`; returns the
   // answers that came in that time (each a sync reply). The answers still owed then are
   // waited for (and not counted), so the clients are quiet when it returns.
   uint64_t AskInLoops(const std::string & pattern, long long millis)
   {
      std::vector<uint32_t> expectedReplies(_clients.size());
      for (size_t i = 0; i < _clients.size(); i++)
      {
         _clients[i]->SendQuery(pattern);
         expectedReplies[i] = _clients[i]->SyncReplies() + 1;
      }
      const long long end = e2e::NowMillis() + millis;
      uint64_t answers = 0;
      std::vector<bool> none(_clients.size(), false);
      while (e2e::NowMillis() < end)
      {
         Wait(none);
         for (size_t i = 0; i < _clients.size(); i++)
         {
            _clients[i]->Pump();
            while (_clients[i]->SyncReplies() >= expectedReplies[i])
            {
               answers++;
               _clients[i]->SendQuery(pattern);
               expectedReplies[i]++;
            }
         }
      }
      const long long quiet = e2e::NowMillis() + e2e::kHangGuardMillis;
      std::vector<bool> owed(_clients.size(), true);
      for (size_t left = _clients.size(); (left > 0) && (e2e::NowMillis() < quiet);)
      {
         Wait(none);
         for (size_t i = 0; i < _clients.size(); i++)
         {
            if (!owed[i]) continue;
            _clients[i]->Pump();
            if (_clients[i]->SyncReplies() >= expectedReplies[i])
            {
               owed[i] = false;
               left--;
            }
         }
      }
      return answers;
   }

   size_t Size() const { return _clients.size(); }

private:
   void Wait(const std::vector<bool> & skip)
   {
      std::vector<struct pollfd> fds;
      for (size_t i = 0; i < _clients.size(); i++)
      {
         if (skip[i]) continue;
         fds.push_back({_clients[i]->Socket(), (short) (POLLIN | (_clients[i]->HasBytesToOutput() ? POLLOUT : 0)), 0});
      }
      poll(fds.data(), fds.size(), 100);
   }

   Clients _clients;
};

}  // namespace attacks

#endif
