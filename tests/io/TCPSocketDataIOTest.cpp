// Every socket here is one end of a loopback pair.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "norvex/io/TCPSocketDataIO.h"
#include "norvex/net/SocketHelpers.h"

using namespace norvex;

namespace {

// F_GETFD fails on a number that is not open. It says nothing about which file is behind it, so a
// number closed and handed out again counts as open.
bool IsOpenDescriptor(int fd)
{
   return fcntl(fd, F_GETFD) != -1;
}

// Gives 0 while Nagle's algorithm is on, nonzero while it is off, and -1 when the option cannot be
// read, as on a closed descriptor.
int NoDelayOption(int fd)
{
   int value = -1;
   socklen_t len = sizeof(value);
   return (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len) == 0) ? value : -1;
}

// Runs f with standard error captured and returns what it wrote.
template <class F> std::string CapturedStderr(F f)
{
   // Text already buffered must reach the real standard error before the descriptor is redirected,
   // or it would turn up in the capture.
   fflush(stderr);
   char path[] = "/tmp/norvex-stderr-XXXXXX";
   const int captureFd = mkstemp(path);
   if (captureFd < 0) return "<no capture>";
   // The name goes at once; the file itself lives until captureFd is closed, so nothing is left in
   // /tmp.
   unlink(path);
   const int saved = dup(STDERR_FILENO);
   dup2(captureFd, STDERR_FILENO);
   f();
   // Flushed while descriptor 2 still points at the file; after the next dup2 the rest would go to
   // the real standard error.
   fflush(stderr);
   dup2(saved, STDERR_FILENO);
   close(saved);
   std::string ret;
   // The duplicated descriptors share one file offset, which f's output has moved to the end, so
   // reading needs a rewind.
   lseek(captureFd, 0, SEEK_SET);
   char buf[512];
   ssize_t n;
   while ((n = read(captureFd, buf, sizeof(buf))) > 0) ret.append(buf, (size_t) n);
   close(captureFd);
   return ret;
}

// A stream over one end of a connected pair; the test drives the other end directly.
class TCPSocketDataIOTest : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_EQ(B_NO_ERROR, CreateConnectedSocketPair(_ours, _peer, true)); }
   void TearDown() override
   {
      CloseSocket(_peer);
      // Once a stream has taken the socket, closing it here too could hit a number already reused
      // for another file.
      if (_oursOwnedByTest) CloseSocket(_ours);
   }

   void PeerSends(const std::string & text)
   {
      ASSERT_EQ((ssize_t) text.size(), send(_peer, text.data(), text.size(), 0));
   }

   // Collects until count bytes have come, since a stream socket may deliver them in pieces. It
   // stops early at end of stream or on an error, so a short or empty result means the peer got no
   // more.
   std::string PeerReceives(size_t count)
   {
      std::string got;
      char buf[256];
      while (got.size() < count)
      {
         const ssize_t n = recv(_peer, buf, sizeof(buf), 0);
         if (n <= 0) break;
         got.append(buf, (size_t) n);
      }
      return got;
   }

   void ClosePeer()
   {
      CloseSocket(_peer);
      // Keeps TearDown from passing the old number to CloseSocket a second time.
      _peer = -1;
   }

   // Keeps its value after a stream takes the socket, so that a test can still inspect the
   // descriptor by number.
   int _ours = -1;
   int _peer = -1;
   bool _oursOwnedByTest = true;  // until a stream takes it
};

}  // namespace

TEST_F(TCPSocketDataIOTest, MovesBytesBothWays)
{
   // Set before the stream exists, because the stream closes the socket when it is destroyed at
   // the end of the test body, ahead of TearDown.
   _oursOwnedByTest = false;
   TCPSocketDataIO io(_ours, true);
   EXPECT_TRUE(io.IsBlockingIOEnabled());
   EXPECT_EQ(_ours, io.GetSelectSocket());

   EXPECT_EQ(5, io.Write("hello", 5));
   EXPECT_EQ("hello", PeerReceives(5));

   PeerSends("world!");
   char buf[16];
   std::string got;
   while (got.size() < 6)
   {
      const int32 n = io.Read(buf, sizeof(buf));
      ASSERT_GT(n, 0);
      got.append(buf, (size_t) n);
   }
   EXPECT_EQ("world!", got);
}

TEST_F(TCPSocketDataIOTest, NonBlockingReadGivesZeroUntilDataThenMinusOneAfterPeerCloses)
{
   _oursOwnedByTest = false;
   TCPSocketDataIO io(_ours, false);
   EXPECT_FALSE(io.IsBlockingIOEnabled());
   // Asks the descriptor itself, not the stream's own record of its mode.
   EXPECT_NE(0, fcntl(_ours, F_GETFL) & O_NONBLOCK);

   char buf[8];
   EXPECT_EQ(0, io.Read(buf, sizeof(buf)));

   PeerSends("x");
   // Zero means nothing has arrived yet, so the loop below polls until the byte comes or the read
   // fails.
   int32 n = 0;
   while ((n = io.Read(buf, sizeof(buf))) == 0) usleep(1000);
   EXPECT_EQ(1, n);
   EXPECT_EQ('x', buf[0]);

   ClosePeer();
   while ((n = io.Read(buf, sizeof(buf))) == 0) usleep(1000);
   EXPECT_EQ(-1, n);
}

