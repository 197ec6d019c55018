// Every socket here lives on 127.0.0.1, or on ::1 for the IPv6 connects.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "norvex/net/SocketHelpers.h"
#include "norvex/platform/MonotonicClock.h"
#include "tests/support/CaptureStdout.h"
#include "tests/support/FullListener.h"
#include "tests/support/Ipv6Loopback.h"
#include "tests/support/RefusedPort.h"

using namespace norvex;
using testsupport::FullListener;
using testsupport::RefusedPort;

namespace {

// Restores the loopback override whatever a test does with it.
class SocketHelpers : public ::testing::Test {
protected:
   // A failed ASSERT leaves the test body early, so the reset belongs here: it still runs then,
   // and the next test starts with no override, which is what 0 stands for.
   void TearDown() override { SetLocalHostIPOverride(0); }
};

bool IsOpenDescriptor(int fd)
{
   return fcntl(fd, F_GETFD) != -1;
}

// The lowest free descriptor: the one the next socket would get.
int NextDescriptor()
{
   // dup takes the lowest free number, and closing it at once frees that number again. Two equal
   // readings around a call therefore show a leak or its absence: if 7 was free before and a
   // socket stayed open on it, the second reading is higher. Descriptor 0 must be open for this to
   // work.
   const int fd = dup(0);
   close(fd);
   return fd;
}

bool IsNonBlocking(int fd)
{
   return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// Sends text on one socket and reads it back in full on the other.
std::string SendAndReceive(int from, int to, const std::string & text)
{
   // One thread does both halves, so the text must be short enough for the socket buffers to take
   // it before anything reads. A partial send counts as a failure.
   if (send(from, text.data(), text.size(), 0) != (ssize_t) text.size()) return "<send failed>";
   std::string got;
   char buf[64];
   // TCP keeps no message boundaries, so the text may arrive in pieces and is collected until its
   // length is reached. The receiving socket must be blocking; otherwise a recv that comes before
   // the data returns -1 and ends the loop with the failure text.
   while (got.size() < text.size())
   {
      const ssize_t n = recv(to, buf, sizeof(buf), 0);
      if (n <= 0) return "<recv failed>";
      got.append(buf, (size_t) n);
   }
   return got;
}

// A regular expression for the start of a log line. Only the shape of the date and time is
// matched, since their values change with each run.
const std::string kPreamble = "\\[I \\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\] ";

long long NowMillis()
{
   return (long long) (GetMonotonicMicros() / 1000);
}

}  // namespace

TEST_F(SocketHelpers, InetAtoNScansComponentsAfterEachDot)
{
   const struct {
      const char * text;
      uint32 address;
   } cases[] = {
      {"192.168.0.1", 0xC0A80001},
      {"10.1", 0x0A010000},
      {"1.2.3.4.5", 0x01020304},
      {"300.1.1.1", 0x2C010101},
      {"", 0},
      {"127.0.0.1", LOCALHOST_IP},
      {"abc.2", 0x00020000},
      {"1..3", 0x01000300},
      {"-1.0.0.0", 0xFF000000},
      {" 7.8", 0x07080000},
      {"255.255.255.255", 0xFFFFFFFF},
      {"1.2.3.", 0x01020300},
      // Beyond an int's range the component is still the number modulo 256 (10^20 - 1 -> 255).
      {"99999999999999999999.1", 0xFF010000},
   };
   for (const auto & c : cases) EXPECT_EQ(c.address, Inet_AtoN(c.text)) << "text '" << c.text << "'";
   EXPECT_EQ(0u, Inet_AtoN(nullptr));
}

TEST_F(SocketHelpers, InetNtoAPrintsTheFourBytesMostSignificantFirst)
{
   const struct {
      uint32 address;
      const char * text;
   } cases[] = {
      {0xC0A80001, "192.168.0.1"},
      {0, "0.0.0.0"},
      {0xFFFFFFFF, "255.255.255.255"},
      {LOCALHOST_IP, "127.0.0.1"},
      {0x0A000001, "10.0.0.1"},
   };
   for (const auto & c : cases)
   {
      EXPECT_STREQ(c.text, Inet_NtoA(c.address).Cstr());
      EXPECT_EQ(c.address, Inet_AtoN(c.text));
   }
}

TEST_F(SocketHelpers, GetHostByNameTakesDottedTextThenLooksUpNames)
{
   EXPECT_EQ(LOCALHOST_IP, GetHostByName("127.0.0.1"));
   EXPECT_EQ(0x0A000001u, GetHostByName("10.0.0.1"));
   EXPECT_EQ(LOCALHOST_IP, GetHostByName("localhost"));
   // These two are the dotted parser's "no address" values; the resolver reads them instead.
   EXPECT_EQ(0u, GetHostByName("0.0.0.0"));
   EXPECT_EQ(0xFFFFFFFFu, GetHostByName("255.255.255.255"));
   EXPECT_EQ(0u, GetHostByName(nullptr));
   // A label longer than 63 characters cannot be put into a query, so no resolver is asked.
   EXPECT_EQ(0u, GetHostByName(std::string(70, 'x').append(".invalid").c_str()));
}

TEST_F(SocketHelpers, LocalhostOverrideReplacesOnlyTheLoopbackAddress)
{
   EXPECT_EQ(0u, GetLocalHostIPOverride());
   SetLocalHostIPOverride(0x0A000001);
   EXPECT_EQ(0x0A000001u, GetLocalHostIPOverride());
   EXPECT_EQ(0x0A000001u, GetHostByName("127.0.0.1"));
   // The override also applies to an address that came from a name lookup, not just to dotted
   // text.
   EXPECT_EQ(0x0A000001u, GetHostByName("localhost"));
   EXPECT_EQ(0x0A000002u, GetHostByName("10.0.0.2"));
   SetLocalHostIPOverride(0);
   EXPECT_EQ(LOCALHOST_IP, GetHostByName("127.0.0.1"));
}

TEST_F(SocketHelpers, AcceptingSocketOnPortZeroReportsTheChosenPort)
{
   uint16 port = 0;
   const int listener = CreateAcceptingSocket(0, 5, &port, 0);
   ASSERT_GE(listener, 0);
   EXPECT_NE(0, port);

   const int client = Connect(LOCALHOST_IP, port, nullptr, nullptr, false);
   ASSERT_GE(client, 0);
   const int server = Accept(listener);
   ASSERT_GE(server, 0);
   EXPECT_EQ("ping", SendAndReceive(client, server, "ping"));

   EXPECT_EQ(LOCALHOST_IP, GetPeerIPAddress(server));
   SetLocalHostIPOverride(0x0A000001);
   EXPECT_EQ(0x0A000001u, GetPeerIPAddress(server));

   // The port is taken: a second listener on it fails and leaves no descriptor behind.
   const int before = NextDescriptor();
   EXPECT_EQ(-1, CreateAcceptingSocket(port, 5, nullptr, LOCALHOST_IP));
   EXPECT_EQ(before, NextDescriptor());

   CloseSocket(server);
   CloseSocket(client);
   CloseSocket(listener);
}

TEST_F(SocketHelpers, ConnectLogsEachOutcomeInEachMode)
{
   RefusedPort refused;
   ASSERT_NE(0, refused.Port());
   uint16 openPort = 0;
   const int listener = CreateAcceptingSocket(0, 5, &openPort, LOCALHOST_IP);
   ASSERT_GE(listener, 0);

   const std::string rp = std::to_string(refused.Port()), op = std::to_string(openPort);
   const struct {
      const char * host;  // through the host-name form; null: the address form without a log host
      uint16 port;
      const char * title;
      bool errorsOnly;
      bool connects;
      std::string expected;  // a regular expression for everything printed
   } cases[] = {
      {"127.0.0.1", refused.Port(), "tester", false, false,
         kPreamble + "tester: Connecting to \\[127\\.0\\.0\\.1:" + rp + "\\]: Connection failed!\n"},
      {"127.0.0.1", refused.Port(), "tester", true, false,
         kPreamble + "tester: connect\\(\\) to \\[127\\.0\\.0\\.1:" + rp + "\\] failed!\n"},
      {"127.0.0.1", refused.Port(), nullptr, false, false, ""},
      {"127.0.0.1", refused.Port(), nullptr, true, false, ""},
      {nullptr, refused.Port(), "t2", true, false,
         kPreamble + "t2: connect\\(\\) to \\[127\\.0\\.0\\.1:" + rp + "\\] failed!\n"},
      {"localhost", openPort, "tester", false, true,
         kPreamble + "tester: Connecting to \\[localhost:" + op + "\\]: Connected!\n"},
      {nullptr, openPort, "tester", false, true,
         kPreamble + "tester: Connecting to \\[127\\.0\\.0\\.1:" + op + "\\]: Connected!\n"},
      {"127.0.0.1", openPort, "tester", true, true, ""},
      {"127.0.0.1", openPort, nullptr, false, true, ""},
   };
   // The timed variant, given time enough, logs and ends exactly as the blocking one.
   for (bool timed : {false, true})
      for (const auto & c : cases)
      {
         SCOPED_TRACE(std::string(timed ? "timed " : "") + (c.host ? c.host : "(address)") +
            " title=" + (c.title ? c.title : "(null)") + " errorsOnly=" + (c.errorsOnly ? "true" : "false") +
            " port=" + std::to_string(c.port));
         const int before = NextDescriptor();
         int s = -2;
         bool timedOut = true;
         const uint64 limit = 60 * 1000000;
         const std::string out = testsupport::CapturedStdout([&] {
            if (timed)
               s = c.host ? ConnectWithTimeout(c.host, c.port, c.title, c.errorsOnly, limit, &timedOut)
                          : ConnectWithTimeout(LOCALHOST_IP, c.port, nullptr, c.title, c.errorsOnly, limit, &timedOut);
            else
               s = c.host ? Connect(c.host, c.port, c.title, c.errorsOnly)
                          : Connect(LOCALHOST_IP, c.port, nullptr, c.title, c.errorsOnly);
         });
         if (timed)
         {
            EXPECT_FALSE(timedOut);
         }
         EXPECT_TRUE(std::regex_match(out, std::regex(c.expected))) << "printed: '" << out << "'";
         if (c.connects)
         {
            ASSERT_GE(s, 0);
            EXPECT_FALSE(IsNonBlocking(s));
            EXPECT_EQ(LOCALHOST_IP, GetPeerIPAddress(s));
            const int accepted = Accept(listener);
            EXPECT_GE(accepted, 0);
            CloseSocket(accepted);
            CloseSocket(s);
         }
         else
         {
            EXPECT_EQ(-1, s);
            EXPECT_EQ(before, NextDescriptor()) << "the failed attempt left its socket open";
         }
      }
   CloseSocket(listener);
}

TEST_F(SocketHelpers, ConnectToAnUnresolvableHostFailsSilently)
{
   const std::string host = std::string(70, 'x') + ".invalid";
   int s = 0;
   // A title is given and errorsOnly is false, yet nothing may be printed: the "Connecting to"
   // line appears only once the host has an address.
   const std::string out = testsupport::CapturedStdout([&] { s = Connect(host.c_str(), 80, "tester", false); });
   EXPECT_EQ(-1, s);
   EXPECT_EQ("", out);
}

TEST_F(SocketHelpers, TimedConnectToAnUnresolvableHostFailsSilently)
{
   const std::string host = std::string(70, 'x') + ".invalid";
   int s = 0;
   bool timedOut = true;
   const std::string out = testsupport::CapturedStdout(
      [&] { s = ConnectWithTimeout(host.c_str(), 80, "tester", false, 1000000, &timedOut); });
   EXPECT_EQ(-1, s);
   EXPECT_FALSE(timedOut);
   EXPECT_EQ("", out);
}

TEST_F(SocketHelpers, TimedConnectGivesUpOnAListenerThatTakesNoMoreConnections)
{
   FullListener full;
   ASSERT_TRUE(full.IsFull());
   for (uint64 limit : {(uint64) 0, (uint64) 300000})
   {
      SCOPED_TRACE(limit);
      const int before = NextDescriptor();
      int s = -2;
      bool timedOut = false;
      const long long start = NowMillis();
      const std::string out = testsupport::CapturedStdout(
         [&] { s = ConnectWithTimeout(LOCALHOST_IP, full.Port(), nullptr, "tester", false, limit, &timedOut); });
      EXPECT_GE(NowMillis() - start, (long long) (limit / 1000)) << "gave up before its time";
      EXPECT_EQ(-1, s);
      EXPECT_TRUE(timedOut);
      EXPECT_TRUE(std::regex_match(out,
         std::regex(kPreamble + "tester: Connecting to \\[127\\.0\\.0\\.1:" + std::to_string(full.Port()) +
            "\\]: Connection failed!\n")))
         << "printed: '" << out << "'";
      EXPECT_EQ(before, NextDescriptor()) << "the abandoned attempt left its socket open";
   }
}

TEST_F(SocketHelpers, AsyncConnectCompletesToAListener)
{
   uint16 port = 0;
   const int listener = CreateAcceptingSocket(0, 5, &port, LOCALHOST_IP);
   ASSERT_GE(listener, 0);

   bool isReady = true;
   const int s = ConnectAsync(LOCALHOST_IP, port, isReady);
   ASSERT_GE(s, 0);
   EXPECT_TRUE(IsNonBlocking(s));
   if (isReady == false)
   {
      fd_set writeSet;
      FD_ZERO(&writeSet);
      FD_SET(s, &writeSet);
      ASSERT_EQ(1, select(s + 1, nullptr, &writeSet, nullptr, nullptr));
   }
   EXPECT_EQ(B_NO_ERROR, FinalizeAsyncConnect(s));
   const int accepted = Accept(listener);
   ASSERT_GE(accepted, 0);
   ASSERT_EQ(B_NO_ERROR, SetSocketBlockingEnabled(s, true));
   EXPECT_EQ("async", SendAndReceive(accepted, s, "async"));
   CloseSocket(accepted);
   CloseSocket(s);
   CloseSocket(listener);
}

TEST_F(SocketHelpers, AsyncConnectToARefusedPortFails)
{
   RefusedPort refused;
   ASSERT_NE(0, refused.Port());
   bool isReady = true;
   const int s = ConnectAsync(LOCALHOST_IP, refused.Port(), isReady);
   if (s < 0)
   {
      EXPECT_TRUE(isReady) << "outIsReady must stay untouched on failure";
      return;
   }
   // The refusal arrived after the call: the socket selects writable and cannot be finalized.
   EXPECT_FALSE(isReady);
   fd_set writeSet;
   FD_ZERO(&writeSet);
   FD_SET(s, &writeSet);
   ASSERT_EQ(1, select(s + 1, nullptr, &writeSet, nullptr, nullptr));
   EXPECT_EQ(B_ERROR, FinalizeAsyncConnect(s));
   CloseSocket(s);
}

TEST_F(SocketHelpers, ConnectedPairMovesBytesBothWaysInEitherMode)
{
   for (bool blocking : {true, false})
   {
      SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
      int a = -2, b = -2;
      ASSERT_EQ(B_NO_ERROR, CreateConnectedSocketPair(a, b, blocking));
      ASSERT_GE(a, 0);
      ASSERT_GE(b, 0);
      EXPECT_EQ(!blocking, IsNonBlocking(a));
      EXPECT_EQ(!blocking, IsNonBlocking(b));
      if (blocking == false)
      {
         char c;
         // Nothing has been sent yet, so a non-blocking recv must return at once with EAGAIN; a
         // blocking one would hang here.
         EXPECT_EQ(-1, recv(a, &c, 1, 0));
         EXPECT_EQ(EAGAIN, errno);
         ASSERT_EQ(B_NO_ERROR, SetSocketBlockingEnabled(a, true));
         ASSERT_EQ(B_NO_ERROR, SetSocketBlockingEnabled(b, true));
      }
      EXPECT_EQ("one way", SendAndReceive(a, b, "one way"));
      EXPECT_EQ("and back", SendAndReceive(b, a, "and back"));
      // The peer has an IP address, so the pair is a TCP connection over loopback and not a
      // Unix-domain pair.
      EXPECT_EQ(LOCALHOST_IP, GetPeerIPAddress(a));
      CloseSocket(a);
      CloseSocket(b);
   }
}

TEST_F(SocketHelpers, BlockingSwitchTogglesOnlyTheNonBlockingFlag)
{
   int fds[2];
   ASSERT_EQ(0, pipe(fds));
   // O_APPEND is a bystander: a switch that overwrote the flags instead of changing one bit would
   // lose it.
   ASSERT_EQ(0, fcntl(fds[1], F_SETFL, O_APPEND));
   // Read back rather than assumed to be O_APPEND, because F_GETFL also reports the access mode of
   // the pipe's write end.
   const int others = fcntl(fds[1], F_GETFL) & ~O_NONBLOCK;
   EXPECT_EQ(B_NO_ERROR, SetSocketBlockingEnabled(fds[1], false));
   EXPECT_EQ(others | O_NONBLOCK, fcntl(fds[1], F_GETFL));
   EXPECT_EQ(B_NO_ERROR, SetSocketBlockingEnabled(fds[1], true));
   EXPECT_EQ(others, fcntl(fds[1], F_GETFL));
   close(fds[0]);
   close(fds[1]);
   EXPECT_EQ(B_ERROR, SetSocketBlockingEnabled(fds[1], true));  // closed descriptor
}

TEST_F(SocketHelpers, NegativeOrUnconnectedSocketsGiveFailureValues)
{
   for (int bad : {-1, -5})
   {
      EXPECT_EQ(B_ERROR, SetSocketBlockingEnabled(bad, true));
      EXPECT_EQ(B_ERROR, SetSocketBlockingEnabled(bad, false));
      EXPECT_EQ(B_ERROR, FinalizeAsyncConnect(bad));
      EXPECT_EQ(-1, Accept(bad));
      EXPECT_EQ(0u, GetPeerIPAddress(bad));
      CloseSocket(bad);  // does nothing, and does not crash
   }
   // A valid descriptor without a peer: the failures below come from the missing connection, not
   // from a bad number.
   const int unconnected = socket(AF_INET, SOCK_STREAM, 0);
   ASSERT_GE(unconnected, 0);
   EXPECT_EQ(0u, GetPeerIPAddress(unconnected));
   EXPECT_EQ(B_ERROR, FinalizeAsyncConnect(unconnected));
   CloseSocket(unconnected);
   // The variable still holds the old number, so the kernel is asked whether CloseSocket really
   // released it.
   EXPECT_FALSE(IsOpenDescriptor(unconnected));
}

// Connects to the listener by host through ConnectToHost and the plain form: the host is
// logged as typed, and the peer is the IPv6 loopback.
void ExpectIpv6Connect(const testsupport::Ipv6LoopbackListener & listener, const std::string & host)
{
   SCOPED_TRACE(host);
   int s = -1;
   ConnectFailureInfo failure;
   const std::string out = testsupport::CapturedStdout(
      [&] { s = ConnectToHost(host.c_str(), listener.Port(), "tester", false, 60 * 1000000, &failure); });
   ASSERT_GE(s, 0) << failure.reason;
   EXPECT_FALSE(IsNonBlocking(s));
   EXPECT_TRUE(std::regex_match(out,
      std::regex(
         kPreamble + "tester: Connecting to \\[" + host + ":" + std::to_string(listener.Port()) + "\\]: Connected!\n")))
      << "printed: '" << out << "'";
   struct sockaddr_in6 peer;
   socklen_t len = sizeof(peer);
   ASSERT_EQ(0, getpeername(s, (struct sockaddr *) &peer, &len));
   EXPECT_EQ(AF_INET6, peer.sin6_family);
   EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&peer.sin6_addr));
   const int accepted = listener.Accept();
   EXPECT_GE(accepted, 0);
   EXPECT_EQ("over six", SendAndReceive(s, accepted, "over six"));
   CloseSocket(accepted);
   CloseSocket(s);

   s = Connect(host.c_str(), listener.Port(), nullptr, false);
   ASSERT_GE(s, 0);
   CloseSocket(s);
   CloseSocket(listener.Accept());
}

