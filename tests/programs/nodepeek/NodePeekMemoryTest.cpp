// What a hostile server can make nodepeek hold: one large result frame of many empty items
// (empty byte buffers, empty nested messages, or many fields each holding one empty message)
// costs a few bytes each on the wire, and nodepeek must not hold many times the bytes sent per
// item. The real binary lists each frame completely; its peak resident memory, as the kernel
// reports it for the child, stays within a small multiple of the frame. A memory bound, no time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "programs/nodepeek/NodePeek.h"
#include "tests/support/FloodingPeer.h"
#include "tests/support/HostilePeer.h"
#include "tests/support/LogText.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Sanitizers.h"

using namespace norvex;
using hostile::Entry;
using hostile::MessageBody;
using hostile::Word;

namespace {

// The size each case's frame is built to (about).
const size_t kFrameBytes = 24u << 20;

// An empty nested message as an item of a message field: its byte count, then its bytes.
std::string EmptyMessageItem()
{
   return Word(12) + Word(0x504D3030) + Word(0) + Word(0);
}

struct Case {
   const char * name;
   // The entries of the result's body, built only once nodepeek runs (a fork of a test that
   // holds them would count them as nodepeek's).
   std::function<std::string()> entries;
   size_t listedLines;
};

std::string RawOfEmptyBuffers()
{
   const uint32_t count = (uint32_t) (kFrameBytes / 4);
   std::string block = Word(count);
   block.reserve(4 + (size_t) count * 4);
   for (uint32_t i = 0; i < count; i++) block += Word(0);
   return Entry("/junk", TYPE_RAW, block) + Entry("/a/b", TYPE_MESSAGE, EmptyMessageItem());
}

std::string FieldOfEmptyMessages()
{
   const std::string item = EmptyMessageItem();
   std::string block;
   block.reserve(kFrameBytes + item.size());
   while (block.size() < kFrameBytes) block += item;
   return Entry("/a/b", TYPE_MESSAGE, block);
}

std::string FieldsOfOneEmptyMessage()
{
   const std::string item = EmptyMessageItem();
   std::string entries;
   entries.reserve(kFrameBytes + 64);
   for (uint32_t i = 0; entries.size() < kFrameBytes; i++)
      entries += Entry("/n/" + std::to_string(i), TYPE_MESSAGE, item);
   return entries;
}

// Message fields without items, each of its own four-letter name: the smallest entries (17
// bytes) of distinct names that nodepeek lists.
std::string FieldsOfShortDistinctNames()
{
   static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
   const uint32_t n = sizeof(letters) - 1;
   std::string entries;
   entries.reserve(kFrameBytes + 64);
   for (uint32_t i = 0; entries.size() < kFrameBytes; i++)
   {
      const char name[4] = {
         letters[i % n], letters[(i / n) % n], letters[(i / (n * n)) % n], letters[(i / (n * n * n)) % n]};
      entries += Entry(std::string(name, 4), TYPE_MESSAGE, "");
   }
   return entries;
}

// Int32 fields without values, each of its own three-byte name (any bytes but 0): 16 bytes an
// entry, of names nodepeek does not list, then the one node it lists.
std::string FieldsOfThreeByteDistinctNames()
{
   std::string entries;
   entries.reserve(kFrameBytes + 64);
   for (uint32_t i = 0; entries.size() < kFrameBytes; i++)
   {
      const char name[3] = {(char) (1 + i % 255), (char) (1 + (i / 255) % 255), (char) (1 + (i / (255 * 255)) % 255)};
      entries += Entry(std::string(name, 3), TYPE_INT32, "");
   }
   return entries + Entry("/a/b", TYPE_MESSAGE, EmptyMessageItem());
}

// Int32 fields without values all named "": the smallest entries (13 bytes), one name repeated
// in every one of them, then the one node nodepeek lists.
std::string FieldsAllNamedEmpty()
{
   const std::string entry = Entry("", TYPE_INT32, "");
   std::string entries;
   entries.reserve(kFrameBytes + 64);
   while (entries.size() < kFrameBytes) entries += entry;
   return entries + Entry("/a/b", TYPE_MESSAGE, EmptyMessageItem());
}

size_t CountEntries(const std::string & entries)
{
   // Each entry: name size, name, type code, data size, data.
   size_t count = 0;
   for (size_t at = 0; at < entries.size(); count++)
   {
      const uint32_t nameSize = ReadLE32(entries.data() + at);
      const uint32_t dataSize = ReadLE32(entries.data() + at + 8 + nameSize);
      at += 12 + nameSize + dataSize;
   }
   return count;
}

size_t CountLines(const std::string & text)
{
   size_t lines = 0;
   for (char c : text) lines += (c == '\n');
   return lines;
}

// Runs nodepeek against a peer that sends the case's result frame and a sync reply, checks
// the listing, and gives the frame's size and nodepeek's peak resident memory.
void ListFrame(const Case & c, const std::string & outPath, size_t & frameBytes, long & peakKilobytes)
{
   hostile::Peer peer;
   ASSERT_NE(0, peer.Port());
   testsupport::ProgramOptions options;
   options.outputFile = outPath.c_str();
   options.hangGuardMillis = hostile::kHangGuardMillis;
   testsupport::Program client;
   ASSERT_TRUE(client.Start({NODEPEEK_PATH, "-q", "127.0.0.1", std::to_string(peer.Port())}, options));

   size_t expectedLines = c.listedLines;
   {
      const std::string entries = c.entries();
      const size_t numEntries = CountEntries(entries);
      if (expectedLines == 0) expectedLines = numEntries;
      std::string body = Word(0x504D3030) + Word(QUERY_RESULT_WHAT) + Word((uint32_t) numEntries) + entries;
      const std::string bytes = hostile::Frame(body) + hostile::Frame(MessageBody(SYNC_REPLY_WHAT, {}));
      frameBytes = body.size() + 8;
      ASSERT_TRUE(peer.Accept());
      ASSERT_TRUE(peer.AwaitFrames(2));
      ASSERT_TRUE(peer.Send(bytes));
   }
   EXPECT_TRUE(peer.AwaitClientClose());
   const testsupport::ProgramResult r = client.Finish();
   EXPECT_EQ(0, r.exitStatus);

   std::ifstream in(outPath, std::ios::binary);
   const std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   EXPECT_EQ(expectedLines, CountLines(listing));
   if (c.listedLines == 1)
   {
      EXPECT_EQ(" a b\n", listing);
   }

   peakKilobytes = r.peakKilobytes;
}

// Lists each case's frame and expects nodepeek's peak resident memory to stay within
// frameMultiple times the frame plus slackKilobytes.
void ExpectPeaksWithin(const std::vector<Case> & cases, size_t frameMultiple, long slackKilobytes)
{
   char dir[] = "/tmp/norvex-peek-memory-XXXXXX";
   ASSERT_NE(nullptr, mkdtemp(dir));
   const std::string outPath = std::string(dir) + "/out";
   for (const Case & c : cases)
   {
      SCOPED_TRACE(c.name);
      size_t frameBytes = 0;
      long peakKilobytes = 0;
      ListFrame(c, outPath, frameBytes, peakKilobytes);
      const long boundKilobytes = (long) ((frameMultiple * frameBytes) / 1024) + slackKilobytes;
      ASSERT_GT(peakKilobytes, 0);
      EXPECT_LE(peakKilobytes, boundKilobytes) << "frame of " << frameBytes / 1024 << " kB";
      printf("%s: frame %zu kB, nodepeek peak %ld kB\n", c.name, frameBytes / 1024, peakKilobytes);
   }
   unlink(outPath.c_str());
   rmdir(dir);
}

}  // namespace

