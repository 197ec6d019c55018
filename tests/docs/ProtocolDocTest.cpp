// Every byte example of docs/PROTOCOL.md must be what the implementation writes.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <vector>

#include "norvex/iogateway/MessageIOGateway.h"
#include "norvex/message/Message.h"
#include "norvex/nodequery/NodeQuery.h"
#include "programs/nodepeek/NodePeek.h"
#include "programs/nodeserver/Hub.h"
#include "programs/nodeserver/HubReplies.h"
#include "tests/support/MemoryDataIO.h"

using namespace norvex;

namespace {

// The test builds two maps keyed by example name, one of bytes parsed from the document and one of
// functions that produce bytes from the code, and compares them in both directions. An example
// present on one side only therefore fails, as does one whose bytes differ.
typedef std::vector<uint8_t> Bytes;

// The examples of the document, by name: each is a "<!-- example: NAME -->" line followed by a
// fenced block of hex bytes.
std::map<std::string, Bytes> DocumentedExamples()
{
   // A file that cannot be opened gives empty text and so an empty map, which the test's first
   // assertion reports.
   std::ifstream in(std::string(NORVEX_SOURCE_DIR) + "/docs/PROTOCOL.md");
   std::stringstream ss;
   ss << in.rdbuf();
   const std::string text = ss.str();

   std::map<std::string, Bytes> ret;
   // Group 1 is the name and group 2 the block's body up to the next backtick. The opening fence
   // must end its line, with no language tag.
   const std::regex example("<!-- example: ([a-z0-9-]+) -->\\s*```\\n([^`]*)```");
   for (std::sregex_iterator it(text.begin(), text.end(), example), end; it != end; ++it)
   {
      Bytes bytes;
      std::istringstream hex((*it)[2].str());
      // Words are split on whitespace and read in base 16, so "0a 10" gives the bytes 10 and 16. A
      // word that does not start as a number makes stoul throw.
      std::string word;
      while (hex >> word) bytes.push_back((uint8_t) std::stoul(word, nullptr, 16));
      ret[(*it)[1].str()] = bytes;
   }
   return ret;
}

Bytes Flattened(const Message & msg)
{
   Bytes ret(msg.FlattenedSize());
   msg.Flatten(ret.data());
   return ret;
}

// The frame the gateway writes for a message, as nodepeek sends it.
Bytes Framed(const Ref<Message> & msg)
{
   MessageIOGateway gateway(ENCODING_DEFAULT);
   // The gateway's Ref owns the stream; this plain pointer stays usable for reading the output
   // because the gateway lives until the return value has been copied.
   testsupport::MemoryDataIO * stream = new testsupport::MemoryDataIO;
   gateway.SetDataIO(Ref<DataIO>(stream));
   gateway.AddOutgoingMessage(msg);
   // One DoOutput call need not write the whole frame, so it repeats until nothing is pending. An
   // error gives empty bytes, which match no documented frame.
   while (gateway.HasBytesToOutput())
      if (gateway.DoOutput() < 0) return Bytes();
   return Bytes(stream->Output().begin(), stream->Output().end());
}

class TestHubClient : public HubClient {
public:
   status_t SendEvent(const Ref<Message> &) override { return B_NO_ERROR; }
};

// A payload holding a text value, as nodes files and nodeset give them.
Ref<Message> ValuePayload(const char * value)
{
   Ref<Message> ret = GetMessageFromPool(0);
   EXPECT_EQ(B_NO_ERROR, ret()->AddString(HUB_VALUE_FIELD, value));
   return ret;
}

// What the code writes for each documented example.
std::map<std::string, std::function<Bytes()>> Implementations()
{
   std::map<std::string, std::function<Bytes()>> ret;
   ret["empty-message"] = [] { return Flattened(Message(1)); };
   ret["int32-field"] = [] {
      Message m(0);
      EXPECT_EQ(B_NO_ERROR, m.AddInt32("a", 5));
      return Flattened(m);
   };
   ret["nested-message"] = [] {
      Message m(0);
      EXPECT_EQ(B_NO_ERROR, m.AddMessage("m", GetMessageFromPool(0)));
      return Flattened(m);
   };
   ret["query-frame"] = [] {
      Ref<Message> query = GetMessageFromPool(QUERY_WHAT);
      String pattern;
      MakeNodePathPattern(nullptr, pattern);
      EXPECT_EQ(B_NO_ERROR, query()->AddString(QUERY_PATTERN_FIELD, pattern));
      return Framed(query);
   };
   ret["sync-request-frame"] = [] { return Framed(GetMessageFromPool(SYNC_REQUEST_WHAT)); };
   ret["hub-set-request"] = [] {
      Message m(HUB_SET_WHAT);
      EXPECT_EQ(B_NO_ERROR, m.AddInt32(HUB_REQUEST_ID_FIELD, 7));
      EXPECT_EQ(B_NO_ERROR, m.AddMessage("port", ValuePayload("8080")));
      return Flattened(m);
   };
   // The replies as nodeserver's hub builds them.
   ret["hub-set-reply"] = [] {
      Message request(HUB_SET_WHAT);
      EXPECT_EQ(B_NO_ERROR, request.AddInt32(HUB_REQUEST_ID_FIELD, 7));
      Ref<Message> reply = NewHubOkReply(request);
      EXPECT_EQ(B_NO_ERROR, reply()->AddString(HUB_HOME_FIELD, "/127.0.0.1/3"));
      return Flattened(*reply());
   };
   ret["hub-error-reply"] = [] {
      // A client at /127.0.0.1/3 sets a node in another's home.
      NodeTree tree;
      Hub hub(tree);
      TestHubClient client;
      client.SetIdentity("127.0.0.1", 3);
      Message request(HUB_SET_WHAT);
      EXPECT_EQ(B_NO_ERROR, request.AddInt32(HUB_REQUEST_ID_FIELD, 8));
      EXPECT_EQ(B_NO_ERROR, request.AddMessage("/10.0.0.9/1/x", GetMessageFromPool(0)));
      Ref<Message> reply;
      hub.HandleSet(client, request, reply);
      return Flattened(*reply());
   };
   ret["hub-unknown-request-reply"] = [] {
      Message request(0x21506351);  // '!PcQ'
      EXPECT_EQ(B_NO_ERROR, request.AddInt32(HUB_REQUEST_ID_FIELD, 4));
      return Flattened(*NewUnknownRequestReply(request)());
   };
   ret["hub-watch-request"] = [] {
      Message m(HUB_WATCH_WHAT);
      EXPECT_EQ(B_NO_ERROR, m.AddInt32(HUB_REQUEST_ID_FIELD, 9));
      EXPECT_EQ(B_NO_ERROR, m.AddString(QUERY_PATTERN_FIELD, "/*/*/port"));
      return Flattened(m);
   };
   ret["hub-snapshot"] = [] {
      Message m(HUB_SNAPSHOT_WHAT);
      EXPECT_EQ(B_NO_ERROR, m.AddInt32(HUB_REQUEST_ID_FIELD, 9));
      EXPECT_EQ(B_NO_ERROR, m.AddMessage("/127.0.0.1/3/port", ValuePayload("8080")));
      return Flattened(m);
   };
   ret["hub-watch-reply"] = [] {
      Message request(HUB_WATCH_WHAT);
      EXPECT_EQ(B_NO_ERROR, request.AddInt32(HUB_REQUEST_ID_FIELD, 9));
      Ref<Message> reply = NewHubOkReply(request);
      EXPECT_EQ(B_NO_ERROR, reply()->AddInt32(HUB_COUNT_FIELD, 1));
      return Flattened(*reply());
   };
   ret["hub-event-gone"] = [] {
      Message m(HUB_EVENT_WHAT);
      EXPECT_EQ(B_NO_ERROR, m.AddInt32(HUB_EVENT_FIELD, HUB_EVENT_GONE));
      EXPECT_EQ(B_NO_ERROR, m.AddMessage("/127.0.0.1/3/port", GetMessageFromPool(0)));
      return Flattened(m);
   };
   return ret;
}

}  // namespace

TEST(ProtocolDocument, EveryExampleIsWhatTheCodeWrites)
{
   const std::map<std::string, Bytes> examples = DocumentedExamples();
   const auto impls = Implementations();
   ASSERT_FALSE(examples.empty());
   for (const auto & impl : impls)
   {
      const auto found = examples.find(impl.first);
      // This must be an ASSERT, since the next line dereferences found.
      ASSERT_NE(examples.end(), found) << "the document lost the example " << impl.first;
      EXPECT_EQ(found->second, impl.second()) << "example " << impl.first;
   }
   for (const auto & example : examples)
      EXPECT_EQ(1u, impls.count(example.first)) << "the document's example " << example.first << " is not checked";
}
