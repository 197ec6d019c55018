// The fan-out benchmark: one change delivered to many watchers, nodeserver beside redis-server,
// with one load generator for both.
//
//    fanout_bench [--seconds N] [--repeat N] [--watchers N] [--batch N] [--window N]
//                 [--readers N] [--server-cpu C] [--redis-cpu C] [--generator-cpus A-B]
//                 [--value-bytes N] [--peers both|nodeserver|redis] [--port P] [--nodeserver PATH]
//
// nodeserver: each watcher watches /*/*/fan and the publisher sets its node fan; redis: each
// watcher does PSUBSCRIBE fan* and the publisher PUBLISHes to fan; the value has the same size
// for both (--value-bytes, default 4). The publisher sends its changes in batches (--batch,
// default 16, one send each) and keeps at most --window changes (default 32) not yet
// delivered to every watcher: the window is counted from the deliveries, not from the
// publisher's replies, so a server cannot run ahead of its watchers by answering early, and
// the rate is that of deliveries that reached the watchers. The watchers are read by --readers
// threads (default 4), each with an epoll set of its share; a delivery is counted from its
// bytes (every delivery of a run has the same bytes, checked on a probe change before the
// clock starts). Each server is pinned to one CPU (--server-cpu, default 2; --redis-cpu,
// default 3), the generator to others (--generator-cpus, default 4-9). The two servers take
// turns, --repeat times (default 5), for --seconds each (default 3).
//
// Each run prints its deliveries per second, the server's CPU time over the run (user and
// system, in percent of one CPU: about 100 means the server was the limit; the rate per
// CPU-second of the server is printed too, for a shared machine) and the busiest
// reader thread's and the publisher's CPU (far below 100: the generator kept up). After the
// run every watcher must have received every change exactly once, or the run fails. With
// --port the load runs once against a server already running there (--peers names which), for
// strace or callgrind. --nodeserver measures another build's nodeserver in place of this one's.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

#include "norvex/system/SetupSystem.h"
#include "tests/support/HubTester.h"

using namespace e2e;

namespace {

struct Options {
   int seconds = 3;
   int repeat = 5;
   int watchers = 1000;
   int batch = 16;
   int window = 32;
   int readers = 4;
   int serverCpu = 2;
   int redisCpu = 3;
   int generatorFirst = 4;
   int generatorLast = 9;
   int valueBytes = 4;
   std::string peers = "both";
   int port = 0;
   std::string nodeserver;  // another build's nodeserver, measured in place of this one's
};

double NowSeconds()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (double) ts.tv_sec + (double) ts.tv_nsec / 1e9;
}

double ThreadCpuSeconds()
{
   struct timespec ts;
   clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
   return (double) ts.tv_sec + (double) ts.tv_nsec / 1e9;
}

void PinTo(pid_t task, int first, int last)
{
   cpu_set_t set;
   CPU_ZERO(&set);
   for (int c = first; c <= last; c++) CPU_SET(c, &set);
   (void) sched_setaffinity(task, sizeof(set), &set);
}

// Pins every thread of process pid to cpu.
void PinProcess(pid_t pid, int cpu)
{
   const std::string dir = "/proc/" + std::to_string(pid) + "/task";
   DIR * d = opendir(dir.c_str());
   if (d == nullptr) return;
   while (struct dirent * e = readdir(d))
   {
      if (e->d_name[0] != '.') PinTo((pid_t) atoi(e->d_name), cpu, cpu);
   }
   closedir(d);
}