TEST(NodePeekMemory, ALargeFrameOfEmptyItemsCostsASmallMultipleOfItsBytes)
{
   NORVEX_SKIP_UNDER_SANITIZER("the sanitizer's shadow memory and quarantine are counted in the resident memory");
   // Room for the frame area while it grows (the old area and the new one), the reader's
   // records of the names, and the process itself.
   ExpectPeaksWithin({{"a raw field of empty buffers", RawOfEmptyBuffers, 1},
                        {"a message field of empty messages", FieldOfEmptyMessages, 1},
                        {"many fields of one empty message each", FieldsOfOneEmptyMessage, 0}},
      3, 16 * 1024);
}

TEST(NodePeekMemory, AFrameOfEmptyItemsOrManyNamesCostsAtMostTwiceItsBytes)
{
   // Once the frame is in, the reader's records of its names take less than half the frame (a
   // 4-byte hash and two bitmap bits a name, an entry takes 13 bytes at least; a repeated name
   // costs a bit of a map, not a record): no scratch area grows by doubling (each growth held
   // the old area and the new one, and the freed ones stayed in the process), and the names
   // table grows with the distinct names.
   NORVEX_SKIP_UNDER_SANITIZER("the sanitizer's shadow memory and quarantine are counted in the resident memory");
   // Twice the frame, and room for the process itself (libraries, stacks, output buffers).
   ExpectPeaksWithin({{"a raw field of empty buffers", RawOfEmptyBuffers, 1},
                        {"a message field of empty messages", FieldOfEmptyMessages, 1},
                        {"many fields of one empty message each", FieldsOfOneEmptyMessage, 0},
                        {"many message fields of short distinct names, no items", FieldsOfShortDistinctNames, 0},
                        {"many int32 fields of distinct 3-byte names, no values", FieldsOfThreeByteDistinctNames, 1},
                        {"many int32 fields all named \"\", no values", FieldsAllNamedEmpty, 1}},
      2, 4 * 1024);
}