TEST_F(TCPSocketDataIOTest, BlockingReadGivesMinusOneAfterPeerCloses)
{
   _oursOwnedByTest = false;
   TCPSocketDataIO io(_ours, true);
   ClosePeer();
   char buf[8];
   EXPECT_EQ(-1, io.Read(buf, sizeof(buf)));
}

TEST_F(TCPSocketDataIOTest, WriteToAClosedPeerEventuallyFails)
{
   _oursOwnedByTest = false;
   TCPSocketDataIO io(_ours, true);
   ClosePeer();
   // The first writes may still be accepted by the stack; the peer's reset then fails the rest
   // (and the ignored broken-pipe signal keeps the process alive).
   int32 n = 0;
   // Up to 100 tries about a millisecond apart give the reset time to arrive; the first negative
   // result ends the loop.
   for (int i = 0; (i < 100) && (n >= 0); i++)
   {
      n = io.Write("data", 4);
      if (n >= 0) usleep(1000);
   }
   EXPECT_EQ(-1, n);
}

TEST_F(TCPSocketDataIOTest, ModeSwitchFollowsTheSocket)
{
   _oursOwnedByTest = false;
   TCPSocketDataIO io(_ours, true);
   EXPECT_EQ(B_NO_ERROR, io.SetBlockingIOEnabled(false));
   EXPECT_FALSE(io.IsBlockingIOEnabled());
   char buf[4];
   // The peer has sent nothing, so a socket left in blocking mode would hang here instead of
   // giving 0.
   EXPECT_EQ(0, io.Read(buf, sizeof(buf)));
   EXPECT_EQ(B_NO_ERROR, io.SetBlockingIOEnabled(true));
   EXPECT_TRUE(io.IsBlockingIOEnabled());
   EXPECT_EQ(0, fcntl(_ours, F_GETFL) & O_NONBLOCK);
}

TEST_F(TCPSocketDataIOTest, ResultMappingDependsOnModeAndWouldBlock)
{
   _oursOwnedByTest = false;
   TCPSocketDataIO io(_ours, true);
   // A positive count passes through even beside a stale EWOULDBLOCK, and 0 means a closed peer in
   // both modes. Only -1 with EWOULDBLOCK or EAGAIN on a non-blocking stream becomes 0, "try
   // later"; EINTR there is still a failure.
   const struct {
      bool blocking;
      int platformResult;
      int error;
      int32 expected;
   } cases[] = {
      {true, 7, 0, 7},
      {true, 0, 0, -1},
      {true, -1, EWOULDBLOCK, -1},
      {true, -1, ECONNRESET, -1},
      {false, 7, EWOULDBLOCK, 7},
      {false, 0, EWOULDBLOCK, -1},
      {false, -1, EWOULDBLOCK, 0},
      {false, -1, EAGAIN, 0},
      {false, -1, ECONNRESET, -1},
      {false, -1, EINTR, -1},
   };
   for (const auto & c : cases)
   {
      ASSERT_EQ(B_NO_ERROR, io.SetBlockingIOEnabled(c.blocking));
      // Set after the mode switch, whose own system calls may change errno before the mapping
      // reads it.
      errno = c.error;
      EXPECT_EQ(c.expected, io.CalculateReturnValue(c.platformResult))
         << (c.blocking ? "blocking" : "non-blocking") << " result " << c.platformResult << " errno " << c.error;
   }
}

TEST_F(TCPSocketDataIOTest, FixedAnswers)
{
   _oursOwnedByTest = false;
   TCPSocketDataIO io(_ours, true);
   EXPECT_EQ(1200000000ull, io.GetOutputStallLimit());
   // An arbitrary mark: the refused call must leave the caller's variable untouched.
   uint64 stamp = 42;
   EXPECT_EQ(B_ERROR, io.GetReadByteTimeStamp(0, stamp));
   EXPECT_EQ(42u, stamp);
   EXPECT_EQ(B_ERROR, io.Seek(0, SEEK_SET));
   char buf[1];
   // Zero bytes would come back as the platform's 0, a closed peer; answered at once, even on
   // a blocking socket with nothing to read.
   EXPECT_EQ(-1, io.Read(buf, 0));
   EXPECT_EQ(-1, io.Write(buf, 0));
}

TEST_F(TCPSocketDataIOTest, FlushOutputLeavesNaglesAlgorithmOn)
{
   _oursOwnedByTest = false;
   TCPSocketDataIO io(_ours, true);
   EXPECT_EQ(B_NO_ERROR, io.SetNaglesAlgorithmEnabled(false));
   EXPECT_NE(0, NoDelayOption(_ours));
   EXPECT_EQ(B_NO_ERROR, io.SetNaglesAlgorithmEnabled(true));
   EXPECT_EQ(0, NoDelayOption(_ours));

   EXPECT_EQ(1, io.Write("z", 1));
   io.FlushOutput();
   // The flush may change the option on its way, but must leave it at 0, with Nagle's algorithm on
   // again.
   EXPECT_EQ(0, NoDelayOption(_ours));
   EXPECT_EQ("z", PeerReceives(1));
}