TEST_F(SocketHelpers, ConnectReachesAnIpv6ListenerByLiteral)
{
   testsupport::Ipv6LoopbackListener listener;
   if (listener.Port() == 0) GTEST_SKIP() << listener.WhyNot();
   for (const char * host : {"::1", "0:0:0:0:0:0:0:1"}) ExpectIpv6Connect(listener, host);
}

TEST_F(SocketHelpers, ConnectReachesAnIpv6ListenerByName)
{
   testsupport::Ipv6LoopbackListener listener;
   if (listener.Port() == 0) GTEST_SKIP() << listener.WhyNot();
   const std::string name = testsupport::NameOfIpv6Loopback();
   if (name.empty()) GTEST_SKIP() << "no host name resolves to ::1 alone on this machine";
   ExpectIpv6Connect(listener, name);
}

// Why an attempt failed, for each way it can: the resolver's text for a name, the system's
// error and its text for a refusal and a time-out. None of it is logged beyond the usual lines.
TEST_F(SocketHelpers, ConnectToHostSaysWhyItFailed)
{
   RefusedPort refused;
   ASSERT_NE(0, refused.Port());
   ConnectFailureInfo failure;
   failure.systemError = 1234;
   EXPECT_EQ(-1, ConnectToHost("127.0.0.1", refused.Port(), nullptr, false, NORVEX_TIME_NEVER, &failure));
   EXPECT_FALSE(failure.unresolved);
   EXPECT_FALSE(failure.timedOut);
   EXPECT_EQ(ECONNREFUSED, failure.systemError);
   EXPECT_STREQ(strerror(ECONNREFUSED), failure.reason);

   EXPECT_EQ(-1, ConnectToAddress(LOCALHOST_IP, refused.Port(), nullptr, nullptr, false, 60 * 1000000, &failure));
   EXPECT_EQ(ECONNREFUSED, failure.systemError);

   const std::string host = std::string(70, 'x') + ".invalid";
   const std::string out = testsupport::CapturedStdout(
      [&] { EXPECT_EQ(-1, ConnectToHost(host.c_str(), 80, "tester", false, 1000000, &failure)); });
   EXPECT_EQ("", out);
   EXPECT_TRUE(failure.unresolved);
   EXPECT_FALSE(failure.timedOut);
   EXPECT_EQ(0, failure.systemError);
   EXPECT_NE('\0', failure.reason[0]);
   EXPECT_EQ(-1, ConnectToHost(nullptr, 80, "tester", false, 1000000, &failure));
   EXPECT_TRUE(failure.unresolved);

   FullListener full;
   ASSERT_TRUE(full.IsFull());
   EXPECT_EQ(-1, ConnectToHost("127.0.0.1", full.Port(), nullptr, false, 100000, &failure));
   EXPECT_TRUE(failure.timedOut);
   EXPECT_EQ(ETIMEDOUT, failure.systemError);

   // A success clears what an earlier failure left.
   uint16 port = 0;
   const int listener = CreateAcceptingSocket(0, 5, &port, LOCALHOST_IP);
   ASSERT_GE(listener, 0);
   const int s = ConnectToHost("localhost", port, nullptr, false, 60 * 1000000, &failure);
   EXPECT_GE(s, 0);
   EXPECT_FALSE(failure.timedOut);
   EXPECT_EQ(0, failure.systemError);
   EXPECT_STREQ("", failure.reason);
   CloseSocket(s);
   CloseSocket(listener);
}