// A server that keeps the socket full of results and never sends the sync reply, from the
// moment it accepts (so the first pass, which also writes the query, holds what it reads): the
// time limit ends the run, and nodepeek's memory stays that of one bounded read.
TEST(NodePeekMemory, AFloodingServerCannotHoldNodePeekPastItsTimeLimit)
{
   Message result(QUERY_RESULT_WHAT);
   ASSERT_EQ(B_NO_ERROR, result.AddMessage("/a/b", Message(0)));
   testsupport::FloodingPeer flood(hostile::Frame(result) + hostile::Frame(Message(0)));
   ASSERT_NE(0, flood.Port());

   std::vector<std::string> args = {NODEPEEK_PATH, "-q", "-t", "0.5", "127.0.0.1", std::to_string(flood.Port())};
   if (testsupport::kResidentMemoryIsTheProgramsOwn)
   {
      // A nodepeek that reads without bounds would grow without end: fail fast instead.
      args.insert(args.begin(), {"sh", "-c", "ulimit -v 1048576 && exec \"$0\" \"$@\""});
   }
   testsupport::ProgramOptions options;
   options.captureStderr = true;
   options.hangGuardMillis = hostile::kHangGuardMillis;
   options.stdoutDescriptor = open("/dev/null", O_WRONLY | O_CLOEXEC);
   ASSERT_GE(options.stdoutDescriptor, 0);
   testsupport::Program client;
   ASSERT_TRUE(client.Start(args, options));
   flood.Start(hostile::kHangGuardMillis);
   const testsupport::ProgramResult r = client.Finish();
   close(options.stdoutDescriptor);

   EXPECT_EQ(NODEPEEK_EXIT_TIMED_OUT, r.exitStatus) << r.err;
   EXPECT_EQ("nodepeek: timed out after 0.5s!\n", r.err);
   printf("flooded with %llu MB; nodepeek peak %ld kB\n", (unsigned long long) (flood.Sent() >> 20), r.peakKilobytes);
   if (testsupport::kResidentMemoryIsTheProgramsOwn)
   {
      ASSERT_GT(r.peakKilobytes, 0);
      EXPECT_LT(r.peakKilobytes, 64 * 1024);
   }
}