TEST_F(TCPSocketDataIOTest, ShutdownClosesOnceAndTheStreamStaysClosed)
{
   _oursOwnedByTest = false;
   TCPSocketDataIO io(_ours, true);
   io.Shutdown();
   EXPECT_EQ(-1, io.GetSelectSocket());
   EXPECT_FALSE(IsOpenDescriptor(_ours));
   EXPECT_EQ("", PeerReceives(1));  // the peer sees the end of the stream

   // The number may be handed out again; a second Shutdown must not close the new owner's file.
   const int reused = dup(_peer);
   // dup gives the lowest free number, normally the one the first Shutdown released, so a repeated
   // close would hit this descriptor.
   io.Shutdown();
   EXPECT_TRUE(IsOpenDescriptor(reused));
   close(reused);

   char buf[4];
   EXPECT_EQ(-1, io.Read(buf, sizeof(buf)));
   EXPECT_EQ(-1, io.Write("a", 1));
   EXPECT_EQ(B_ERROR, io.SetNaglesAlgorithmEnabled(true));
   EXPECT_EQ(B_ERROR, io.SetBlockingIOEnabled(false));
}

TEST_F(TCPSocketDataIOTest, LastReferenceClosesTheSocket)
{
   _oursOwnedByTest = false;
   {
      // Two references share one stream; the socket is closed when the second of them goes at the
      // end of this block.
      Ref<DataIO> ref(new (std::nothrow) TCPSocketDataIO(_ours, false));
      ASSERT_TRUE(ref() != nullptr);
      Ref<DataIO> copy(ref);
      EXPECT_EQ(_ours, copy()->GetSelectSocket());
   }
   EXPECT_FALSE(IsOpenDescriptor(_ours));
}

TEST(TCPSocketDataIO, NegativeSocketIsAClosedStream)
{
   TCPSocketDataIO io(-1, true);
   char buf[4];
   EXPECT_EQ(-1, io.Read(buf, sizeof(buf)));
   EXPECT_EQ(-1, io.Write("a", 1));
   EXPECT_EQ(B_ERROR, io.SetBlockingIOEnabled(true));
   EXPECT_EQ(B_ERROR, io.SetNaglesAlgorithmEnabled(false));
   EXPECT_LT(io.GetSelectSocket(), 0);
   // A setsockopt on a negative descriptor would fail and print a line, so the empty capture shows
   // that a flush of a closed stream prints no such complaint.
   const std::string err = CapturedStderr([&] { io.FlushOutput(); });
   EXPECT_EQ("", err);
   io.Shutdown();
   EXPECT_LT(io.GetSelectSocket(), 0);
}

TEST(TCPSocketDataIO, RefusedNoDelayPrintsThePerrorLineOnStandardError)
{
   // A pipe is no socket: the no-delay option is refused with ENOTSOCK.
   int fds[2];
   ASSERT_EQ(0, pipe(fds));
   close(fds[1]);
   TCPSocketDataIO io(fds[0], true);
   // Built with strerror, so the expected text follows the platform's own wording.
   const std::string line =
      std::string("TCPSocketDataIO:SetNaglesAlgorithmEnabled(): setsockopt() failed!: ") + strerror(ENOTSOCK) + "\n";
   status_t ret = B_NO_ERROR;
   // The status leaves through the captured reference, since CapturedStderr returns just the text.
   EXPECT_EQ(line, CapturedStderr([&] { ret = io.SetNaglesAlgorithmEnabled(false); }));
   EXPECT_EQ(B_ERROR, ret);
   // The flush sets the option twice, and each refusal prints its own line.
   EXPECT_EQ(line + line, CapturedStderr([&] { io.FlushOutput(); }));
   io.Shutdown();
   EXPECT_FALSE(IsOpenDescriptor(fds[0]));
}

TEST(DataIO, DefaultsAreNoStallLimitAndNoTimeStamps)
{
   // Leaves GetOutputStallLimit and GetReadByteTimeStamp alone, so the calls below reach DataIO's
   // own versions. The limit expected is the largest uint64, which stands for no limit.
   class NullIO : public DataIO {
   public:
      int32 Read(void *, uint32) override { return -1; }
      int32 Write(const void *, uint32) override { return -1; }
      status_t Seek(int64, int) override { return B_ERROR; }
      void FlushOutput() override {}
      void Shutdown() override {}
      int GetSelectSocket() const override { return -1; }
   } io;
   EXPECT_EQ(0xFFFFFFFFFFFFFFFFull, io.GetOutputStallLimit());
   uint64 stamp = 0;
   EXPECT_EQ(B_ERROR, io.GetReadByteTimeStamp(0, stamp));
}