// The user and system CPU seconds process pid (with a thread id: that thread of it) has used,
// from /proc.
void ProcessCpuSeconds(pid_t pid, pid_t thread, double & user, double & system)
{
   user = system = 0;
   if (pid <= 0) return;
   std::string path = "/proc/" + std::to_string(pid);
   if (thread > 0) path += "/task/" + std::to_string(thread);
   const std::string stat = ReadWholeFile(path + "/stat");
   const size_t close = stat.rfind(')');
   if (close == std::string::npos) return;
   // After the command's closing parenthesis: state is field 3; utime and stime are 14 and 15.
   std::vector<std::string> fields;
   size_t at = close + 2;
   while (at < stat.size())
   {
      const size_t end = stat.find(' ', at);
      fields.push_back(stat.substr(at, (end == std::string::npos) ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
   }
   if (fields.size() < 13) return;
   const double tick = (double) sysconf(_SC_CLK_TCK);
   user = atof(fields[11].c_str()) / tick;
   system = atof(fields[12].c_str()) / tick;
}

int ConnectTo(uint16_t port)
{
   const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (s < 0) return -1;
   struct sockaddr_in addr;
   memset(&addr, 0, sizeof(addr));
   addr.sin_family = AF_INET;
   addr.sin_port = htons(port);
   addr.sin_addr.s_addr = htonl(0x7F000001);
   if (connect(s, (struct sockaddr *) &addr, sizeof(addr)) != 0)
   {
      close(s);
      return -1;
   }
   const int one = 1;
   setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
   return s;
}

std::string Frame(const norvex::Ref<norvex::Message> & m)
{
   std::string frame(8 + m()->FlattenedSize(), '\0');
   m()->Flatten(reinterpret_cast<norvex::uint8 *>(&frame[8]));
   const uint32_t length = (uint32_t) (frame.size() - 8), encoding = 0x456E6330;
   memcpy(&frame[0], &length, 4);
   memcpy(&frame[4], &encoding, 4);
   return frame;
}

std::string Bulk(const std::string & s)
{
   return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
}

// What a peer is sent and sends back, as bytes.
struct Conversation {
   bool nodeserver;
   std::string subscribe;  // a watcher's request
   std::string change;  // one change of the publisher
   std::string delivery;  // redis: the exact bytes of one delivery (nodeserver: learnt from the probe)
   size_t replySize;  // redis: the publisher's reply to one change (":N\r\n")
};

Conversation MakeConversation(bool nodeserver, int watchers, int valueBytes)
{
   Conversation c;
   c.nodeserver = nodeserver;
   const std::string value((size_t) valueBytes, 'v');
   if (nodeserver)
   {
      c.subscribe = Frame(PatternRequest(norvex::HUB_WATCH_WHAT, {"/*/*/fan"}));
      c.change = Frame(SetRequest({{"fan", value}}));
      c.replySize = 0;
   }
   else
   {
      c.subscribe = "*2\r\n" + Bulk("PSUBSCRIBE") + Bulk("fan*");
      c.change = "*3\r\n" + Bulk("PUBLISH") + Bulk("fan") + Bulk(value);
      c.delivery = "*4\r\n" + Bulk("pmessage") + Bulk("fan*") + Bulk("fan") + Bulk(value);
      c.replySize = 3 + std::to_string(watchers).size();
   }
   return c;
}

uint32_t FrameWhat(const std::string & bytes, size_t at)
{
   uint32_t what = 0;
   memcpy(&what, bytes.data() + at + 12, 4);
   return what;
}

// Whole frames at the front of bytes: their count, and the bytes they take in outEnd.
size_t CountFrames(const std::string & bytes, size_t & outEnd, std::vector<size_t> * optStarts = nullptr)
{
   size_t at = 0, n = 0;
   while (bytes.size() - at >= 8)
   {
      uint32_t length = 0;
      memcpy(&length, bytes.data() + at, 4);
      if (bytes.size() - at < 8 + (size_t) length) break;
      if (optStarts != nullptr) optStarts->push_back(at);
      at += 8 + length;
      n++;
   }
   outEnd = at;
   return n;
}

// Reads every socket until done(i, bytes so far) holds for each (bytes are kept per socket).
template <class Done> bool ReadUntil(std::vector<int> & sockets, std::vector<std::string> & got, Done done)
{
   std::vector<bool> finished(sockets.size(), false);
   size_t left = sockets.size();
   for (size_t i = 0; i < sockets.size(); i++)
   {
      if (done(i, got[i]))
      {
         finished[i] = true;
         left--;
      }
   }
   const double end = NowSeconds() + kHangGuardMillis / 1000.0;
   std::vector<struct pollfd> fds;
   std::vector<size_t> which;
   char buf[65536];
   while ((left > 0) && (NowSeconds() < end))
   {
      fds.clear();
      which.clear();
      for (size_t i = 0; i < sockets.size(); i++)
      {
         if (finished[i]) continue;
         fds.push_back({sockets[i], POLLIN, 0});
         which.push_back(i);
      }
      if (poll(fds.data(), fds.size(), 100) < 0) return false;
      for (size_t k = 0; k < fds.size(); k++)
      {
         if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
         const size_t i = which[k];
         const ssize_t n = recv(sockets[i], buf, sizeof(buf), MSG_DONTWAIT);
         if (n == 0) return false;
         if (n < 0)
         {
            if ((errno == EAGAIN) || (errno == EINTR)) continue;
            return false;
         }
         got[i].append(buf, (size_t) n);
         if (done(i, got[i]))
         {
            finished[i] = true;
            left--;
         }
      }
   }
   return left == 0;
}

bool SendAll(int s, const std::string & bytes)
{
   size_t at = 0;
   while (at < bytes.size())
   {
      const ssize_t n = send(s, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n < 0)
      {
         if (errno == EINTR) continue;
         if (errno == EAGAIN)
         {
            struct pollfd p = {s, POLLOUT, 0};
            (void) poll(&p, 1, 100);
            continue;
         }
         return false;
      }
      at += (size_t) n;
   }
   return true;
}

// One reader thread: its watchers' bytes, counted as they come.
struct Reader {
   std::vector<int> sockets;
   std::vector<uint64_t> bytes;  // per socket, written only by the thread
   std::atomic<uint64_t> total{0};
   std::atomic<bool> failed{false};
   std::atomic<pid_t> tid{0};  // for its CPU time in /proc
};

struct Shared {
   std::atomic<bool> stop{false};
   std::atomic<bool> publisherWaiting{false};
   int wakeFd = -1;
};

void ReadLoop(Reader & r, Shared & shared)
{
   const int ep = epoll_create1(EPOLL_CLOEXEC);
   if (ep < 0)
   {
      r.failed = true;
      return;
   }
   for (size_t i = 0; i < r.sockets.size(); i++)
   {
      struct epoll_event ev;
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      if (epoll_ctl(ep, EPOLL_CTL_ADD, r.sockets[i], &ev) != 0) r.failed = true;
   }
   std::vector<struct epoll_event> events(256);
   std::vector<char> buf(256 * 1024);
   r.tid = (pid_t) gettid();
   while (!shared.stop.load(std::memory_order_relaxed))
   {
      const int n = epoll_wait(ep, events.data(), (int) events.size(), 5);
      uint64_t got = 0;
      for (int k = 0; k < n; k++)
      {
         const size_t i = (size_t) events[k].data.u64;
         const ssize_t m = recv(r.sockets[i], buf.data(), buf.size(), MSG_DONTWAIT);
         if (m > 0)
         {
            r.bytes[i] += (uint64_t) m;
            got += (uint64_t) m;
         }
         else if ((m == 0) || ((errno != EAGAIN) && (errno != EINTR)))
         {
            r.failed = true;
            (void) epoll_ctl(ep, EPOLL_CTL_DEL, r.sockets[i], nullptr);
         }
      }
      if (got > 0)
      {
         r.total.fetch_add(got, std::memory_order_relaxed);
         if (shared.publisherWaiting.exchange(false))
         {
            const uint64_t one = 1;
            if (write(shared.wakeFd, &one, sizeof(one)) < 0)
            {}
         }
      }
   }
   close(ep);
}

struct RunResult {
   bool ok = false;
   double rate = 0;  // deliveries per second
   double serverUser = 0, serverSystem = 0;  // percent of one CPU
   double readerMax = 0, publisher = 0;  // percent of one CPU
   uint64_t allDeliveries = 0;  // in the whole run: warm-up and probe included
};

// One timed run against the server on port (its process serverPid, or 0 when not known).
RunResult MeasureFanOut(const Options & o, uint16_t port, pid_t serverPid, bool nodeserver)
{
   RunResult result;
   const Conversation conv = MakeConversation(nodeserver, o.watchers, o.valueBytes);
   std::vector<int> sockets;
   for (int i = 0; i < o.watchers; i++)
   {
      const int s = ConnectTo(port);
      if ((s < 0) || !SendAll(s, conv.subscribe))
      {
         fprintf(stderr, "watcher %d could not connect or subscribe\n", i);
         for (int t : sockets) close(t);
         if (s >= 0) close(s);
         return result;
      }
      sockets.push_back(s);
   }
   std::vector<std::string> got(sockets.size());
   // Confirmed: nodeserver, the watch's marker (a success reply) after any snapshot; redis, its
   // psubscribe reply.
   const std::string redisConfirm = "*3\r\n" + Bulk("psubscribe") + Bulk("fan*") + ":1\r\n";
   const bool subscribed = ReadUntil(sockets, got, [&](size_t, std::string & b) {
      if (!nodeserver)
      {
         if (b.size() < redisConfirm.size()) return false;
         b.erase(0, redisConfirm.size());
         return true;
      }
      size_t end = 0;
      std::vector<size_t> starts;
      CountFrames(b, end, &starts);
      for (size_t k = 0; k < starts.size(); k++)
      {
         if (FrameWhat(b, starts[k]) == norvex::HUB_OK_WHAT)
         {
            b.erase(0, (k + 1 < starts.size()) ? starts[k + 1] : end);
            return true;
         }
      }
      return false;
   });
   const int publisher = subscribed ? ConnectTo(port) : -1;
   if (publisher < 0)
   {
      fprintf(stderr, "the watchers were not confirmed, or the publisher could not connect\n");
      for (int s : sockets) close(s);
      return result;
   }

   // The probe: one change, which every watcher must receive as the same bytes.
   size_t deliverySize = conv.delivery.size();
   bool probed = SendAll(publisher, conv.change) && ReadUntil(sockets, got, [&](size_t, std::string & b) {
      if (nodeserver)
      {
         size_t end = 0;
         return CountFrames(b, end) >= 1;
      }
      return b.size() >= conv.delivery.size();
   });
   if (probed && nodeserver)
   {
      size_t end = 0;
      CountFrames(got[0], end);
      deliverySize = end;
   }
   for (size_t i = 0; probed && (i < got.size()); i++)
   {
      const bool same = nodeserver
         ? ((got[i].size() == deliverySize) && (FrameWhat(got[i], 0) == norvex::HUB_EVENT_WHAT))
         : (got[i] == conv.delivery);
      if (!same) probed = false;
      if (nodeserver && same && (got[i] != got[0])) probed = false;
   }
   if (!probed)
   {
      fprintf(stderr, "the probe change did not reach every watcher as the same bytes\n");
      close(publisher);
      for (int s : sockets) close(s);
      return result;
   }

   // The timed part.
   Shared shared;
   shared.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
   std::vector<Reader> readers((size_t) o.readers);
   for (size_t i = 0; i < sockets.size(); i++)
   {
      Reader & r = readers[i % readers.size()];
      r.sockets.push_back(sockets[i]);
      r.bytes.push_back(0);
   }
   std::vector<std::thread> threads;
   for (Reader & r : readers) threads.emplace_back(ReadLoop, std::ref(r), std::ref(shared));
   for (Reader & r : readers)
   {
      while ((r.tid.load() == 0) && !r.failed) usleep(100);
   }

   std::string batch;
   for (int k = 0; k < o.batch; k++) batch += conv.change;
   const uint64_t watchers = (uint64_t) o.watchers;
   auto delivered = [&]() {
      uint64_t bytes = 0;
      for (Reader & r : readers) bytes += r.total.load(std::memory_order_relaxed);
      return bytes / deliverySize;
   };
   uint64_t published = 0;
   size_t repliesSeen = 0;
   std::string replyBytes;
   char buf[65536];
   auto takeReplies = [&]() {
      for (;;)
      {
         const ssize_t n = recv(publisher, buf, sizeof(buf), MSG_DONTWAIT);
         if (n <= 0) return (n < 0) && ((errno == EAGAIN) || (errno == EINTR));
         replyBytes.append(buf, (size_t) n);
         if (nodeserver)
         {
            size_t end = 0;
            repliesSeen += CountFrames(replyBytes, end);
            replyBytes.erase(0, end);
         }
         else
         {
            repliesSeen += replyBytes.size() / conv.replySize;
            replyBytes.erase(0, replyBytes.size() - replyBytes.size() % conv.replySize);
         }
      }
   };
   bool sendFailed = false;
   auto publish = [&](double until) {
      while (NowSeconds() < until)
      {
         if (!takeReplies())
         {
            sendFailed = true;
            return;
         }
         const uint64_t done = delivered();
         if ((published + (uint64_t) o.batch) * watchers <= done + (uint64_t) o.window * watchers)
         {
            if (!SendAll(publisher, batch))
            {
               sendFailed = true;
               return;
            }
            published += (uint64_t) o.batch;
            continue;
         }
         shared.publisherWaiting = true;
         if ((published + (uint64_t) o.batch) * watchers <= delivered() + (uint64_t) o.window * watchers)
         {
            shared.publisherWaiting = false;
            continue;
         }
         struct pollfd p[2] = {{shared.wakeFd, POLLIN, 0}, {publisher, POLLIN, 0}};
         (void) poll(p, 2, 2);
         uint64_t v;
         if (read(shared.wakeFd, &v, sizeof(v)) < 0)
         {}
         shared.publisherWaiting = false;
      }
   };
   // A short warm-up at full load, then the clock.
   publish(NowSeconds() + 0.3);
   double su0, ss0, su1, ss1;
   std::vector<double> readerCpu0;
   for (Reader & r : readers)
   {
      ProcessCpuSeconds(getpid(), r.tid, su1, ss1);
      readerCpu0.push_back(su1 + ss1);
   }
   ProcessCpuSeconds(serverPid, 0, su0, ss0);
   const double p0 = ThreadCpuSeconds();
   const double t0 = NowSeconds();
   const uint64_t d0 = delivered();
   publish(t0 + o.seconds);
   const uint64_t d1 = delivered();
   const double t1 = NowSeconds();
   const double p1 = ThreadCpuSeconds();
   ProcessCpuSeconds(serverPid, 0, su1, ss1);
   double readerMax = 0;
   for (size_t k = 0; k < readers.size(); k++)
   {
      double u, s;
      ProcessCpuSeconds(getpid(), readers[k].tid, u, s);
      readerMax = std::max(readerMax, u + s - readerCpu0[k]);
   }
   // Every change, the probe included, must reach every watcher exactly once.
   const uint64_t expected = (published + 1) * watchers;
   const double guard = NowSeconds() + kHangGuardMillis / 1000.0;
   while (((delivered() + watchers) < expected) && (NowSeconds() < guard)) usleep(1000);
   usleep(20000);  // anything beyond the expected bytes would show by now
   shared.stop = true;
   for (std::thread & t : threads) t.join();
   (void) takeReplies();
   bool exact = !sendFailed;
   for (Reader & r : readers)
   {
      if (r.failed) exact = false;
      for (uint64_t b : r.bytes)
         if (b != published * deliverySize) exact = false;
   }
   if (!exact)
      fprintf(stderr, "not every change reached every watcher exactly once (%llu changes)\n",
         (unsigned long long) published);
   result.ok = exact;
   result.allDeliveries = (published + 1) * watchers;
   const double wall = t1 - t0;
   result.rate = (double) (d1 - d0) / wall;
   result.serverUser = 100.0 * (su1 - su0) / wall;
   result.serverSystem = 100.0 * (ss1 - ss0) / wall;
   result.publisher = 100.0 * (p1 - p0) / wall;
   result.readerMax = 100.0 * readerMax / wall;
   close(shared.wakeFd);
   close(publisher);
   for (int s : sockets) close(s);
   return result;
}

// A port no one listens on now (the system's choice), for the redis-server started next.
uint16_t FreePort()
{
   const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (s < 0) return 0;
   struct sockaddr_in addr;
   memset(&addr, 0, sizeof(addr));
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(0x7F000001);
   socklen_t size = sizeof(addr);
   uint16_t port = 0;
   if ((bind(s, (struct sockaddr *) &addr, sizeof(addr)) == 0) &&
      (getsockname(s, (struct sockaddr *) &addr, &size) == 0))
      port = ntohs(addr.sin_port);
   close(s);
   return port;
}

double Median(std::vector<double> v)
{
   std::sort(v.begin(), v.end());
   return v.empty() ? 0 : v[v.size() / 2];
}

// A redis-server on port, without persistence, pinned to cpu; stopped at destruction.
class Redis {
public:
   Redis(uint16_t port, int cpu) : _port(port)
   {
      _pid = fork();
      if (_pid == 0)
      {
         PinTo(0, cpu, cpu);
         const std::string p = std::to_string(port);
         execlp("redis-server", "redis-server", "--port", p.c_str(), "--save", "", "--appendonly", "no", "--bind",
            "127.0.0.1", "--loglevel", "warning", "--maxclients", "10000", (char *) nullptr);
         _exit(127);
      }
      const long long end = NowMillis() + kHangGuardMillis;
      while ((NowMillis() < end) && (waitpid(_pid, nullptr, WNOHANG) == 0))
      {
         const int s = ConnectTo(port);
         if (s >= 0)
         {
            close(s);
            _ready = true;
            break;
         }
         usleep(10000);
      }
   }
   // Whether it answered on its port (and is the one started here: it was still running).
   bool IsReady() const { return _ready; }
   ~Redis()
   {
      if (_pid > 0)
      {
         kill(_pid, SIGTERM);
         waitpid(_pid, nullptr, 0);
      }
   }
   pid_t Pid() const { return _pid; }

private:
   uint16_t _port;
   pid_t _pid;
   bool _ready = false;
};

// Deliveries per second of the server's own CPU time: what one core wholly its own would give,
// which holds when other work on a shared machine takes part of the server's CPU.
double PerCpuSecond(const RunResult & r)
{
   const double busy = (r.serverUser + r.serverSystem) / 100.0;
   return (busy > 0) ? r.rate / busy : 0.0;
}

void PrintRun(const char * name, int run, const RunResult & r)
{
   printf("  %-10s run %d: %10.0f deliveries/s (%10.0f per CPU-second)  server %3.0f%% user %3.0f%% system  "
          "reader max %3.0f%%  publisher %3.0f%%  (%llu in all)%s\n",
      name, run, r.rate, PerCpuSecond(r), r.serverUser, r.serverSystem, r.readerMax, r.publisher,
      (unsigned long long) r.allDeliveries, r.ok ? "" : "  FAILED");
   fflush(stdout);
}

}  // namespace

int main(int argc, char ** argv)
{
   norvex::CompleteSetupSystem css;
   Options o;
   for (int i = 1; i + 1 < argc; i += 2)
   {
      const std::string a = argv[i];
      const char * v = argv[i + 1];
      if (a == "--seconds") o.seconds = atoi(v);
      else if (a == "--repeat") o.repeat = atoi(v);
      else if (a == "--watchers") o.watchers = atoi(v);
      else if (a == "--batch") o.batch = atoi(v);
      else if (a == "--window") o.window = atoi(v);
      else if (a == "--readers") o.readers = atoi(v);
      else if (a == "--server-cpu") o.serverCpu = atoi(v);
      else if (a == "--redis-cpu") o.redisCpu = atoi(v);
      else if (a == "--generator-cpus")
      {
         o.generatorFirst = atoi(v);
         const char * dash = strchr(v, '-');
         o.generatorLast = (dash != nullptr) ? atoi(dash + 1) : o.generatorFirst;
      }
      else if (a == "--value-bytes") o.valueBytes = atoi(v);
      else if (a == "--peers") o.peers = v;
      else if (a == "--port") o.port = atoi(v);
      else if (a == "--nodeserver") o.nodeserver = v;
      else
      {
         fprintf(stderr, "unknown option %s\n", a.c_str());
         return 2;
      }
   }
   if ((o.window < o.batch) || (o.batch < 1) || (o.readers < 1) || (o.watchers < 1))
   {
      fprintf(stderr, "need 1 <= batch <= window, readers >= 1, watchers >= 1\n");
      return 2;
   }
   signal(SIGPIPE, SIG_IGN);
   EnsureDescriptorLimit(4096 + 2 * (rlim_t) o.watchers);
   PinTo(0, o.generatorFirst, o.generatorLast);

   if (o.port != 0)
   {
      const RunResult r = MeasureFanOut(o, (uint16_t) o.port, 0, o.peers != "redis");
      PrintRun(o.peers.c_str(), 1, r);
      return r.ok ? 0 : 1;
   }

   const bool ours = (o.peers != "redis"), theirs = (o.peers != "nodeserver");
   ServerProcess server;
   if (ours)
   {
      if (!o.nodeserver.empty()) server.SetProgram(o.nodeserver);
      if (!server.Start({"--generate", "10", "10", "--console-level", "errors", "--max-clients-per-address",
             std::to_string(o.watchers + 100)}))
         return 1;
      PinProcess(server.Pid(), o.serverCpu);
   }
   const uint16_t redisPort = FreePort();
   Redis * redis = theirs ? new Redis(redisPort, o.redisCpu) : nullptr;
   if ((redis != nullptr) && !redis->IsReady())
   {
      fprintf(stderr, "redis-server did not start on port %u\n", (unsigned) redisPort);
      delete redis;
      return 1;
   }
   printf("Fan-out to %d watchers: batches of %d changes, at most %d in flight, %d-byte value, %d reader "
          "threads; nodeserver on CPU %d, redis on CPU %d, the generator on CPUs %d-%d\n",
      o.watchers, o.batch, o.window, o.valueBytes, o.readers, o.serverCpu, o.redisCpu, o.generatorFirst,
      o.generatorLast);
   std::vector<double> a, b, ca, cb;
   bool allOk = true;
   for (int r = 0; r < o.repeat; r++)
   {
      if (ours)
      {
         const RunResult x = MeasureFanOut(o, server.Port(), server.Pid(), true);
         PrintRun("nodeserver", r + 1, x);
         allOk = allOk && x.ok;
         a.push_back(x.rate);
         ca.push_back(PerCpuSecond(x));
      }
      if (theirs)
      {
         const RunResult y = MeasureFanOut(o, redisPort, redis->Pid(), false);
         PrintRun("redis", r + 1, y);
         allOk = allOk && y.ok;
         b.push_back(y.rate);
         cb.push_back(PerCpuSecond(y));
      }
   }
   const double ma = Median(a), mb = Median(b);
   printf("Medians of %d runs of %d s: nodeserver %.0f deliveries/s, redis %.0f /s, ratio %.2f\n", o.repeat, o.seconds,
      ma, mb, (mb > 0) ? ma / mb : 0.0);
   const double mca = Median(ca), mcb = Median(cb);
   printf("Per CPU-second of each server: nodeserver %.0f, redis %.0f, ratio %.2f\n", mca, mcb,
      (mcb > 0) ? mca / mcb : 0.0);
   delete redis;
   if (ours) server.Stop(SIGTERM);
   return allOk ? 0 : 1;
}
