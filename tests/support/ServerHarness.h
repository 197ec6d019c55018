// Helpers for running the real nodeserver and nodepeek as processes, and for talking to the
// server from the test itself through the framework's gateway (many clients at once, clients
// that stall, clients that send garbage). Loopback (127.0.0.1) only. No GoogleTest in here,
// so that the benchmarks can use it too (tests/support/RefusedWhileServed.h has the shared assertions).
//
// Every wait has a generous limit that only keeps a broken server from hanging the suite; no
// limit is a speed target.
#ifndef NORVEX_TESTS_SUPPORT_SERVERHARNESS_H
#define NORVEX_TESTS_SUPPORT_SERVERHARNESS_H

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "norvex/io/TCPSocketDataIO.h"
#include "norvex/iogateway/MessageIOGateway.h"
#include "norvex/message/Message.h"
#include "norvex/net/SocketHelpers.h"
#include "norvex/support/TypeCodes.h"
#include "programs/nodepeek/NodePeek.h"
#include "tests/support/RunProgram.h"

namespace e2e {

// The hang guard of every wait, in milliseconds.
static const int kHangGuardMillis = 120000;

inline long long NowMillis()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (long long) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Polls condition until it holds (true) or the hang guard runs out (false): for an event a test
// can only see by looking, such as a file a process writes.
template <class Condition> bool WaitUntil(Condition condition)
{
   const long long end = NowMillis() + kHangGuardMillis;
   while (!condition())
   {
      if (NowMillis() >= end) return false;
      usleep(2000);
   }
   return true;
}

inline std::string ReadWholeFile(const std::string & path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

inline bool FileExists(const std::string & path)
{
   return access(path.c_str(), F_OK) == 0;
}

// A fresh temporary directory, removed (with its files) at destruction.
class TempDir {
public:
   TempDir()
   {
      char tmpl[] = "/tmp/nodeserver-e2e-XXXXXX";
      const char * d = mkdtemp(tmpl);
      _path = (d != nullptr) ? d : "/tmp";
   }
   ~TempDir()
   {
      const std::string cmd = "rm -rf '" + _path + "'";
      if (system(cmd.c_str()) != 0)
      {}
   }
   std::string File(const std::string & name) const { return _path + "/" + name; }

private:
   std::string _path;
};

using testsupport::ProgramResult;

// Runs a program to its end, collecting standard output and standard error.
inline ProgramResult RunProgram(const std::vector<std::string> & args)
{
   testsupport::ProgramOptions options;
   options.captureStderr = true;
   options.hangGuardMillis = kHangGuardMillis;
   return testsupport::RunProgram(args, options);
}

// nodepeek against the server on 127.0.0.1.
inline ProgramResult RunNodePeek(uint16_t port, const char * name = nullptr)
{
   std::vector<std::string> args = {NODEPEEK_PATH, "127.0.0.1", std::to_string(port)};
   if (name != nullptr) args.push_back(name);
   return RunProgram(args);
}

// The listed paths of nodepeek's output: every line but the connection log line.
inline std::vector<std::string> ListedLines(const std::string & out)
{
   std::vector<std::string> lines;
   std::istringstream in(out);
   std::string line;
   while (std::getline(in, line))
   {
      if ((!line.empty()) && (line[0] == '[')) continue;
      lines.push_back(line);
   }
   return lines;
}

// A nodeserver process on a port the system chose, with its output in a file.
class ServerProcess {
public:
   // A server still running at destruction is killed.
   ServerProcess() {}

   // The program to start, NODESERVER_PATH unless set (a benchmark may run another build).
   void SetProgram(const std::string & path) { _programPath = path; }

   // Starts nodeserver --port 0 --port-file F plus the extra arguments and waits for F.
   // With forMemoryMeasurement, a sanitizer build's allocator is told to reuse freed memory
   // at once (no quarantine), so that resident memory reflects what the server holds.
   // With --pid-file, the server writes that file just after the port file: waits until it
   // names the server, so that a test may read it (or kill the server) once Start returns.
   bool WaitForPidFile(const std::vector<std::string> & args)
   {
      for (size_t i = 0; i + 1 < args.size(); i++)
      {
         if (args[i] != "--pid-file") continue;
         const std::string want = std::to_string(_program.Pid()) + "\n";
         return WaitUntil([&] { return (ReadWholeFile(args[i + 1]) == want) || !_program.Running(); }) &&
            _program.Running();
      }
      return true;
   }

   bool Start(const std::vector<std::string> & extraArgs, bool forMemoryMeasurement = false)
   {
      _portFile = _dir.File("port");
      _outputFile = _dir.File("output.log");
      std::vector<std::string> args = {_programPath, "--port", "0", "--port-file", _portFile};
      args.insert(args.end(), extraArgs.begin(), extraArgs.end());
      testsupport::ProgramOptions options;
      options.outputFile = _outputFile.c_str();
      options.captureStderr = true;
      options.hangGuardMillis = kHangGuardMillis;
      if (forMemoryMeasurement)
      {
         const char * asan = getenv("ASAN_OPTIONS");
         options.environment.push_back(
            {"ASAN_OPTIONS", std::string((asan != nullptr) ? asan : "") + ":quarantine_size_mb=0"});
      }
      if (!_program.Start(args, options)) return false;
      const long long end = NowMillis() + kHangGuardMillis;
      while (NowMillis() < end)
      {
         if (FileExists(_portFile))
         {
            _port = (uint16_t) atoi(ReadWholeFile(_portFile).c_str());
            return (_port != 0) && WaitForPidFile(extraArgs);
         }
         if (!_program.Running())
         {
            _program.Wait();
            return false;
         }
         usleep(2000);
      }
      return false;
   }

   // Sends the signal and returns the exit status (-1: killed by a signal or hung).
   int Stop(int signalNumber = SIGTERM, int * optSignal = nullptr)
   {
      if (_program.Pid() <= 0) return -1;
      kill(_program.Pid(), signalNumber);
      return _program.Wait(optSignal);
   }

   // Waits for the process to end by itself; the exit status as Stop returns it.
   int Wait(int * optSignal = nullptr) { return _program.Wait(optSignal); }

   // Whether the process is still running.
   bool IsAlive() const { return _program.Running(); }

   // Resident memory in kilobytes, from /proc.
   long ResidentKilobytes() const
   {
      std::istringstream in(ReadWholeFile("/proc/" + std::to_string(_program.Pid()) + "/status"));
      std::string line;
      while (std::getline(in, line))
      {
         if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
      }
      return -1;
   }

   uint16_t Port() const { return _port; }
   pid_t Pid() const { return _program.Pid(); }
   std::string Output() const { return ReadWholeFile(_outputFile); }
   const std::string & PortFile() const { return _portFile; }
   const TempDir & Dir() const { return _dir; }

private:
   TempDir _dir;
   std::string _programPath = NODESERVER_PATH;
   std::string _portFile;
   std::string _outputFile;
   testsupport::Program _program;  // after _dir: the server ends before its directory goes
   uint16_t _port = 0;
};

// The state letter of process pid in /proc ('R', 'S', 'T' when stopped, 'Z'), or 0 when it is gone.
inline char ProcessState(pid_t pid)
{
   const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
   const size_t end = stat.rfind(')');  // the command name in parentheses may hold anything
   return ((end != std::string::npos) && (end + 2 < stat.size())) ? stat[end + 2] : 0;
}

// Sends the signals to pid so that they arrive together whatever the scheduler does: pid is
// stopped (SIGSTOP, seen stopped in /proc) while they are sent, so all of them are pending
// when SIGCONT lets it run on. False (and nothing but SIGSTOP sent) when it does not stop.
inline bool SendSignalsTogether(pid_t pid, const std::vector<int> & signals)
{
   if (kill(pid, SIGSTOP) != 0) return false;
   if (!WaitUntil([&] {
          const char state = ProcessState(pid);
          return (state == 'T') || (state == 'Z') || (state == 0);
       }) ||
      (ProcessState(pid) != 'T'))
   {
      return false;
   }
   for (int sig : signals) kill(pid, sig);
   return kill(pid, SIGCONT) == 0;
}

// The name of a signal that stops nodeserver (SIGINT, SIGHUP or SIGTERM), as its log says it.
inline const char * StopSignalName(int signalNumber)
{
   return (signalNumber == SIGINT) ? "SIGINT" : ((signalNumber == SIGHUP) ? "SIGHUP" : "SIGTERM");
}

// Raises this process's limit of open descriptors to at least n, if the hard limit allows.
inline void EnsureDescriptorLimit(rlim_t n)
{
   struct rlimit rl;
   if ((getrlimit(RLIMIT_NOFILE, &rl) == 0) && (rl.rlim_cur < n))
   {
      rl.rlim_cur = (rl.rlim_max < n) ? rl.rlim_max : n;
      setrlimit(RLIMIT_NOFILE, &rl);
   }
}

// The node names a query result carries (its message fields), in order, appended to names.
inline void AppendResultNames(const norvex::Message & result, std::vector<std::string> & names)
{
   norvex::MessageFieldNameIterator it = result.GetFieldNameIterator(norvex::TYPE_MESSAGE);
   const char * name;
   while ((name = it.GetNextFieldName()) != nullptr) names.push_back(name);
}

// A client of the server run from the test: a non-blocking socket with a gateway.
class TestClient {
public:
   // Connects to 127.0.0.1:port; receiveBuffer, when not 0, is set on the socket first. With
   // sourceAddress (another loopback address such as 127.0.0.2, in host byte order) the
   // connection comes from there, so the server sees another peer address.
   bool Connect(uint16_t port, int receiveBuffer = 0, uint32_t sourceAddress = 0)
   {
      // Not inherited by the programs the test runs (nodepeek waits with select, which cannot
      // watch a descriptor numbered above 1023).
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0) return false;
      if (receiveBuffer > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
      struct sockaddr_in addr;
      memset(&addr, 0, sizeof(addr));
      addr.sin_family = AF_INET;
      if (sourceAddress != 0)
      {
         addr.sin_addr.s_addr = htonl(sourceAddress);
         if (bind(s, (struct sockaddr *) &addr, sizeof(addr)) != 0)
         {
            close(s);
            return false;
         }
      }
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(0x7F000001);
      return ConnectAndAdopt(s, (struct sockaddr *) &addr, sizeof(addr));
   }

   // Connects to [::1]:port (false, and ConnectError set, where that fails).
   bool ConnectIpv6Loopback(uint16_t port)
   {
      const int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0) return false;
      struct sockaddr_in6 addr;
      memset(&addr, 0, sizeof(addr));
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(port);
      addr.sin6_addr = in6addr_loopback;
      return ConnectAndAdopt(s, (struct sockaddr *) &addr, sizeof(addr));
   }

   // Connects s to addr and gives it to the gateway; on failure s is closed and ConnectError set.
   bool ConnectAndAdopt(int s, const struct sockaddr * addr, socklen_t length)
   {
      if (connect(s, addr, length) != 0)
      {
         _connectError = errno;
         close(s);
         return false;
      }
      _socket = s;
      _gateway.SetDataIO(norvex::Ref<norvex::DataIO>(new norvex::TCPSocketDataIO(s, false)));
      return true;
   }

   void Send(const norvex::Ref<norvex::Message> & m) { _gateway.AddOutgoingMessage(m); }

   // A query that cannot be built (out of memory) is not sent; its sync request still is.
   void SendQuery(const std::string & pattern)
   {
      norvex::Ref<norvex::Message> q = norvex::GetMessageFromPool(norvex::QUERY_WHAT);
      if ((q) && (q->AddString(norvex::QUERY_PATTERN_FIELD, pattern.c_str()) == norvex::B_NO_ERROR)) Send(q);
      Send(norvex::GetMessageFromPool(norvex::SYNC_REQUEST_WHAT));
   }

   // Raw bytes, written as they are (blocking until written or failed).
   bool SendRaw(const std::string & bytes)
   {
      size_t done = 0;
      while (done < bytes.size())
      {
         const ssize_t n = send(_socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
         if (n > 0) done += (size_t) n;
         else if ((n < 0) && ((errno == EAGAIN) || (errno == EWOULDBLOCK))) WaitFor(POLLOUT, 1000);
         else return false;
      }
      return true;
   }

   // Moves bytes once in both directions and takes in what arrived. False once the
   // connection has failed or closed.
   bool Pump()
   {
      if (_failed) return false;
      if (_gateway.HasBytesToOutput() && (_gateway.DoOutput() < 0)) _failed = true;
      const int32_t got = _gateway.DoInput();
      norvex::Ref<norvex::Message> m;
      while (_gateway.GetNextIncomingMessage(m) == norvex::B_NO_ERROR)
      {
         if (_keepMessages) _received.push_back(m);
         if (m()->what == norvex::QUERY_RESULT_WHAT)
         {
            _results++;
            AppendResultNames(*m(), _names);
         }
         else if (m()->what == norvex::SYNC_REPLY_WHAT) _syncReplies++;
      }
      if (got < 0) _failed = true;
      return !_failed;
   }

   // Pumps until n sync replies have come, the connection ends, or the hang guard runs out.
   bool WaitForSyncReplies(uint32_t n)
   {
      const long long end = NowMillis() + kHangGuardMillis;
      while ((_syncReplies < n) && (NowMillis() < end))
      {
         if (!Pump()) return _syncReplies >= n;
         if (_syncReplies < n) WaitFor(POLLIN | (_gateway.HasBytesToOutput() ? POLLOUT : 0), 100);
      }
      return _syncReplies >= n;
   }

   // Pumps until the connection has failed or closed, or the hang guard runs out: everything
   // the server sent before its end is taken in.
   void PumpUntilClosed()
   {
      const long long end = NowMillis() + kHangGuardMillis;
      while (Pump() && (NowMillis() < end)) WaitFor(POLLIN, 100);
   }

   // Flushes what is queued (blocking up to the hang guard).
   bool Flush()
   {
      const long long end = NowMillis() + kHangGuardMillis;
      while (_gateway.HasBytesToOutput() && (NowMillis() < end))
      {
         if (_gateway.DoOutput() < 0) return false;
         if (_gateway.HasBytesToOutput()) WaitFor(POLLOUT, 100);
      }
      return !_gateway.HasBytesToOutput();
   }

   // Whether the server has closed the connection (reading finds its end), waiting for it
   // up to the hang guard. Any bytes before the end are read and discarded.
   bool WaitForServerClose()
   {
      const long long end = NowMillis() + kHangGuardMillis;
      while (NowMillis() < end)
      {
         WaitFor(POLLIN, 100);
         char buf[4096];
         const ssize_t n = recv(_socket, buf, sizeof(buf), 0);
         if (n == 0) return true;
         if ((n < 0) && (errno != EAGAIN) && (errno != EWOULDBLOCK)) return true;  // reset
      }
      return false;
   }

   // Closes the connection at once (the stream shuts the socket down).
   void Close() { _gateway.SetDataIO(norvex::Ref<norvex::DataIO>()); }

   int Socket() const { return _socket; }

   // errno of the last connect that failed (ECONNRESET: the server reset the connection
   // before connect returned, as it does to a client past its limits), or 0.
   int ConnectError() const { return _connectError; }
   bool HasBytesToOutput() const { return _gateway.HasBytesToOutput(); }
   const std::vector<std::string> & Names() const { return _names; }
   // From now on every message received is kept, in order, for Received().
   void KeepReceivedMessages() { _keepMessages = true; }
   const std::vector<norvex::Ref<norvex::Message>> & Received() const { return _received; }
   void ClearReceived() { _received.clear(); }
   uint32_t Results() const { return _results; }
   uint32_t SyncReplies() const { return _syncReplies; }

private:
   void WaitFor(short events, int millis)
   {
      struct pollfd p = {_socket, events, 0};
      poll(&p, 1, millis);
   }

   norvex::MessageIOGateway _gateway;
   int _socket = -1;
   int _connectError = 0;
   bool _failed = false;
   std::vector<std::string> _names;
   std::vector<norvex::Ref<norvex::Message>> _received;
   bool _keepMessages = false;
   uint32_t _results = 0;
   uint32_t _syncReplies = 0;
};

// The names the sample tree (examples/nodes.txt) answers to "/*/*", in order.
inline std::vector<std::string> SampleLeafPaths()
{
   return {"/db-primary/postgres", "/db-primary/disk-usage", "/db-primary/replication-lag", "/db-replica/postgres",
      "/db-replica/replication-lag", "/web-01/http-server", "/web-01/cpu-load", "/web-01/memory", "/web-02/http-server",
      "/web-02/cpu-load", "/web-02/memory", "/cache-01/hit-rate", "/cache-01/memory", "/queue-01/broker",
      "/queue-01/backlog"};
}

// The leaf paths of a tree made by --generate hosts nodes, in the order it answers "/*/*".
inline std::vector<std::string> GeneratedPaths(int hosts, int nodes)
{
   std::vector<std::string> paths;
   for (int h = 0; h < hosts; h++)
      for (int n = 0; n < nodes; n++) paths.push_back("/host" + std::to_string(h) + "/node" + std::to_string(n));
   return paths;
}

// The same paths as nodepeek prints them.
inline std::vector<std::string> AsListed(const std::vector<std::string> & paths)
{
   std::vector<std::string> out;
   for (std::string p : paths)
   {
      for (char & c : p)
      {
         if (c == '/') c = ' ';
      }
      out.push_back(p);
   }
   return out;
}

}  // namespace e2e

#endif
