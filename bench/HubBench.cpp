// The hub benchmark: nodeserver's set requests beside redis's SET, with one load generator for
// both, and what the hub's state costs in memory.
//
//    hub_bench [--seconds N] [--repeat N] [--threads N] [--only sets|memory|disconnect|churn]
//    hub_bench --port P --sets N [--threads N]
//
// Sets: 50 connections, each keeping 16 requests in flight, each request setting one small
// node of its own (nodeserver: a set request of one node whose payload holds a 4-byte value;
// redis: SET key value of the same size), for N seconds (default 3); the two servers take
// turns, --repeat times (default 5), and the medians of the requests answered per second are
// printed with their ratio. The connections are shared among --threads generator threads
// (default 3), each with its own poll loop, so that the generator is not what limits either
// server: the CPU each server used meanwhile is printed beside its rate (a server below one
// core busy is waiting for the generator). With --port P --sets N, only N sets in all are sent
// to the nodeserver already listening on port P (for counting its instructions per set). Memory: resident memory of a fresh nodeserver before and after 20
// clients watch 100 patterns each (per watch), before and after 1,000 clients each publish 10
// nodes (per client with a home), and before and after one client sets and removes a node a
// million times (the change, in percent, from after the first 10,000 cycles). Every wait is
// bounded; the figures are printed, bench/README.md quotes a run.
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "norvex/system/SetupSystem.h"
#include "tests/support/HubTester.h"

using namespace e2e;

