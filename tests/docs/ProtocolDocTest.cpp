// Every byte example of docs/PROTOCOL.md must be what the implementation writes.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <vector>

#include "message/Message.h"

using namespace norvex;

namespace {

typedef std::vector<uint8_t> Bytes;

// The examples of the document, by name: each is a "<!-- example: NAME -->" line followed by a
// fenced block of hex bytes.
std::map<std::string, Bytes> DocumentedExamples()
{
   std::ifstream in(std::string(NORVEX_SOURCE_DIR) + "/docs/PROTOCOL.md");
   std::stringstream ss;
   ss << in.rdbuf();
   const std::string text = ss.str();

   std::map<std::string, Bytes> ret;
   const std::regex example("<!-- example: ([a-z0-9-]+) -->\\s*```\\n([^`]*)```");
   for (std::sregex_iterator it(text.begin(), text.end(), example), end; it != end; ++it)
   {
      Bytes bytes;
      std::istringstream hex((*it)[2].str());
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

static const uint32 QUERY_WHAT_FOR_DOC = 0x21506335;         // '!Pc5'
static const uint32 SYNC_REQUEST_WHAT_FOR_DOC = 0x21506339;  // '!Pc9'

// A frame as the gateway writes it: body length, 'Enc0', body.
Bytes Framed(const Message & msg)
{
   Bytes ret(8);
   WriteLE32(&ret[0], msg.FlattenedSize());
   WriteLE32(&ret[4], 0x456E6330);
   const Bytes body = Flattened(msg);
   ret.insert(ret.end(), body.begin(), body.end());
   return ret;
}

// What the code writes for each documented example.
std::map<std::string, std::function<Bytes()>> Implementations()
{
   std::map<std::string, std::function<Bytes()>> ret;
   ret["empty-message"] = [] { return Flattened(Message(1)); };
   ret["int32-field"] = [] {
      Message m(0);
      m.AddInt32("a", 5);
      return Flattened(m);
   };
   ret["nested-message"] = [] {
      Message m(0);
      m.AddMessage("m", GetMessageFromPool(0));
      return Flattened(m);
   };
   ret["query-frame"] = [] {
      Message m(QUERY_WHAT_FOR_DOC);
      m.AddString("!SnKy", "/*/*");
      return Framed(m);
   };
   ret["sync-request-frame"] = [] { return Framed(Message(SYNC_REQUEST_WHAT_FOR_DOC)); };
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
      ASSERT_NE(examples.end(), found) << "the document lost the example " << impl.first;
      EXPECT_EQ(found->second, impl.second()) << "example " << impl.first;
   }
   for (const auto & example : examples)
      EXPECT_EQ(1u, impls.count(example.first)) << "the document's example " << example.first << " is not checked";
}