namespace {

const int kClients = 50;
const int kInFlight = 16;

int ConnectTo(uint16_t port)
{
   const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_in addr;
   memset(&addr, 0, sizeof(addr));
   addr.sin_family = AF_INET;
   addr.sin_port = htons(port);
   addr.sin_addr.s_addr = htonl(0x7F000001);
   if ((s < 0) || (connect(s, (struct sockaddr *) &addr, sizeof(addr)) != 0)) return -1;
   const int one = 1;
   setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
   return s;
}

// Counts the answers in a byte stream: frames (nodeserver) or "+OK\r\n" (redis).
struct Answers {
   bool frames;
   std::string pending;
   uint64_t Take(const char * data, size_t n)
   {
      pending.append(data, n);
      uint64_t count = 0;
      size_t at = 0;
      if (frames)
      {
         while (pending.size() - at >= 8)
         {
            uint32_t length = 0;
            memcpy(&length, pending.data() + at, 4);
            if (pending.size() - at < 8 + (size_t) length) break;
            at += 8 + length;
            count++;
         }
      }
      else
      {
         count = (pending.size() / 5);
         at = count * 5;
      }
      pending.erase(0, at);
      return count;
   }
};

// CPU seconds process pid has used (user and system; optUser receives the user part), from
// /proc; -1 when unreadable.
double ProcessCpuSeconds(pid_t pid, double * optUser = nullptr)
{
   FILE * f = fopen(("/proc/" + std::to_string((long) pid) + "/stat").c_str(), "r");
   if (f == nullptr) return -1;
   char line[1024];
   const size_t n = fread(line, 1, sizeof(line) - 1, f);
   fclose(f);
   line[n] = '\0';
   const char * at = strrchr(line, ')');  // the name may hold blanks: fields count from its end
   unsigned long utime = 0, stime = 0;
   if ((at == nullptr) || (sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2))
      return -1;
   if (optUser != nullptr) *optUser = (double) utime / (double) sysconf(_SC_CLK_TCK);
   return (double) (utime + stime) / (double) sysconf(_SC_CLK_TCK);
}

// CPU seconds this process (every thread) has used.
double OwnCpuSeconds()
{
   struct rusage ru;
   getrusage(RUSAGE_SELF, &ru);
   return (double) (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One generator thread: keeps kInFlight requests in flight on each of its connections until
// end, or with perConnection (not 0) until each has had that many answered; adds the answers
// to answered, sets failed when a connection fails.
void DriveSets(const std::vector<int> & sockets, const std::vector<std::string> & requests, bool frames, long long end,
   uint64_t perConnection, std::atomic<uint64_t> & answered, std::atomic<bool> & failed)
{
   const size_t count = sockets.size();
   std::vector<int> inFlight(count, 0);
   std::vector<uint64_t> sent(count, 0), done(count, 0);
   std::vector<Answers> answers(count, Answers{frames, ""});
   std::vector<struct pollfd> fds(count);
   std::vector<char> buf(65536);
   uint64_t got = 0;
   const uint64_t target = (perConnection == 0) ? UINT64_MAX : perConnection;
   while ((NowMillis() < end) && !failed && ((perConnection == 0) || (got < count * perConnection)))
   {
      for (size_t c = 0; c < count; c++)
      {
         std::string out;
         while ((inFlight[c] < kInFlight) && (sent[c] < target))
         {
            out += requests[c];
            inFlight[c]++;
            sent[c]++;
         }
         if ((!out.empty()) && (send(sockets[c], out.data(), out.size(), MSG_NOSIGNAL) != (ssize_t) out.size()))
            failed = true;
         fds[c] = {sockets[c], (short) ((done[c] < target) ? POLLIN : 0), 0};
      }
      if (poll(fds.data(), count, 100) < 0) failed = true;
      for (size_t c = 0; c < count; c++)
      {
         if (!(fds[c].revents & POLLIN)) continue;
         const ssize_t n = recv(sockets[c], buf.data(), buf.size(), 0);
         if (n <= 0)
         {
            failed = true;
            break;
         }
         const uint64_t taken = answers[c].Take(buf.data(), (size_t) n);
         inFlight[c] -= (int) taken;
         done[c] += taken;
         got += taken;
      }
   }
   answered += got;
}

// One side of the sets measure: requests answered per second, and the CPU the server and the
// generator used meanwhile (in cores: 1.0 is one core busy all along).
struct SetRate {
   double perSecond;
   double serverCores;
   double serverUserCores;  // the part of serverCores spent outside the kernel
   double generatorCores;
};

// Requests answered per second by 50 connections keeping 16 requests each in flight, shared
// among threads generator threads (each with its own connections and poll loop), so that the
// generator can drive either server at its full rate. serverPid: the server, for its CPU use.
// With perConnection (not 0), each connection sends that many and the measure ends when all
// are answered (or after seconds).
SetRate MeasureSets(
   uint16_t port, bool nodeserver, int seconds, int threads, pid_t serverPid, uint64_t perConnection = 0)
{
   const SetRate failed = {0, 0, 0, 0};
   std::vector<int> sockets;
   std::vector<std::string> requests;
   for (int c = 0; c < kClients; c++)
   {
      const int s = ConnectTo(port);
      if (s < 0) return failed;
      sockets.push_back(s);
      if (nodeserver)
      {
         const norvex::Ref<norvex::Message> set = SetRequest({{"k", "vvvv"}});
         std::string body(set()->FlattenedSize(), '\0');
         set()->Flatten(reinterpret_cast<norvex::uint8 *>(&body[0]));
         std::string frame(8, '\0');
         const uint32_t length = (uint32_t) body.size(), encoding = 0x456E6330;
         memcpy(&frame[0], &length, 4);
         memcpy(&frame[4], &encoding, 4);
         requests.push_back(frame + body);
      }
      else
      {
         const std::string key = "k" + std::to_string(c);
         requests.push_back("*3\r\n$3\r\nSET\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n$4\r\nvvvv\r\n");
      }
   }
   std::vector<std::vector<int>> threadSockets(threads);
   std::vector<std::vector<std::string>> threadRequests(threads);
   for (int c = 0; c < kClients; c++)
   {
      threadSockets[c % threads].push_back(sockets[c]);
      threadRequests[c % threads].push_back(requests[c]);
   }
   std::atomic<uint64_t> answered(0);
   std::atomic<bool> broken(false);
   double userBefore = 0, userAfter = 0;
   const double serverBefore = ProcessCpuSeconds(serverPid, &userBefore), ownBefore = OwnCpuSeconds();
   const long long start = NowMillis(), end = start + seconds * 1000;
   std::vector<std::thread> workers;
   for (int t = 0; t < threads; t++)
      workers.emplace_back(DriveSets, std::cref(threadSockets[t]), std::cref(threadRequests[t]), nodeserver, end,
         perConnection, std::ref(answered), std::ref(broken));
   for (std::thread & w : workers) w.join();
   const double elapsed = (double) (NowMillis() - start) / 1000.0;
   SetRate rate;
   rate.perSecond = broken ? 0 : (double) answered / elapsed;
   rate.serverCores = (ProcessCpuSeconds(serverPid, &userAfter) - serverBefore) / elapsed;
   rate.serverUserCores = (userAfter - userBefore) / elapsed;
   rate.generatorCores = (OwnCpuSeconds() - ownBefore) / elapsed;
   for (int s : sockets) close(s);
   return rate;
}

double Median(std::vector<double> v)
{
   std::sort(v.begin(), v.end());
   return v.empty() ? 0 : v[v.size() / 2];
}

// A redis-server on a free port, without persistence; stopped at destruction.
class Redis {
public:
   explicit Redis(uint16_t port) : _port(port)
   {
      _pid = fork();
      if (_pid == 0)
      {
         const std::string p = std::to_string(port);
         execlp("redis-server", "redis-server", "--port", p.c_str(), "--save", "", "--appendonly", "no", "--bind",
            "127.0.0.1", "--loglevel", "warning", (char *) nullptr);
         _exit(127);
      }
      const long long end = NowMillis() + kHangGuardMillis;
      while (NowMillis() < end)
      {
         const int s = ConnectTo(port);
         if (s >= 0)
         {
            close(s);
            break;
         }
         usleep(10000);
      }
   }
   pid_t Pid() const { return _pid; }
   ~Redis()
   {
      if (_pid > 0)
      {
         kill(_pid, SIGTERM);
         waitpid(_pid, nullptr, 0);
      }
   }

private:
   uint16_t _port;
   pid_t _pid;
};

}  // namespace

int main(int argc, char ** argv)
{
   norvex::CompleteSetupSystem css;
   int seconds = 3, repeat = 5, threads = 3;
   std::string only;
   int port = 0;
   uint64_t sets = 0;
   for (int i = 1; i + 1 < argc; i += 2)
   {
      if (strcmp(argv[i], "--seconds") == 0) seconds = atoi(argv[i + 1]);
      else if (strcmp(argv[i], "--repeat") == 0) repeat = atoi(argv[i + 1]);
      else if (strcmp(argv[i], "--threads") == 0) threads = std::max(1, std::min(kClients, atoi(argv[i + 1])));
      else if (strcmp(argv[i], "--only") == 0) only = argv[i + 1];
      else if (strcmp(argv[i], "--port") == 0) port = atoi(argv[i + 1]);
      else if (strcmp(argv[i], "--sets") == 0) sets = strtoull(argv[i + 1], nullptr, 10);
   }
   auto wanted = [&only](const char * part) { return only.empty() || (only == part); };

   // A fixed number of sets against a nodeserver started by hand (under callgrind, say).
   if ((port != 0) && (sets > 0))
   {
      const uint64_t perConnection = (sets + kClients - 1) / kClients;
      const SetRate r = MeasureSets((uint16_t) port, true, kHangGuardMillis / 1000, threads, 0, perConnection);
      printf(
         "%.0f sets answered per second, %llu in all\n", r.perSecond, (unsigned long long) (perConnection * kClients));
      return (r.perSecond > 0) ? 0 : 1;
   }

   // Sets, side by side.
   if (wanted("sets"))
   {
      ServerProcess server;
      if (!server.Start({"--generate", "10", "10", "--console-level", "errors"})) return 1;
      const uint16_t redisPort = (uint16_t) (20000 + (getpid() % 20000));
      Redis redis(redisPort);
      std::vector<double> ours, theirs, ourCores, theirCores, generatorCores, ourPerCore, theirPerCore;
      for (int r = 0; r < repeat; r++)
      {
         const SetRate a = MeasureSets(server.Port(), true, seconds, threads, server.Pid());
         const SetRate b = MeasureSets(redisPort, false, seconds, threads, redis.Pid());
         ours.push_back(a.perSecond);
         theirs.push_back(b.perSecond);
         ourCores.push_back(a.serverCores);
         theirCores.push_back(b.serverCores);
         generatorCores.push_back(std::max(a.generatorCores, b.generatorCores));
         ourPerCore.push_back((a.serverCores > 0) ? a.perSecond / a.serverCores : 0);
         theirPerCore.push_back((b.serverCores > 0) ? b.perSecond / b.serverCores : 0);
         printf("  run %d: nodeserver %10.0f /s (%.2f cores, %.2f of them user), redis %10.0f /s (%.2f cores, %.2f "
                "user), ratio %.2f\n",
            r + 1, a.perSecond, a.serverCores, a.serverUserCores, b.perSecond, b.serverCores, b.serverUserCores,
            (b.perSecond > 0) ? a.perSecond / b.perSecond : 0.0);
      }
      const double a = Median(ours), b = Median(theirs);
      printf("Sets, 50 clients x 16 in flight (median of %d runs of %d s, %d generator threads)\n", repeat, seconds,
         threads);
      printf("  nodeserver set       %12.0f /s  (server busy %.2f cores)\n", a, Median(ourCores));
      printf("  redis SET            %12.0f /s  (server busy %.2f cores)\n", b, Median(theirCores));
      printf("  ratio                %12.2f     (generator busy %.2f cores at most)\n", (b > 0) ? a / b : 0.0,
         Median(generatorCores));
      // On a shared machine a server is not always given a whole core: the sets per second of
      // the server's own CPU time compare the cost of a set whatever the others do.
      const double pa = Median(ourPerCore), pb = Median(theirPerCore);
      printf("  per CPU second       %12.0f vs %.0f: ratio %.2f\n", pa, pb, (pb > 0) ? pa / pb : 0.0);
      server.Stop(SIGTERM);
   }

   // Memory per watch and per client with a home and 10 nodes (the fan-out, side by side with
   // redis, is bench/FanOutBench.cpp).
   if (wanted("memory"))
   {
      EnsureDescriptorLimit(4096);
      ServerProcess server;
      if (!server.Start(
             {"--generate", "10", "10", "--console-level", "errors", "--max-clients-per-address", "2000"}, true))
         return 1;
      std::vector<std::unique_ptr<HubTester>> clients;
      // Connected first, so that only the watches themselves are measured.
      for (int c = 0; c < 20; c++)
      {
         clients.emplace_back(new HubTester);
         if (!clients.back()->Connect(server.Port())) return 1;
         if (clients.back()->Call(norvex::GetMessageFromPool(norvex::HUB_STATUS_WHAT))() == nullptr) return 1;
      }
      const long before = server.ResidentKilobytes();
      for (int c = 0; c < 20; c++)
      {
         std::vector<std::string> patterns;
         for (int w = 0; w < 100; w++) patterns.push_back("/h" + std::to_string(c) + "/*/w" + std::to_string(w));
         if (clients[c]->Call(PatternRequest(norvex::HUB_WATCH_WHAT, patterns))() == nullptr) return 1;
      }
      const long watched = server.ResidentKilobytes();
      printf("Memory per watch (2,000 watches)      %8.0f B\n", (watched - before) * 1024.0 / 2000.0);
      clients.clear();
      std::vector<std::unique_ptr<HubTester>> publishers;
      const long idle = server.ResidentKilobytes();
      for (int c = 0; c < 1000; c++)
      {
         publishers.emplace_back(new HubTester);
         if (!publishers.back()->Connect(server.Port())) return 1;
         if (publishers.back()->Call(norvex::GetMessageFromPool(norvex::HUB_STATUS_WHAT))() == nullptr) return 1;
      }
      const long connected = server.ResidentKilobytes();
      for (int c = 0; c < 1000; c++)
      {
         std::vector<std::pair<std::string, std::string>> nodes;
         for (int n = 0; n < 10; n++) nodes.push_back({"node" + std::to_string(n), "value"});
         if (publishers[c]->Call(SetRequest(nodes))() == nullptr) return 1;
      }
      const long published = server.ResidentKilobytes();
      printf("Memory per client, home and 10 nodes  %8.0f B (and %.0f B for its session before)\n",
         (published - connected) * 1024.0 / 1000.0, (connected - idle) * 1024.0 / 1000.0);
      publishers.clear();
      server.Stop(SIGTERM);
   }

   // Time to notice a disconnect: a publisher's connection closes; how long until a watcher
   // has the gone event of its node.
   if (wanted("disconnect"))
   {
      ServerProcess server;
      if (!server.Start({"--generate", "10", "10", "--console-level", "errors"})) return 1;
      HubTester watcher;
      if (!watcher.Connect(server.Port()) ||
         (watcher.Call(PatternRequest(norvex::HUB_WATCH_WHAT, {"/*/*/alive"}))() == nullptr))
         return 1;
      std::vector<double> micros;
      for (int r = 0; r < 21; r++)
      {
         HubTester publisher;
         if (!publisher.Connect(server.Port()) || (publisher.Call(SetRequest({{"alive", "1"}}))() == nullptr)) return 1;
         const size_t seen = watcher.Events().size() + 2;  // its appearance, then its end
         if (!watcher.WaitForEvents(seen - 1)) return 1;
         struct timespec a, b;
         clock_gettime(CLOCK_MONOTONIC, &a);
         publisher.Close();
         if (!watcher.WaitForEvents(seen)) return 1;
         clock_gettime(CLOCK_MONOTONIC, &b);
         micros.push_back((b.tv_sec - a.tv_sec) * 1e6 + (b.tv_nsec - a.tv_nsec) / 1e3);
      }
      printf("Disconnect to gone event (median of 21) %8.0f us\n", Median(micros));
      server.Stop(SIGTERM);
   }

   // A million set/remove cycles.
   if (wanted("churn"))
   {
      ServerProcess server;
      if (!server.Start({"--generate", "10", "10", "--console-level", "errors"}, true)) return 1;
      HubTester c;
      if (!c.Connect(server.Port())) return 1;
      long warm = 0;
      const int cycles = 1000000, batch = 8;
      for (int i = 0; i < cycles; i += batch)
      {
         for (int b = 0; b < batch; b++)
         {
            c.Send(SetRequest({{"churn" + std::to_string(b), "v"}}));
            c.Send(PatternRequest(norvex::HUB_REMOVE_WHAT, {"churn" + std::to_string(b)}));
         }
         if (c.Call(norvex::GetMessageFromPool(norvex::HUB_STATUS_WHAT))() == nullptr) return 1;
         c.ClearReceived();
         if ((warm == 0) && (i >= 10000)) warm = server.ResidentKilobytes();
      }
      const long after = server.ResidentKilobytes();
      printf("A million set/remove cycles           %8ld kB -> %ld kB resident (%+.1f %%)\n", warm, after,
         100.0 * (after - warm) / (double) warm);
      server.Stop(SIGTERM);
   }
   return 0;
}
