// The check behind the session target: what nodeserver does with the messages a client sends,
// after the gateway has accepted them. A ClientSession over a small fixed tree takes every
// message of the input (as a Message, or as a view of its bytes) and answers until it has no
// work left; a sync request taken as bytes must come back as those bytes, only the what code
// changed. Every message it hands out must be a query result (as flattened bytes that
// unflatten), a sync reply, or the error reply to a message of another what code (one each,
// saying the request is unknown); every node a result
// names must be a node of the tree that a pattern of the client's queries matches (by the
// reference matcher of PatternCheck.h); there must be exactly one sync reply per sync request,
// the last of them after every result; and the work must end within a bound proportional to
// the input. Header-only.
#ifndef NORVEX_FUZZ_SESSIONCHECK_H
#define NORVEX_FUZZ_SESSIONCHECK_H

#include <set>
#include <string>
#include <vector>

#include "FuzzChecks.h"
#include "PatternCheck.h"
#include "norvex/iogateway/PreflattenedMessage.h"
#include "norvex/message/MessageView.h"
#include "norvex/support/ByteOrder.h"
#include "programs/nodepeek/NodePeek.h"
#include "programs/nodeserver/ClientSession.h"
#include "programs/nodeserver/NodeTree.h"

namespace fuzzcheck {

inline const char * const * SessionTreePaths()
{
   static const char * const paths[] = {
      "/host0/cpu",
      "/host0/memory",
      "/host0/disk/sda",
      "/host0/disk/sdb",
      "/host1/cpu",
      "/host1/memory",
      "/db/postgres",
      "/db/replication-lag",
      "/deep/a/b/c/d/e",
      "/deep/a/x",
      "/h\xC3\xA9/n\xC3\xB6"
      "de",
      "/x/x/x",
      nullptr,
   };
   return paths;
}

// The tree every input runs against, built once.
inline const norvex::NodeTree * SessionTree()
{
   static norvex::NodeTree * tree = nullptr;
   if (tree == nullptr)
   {
      tree = new (std::nothrow) norvex::NodeTree;
      if (tree == nullptr) return nullptr;
      for (const char * const * p = SessionTreePaths(); *p != nullptr; p++)
      {
         if (tree->AddNode(*p) != norvex::B_NO_ERROR) return nullptr;
      }
   }
   return tree;
}

inline void CollectPaths(const norvex::NodeTree & tree, const norvex::ServerNode & node, std::set<std::string> & out)
{
   for (const norvex::ServerNode * child = tree.GetFirstChild(node); child != nullptr;
        child = tree.GetNextSibling(*child))
   {
      norvex::String path;
      if (tree.GetPath(*child, path) == norvex::B_NO_ERROR) out.insert(path.Cstr());
      CollectPaths(tree, *child, out);
   }
}

// Whether the reference matcher takes path for pattern (both as text; patterns that do not
// compile match nothing).
inline bool ReferenceMatches(const std::string & pattern, const std::string & path)
{
   if (pattern.empty() || (pattern[0] != '/') || (pattern.size() > norvex::NODE_PATH_MAX_LENGTH)) return false;
   const std::vector<std::string> segs = SplitSegments(pattern);
   const std::vector<std::string> names = SplitSegments(path);
   if (segs.size() != names.size()) return false;
   size_t offset = 1;
   for (size_t d = 0; d < segs.size(); d++)
   {
      if (!RefSegmentMatches(RefCompileSegment(pattern, offset, offset + segs[d].size()), names[d])) return false;
      offset += segs[d].size() + 1;
   }
   return true;
}

// The input, in one of two forms chosen by its first byte. Even: flattened messages, each
// behind a 16-bit little-endian byte count (messages that do not unflatten are skipped, as the
// gateway would never deliver them); their bytes go to optBytes, when given, one string per
// message. Odd: lines of text, each a pattern that becomes a query followed by a sync request.
inline std::vector<norvex::Ref<norvex::Message>> SessionMessages(
   const uint8_t * data, size_t size, std::vector<std::string> * optBytes = nullptr)
{
   std::vector<norvex::Ref<norvex::Message>> messages;
   if (size == 0) return messages;
   const bool patternLines = (data[0] & 1) != 0;
   size_t at = 1;
   while (at < size)
   {
      if (patternLines)
      {
         size_t end = at;
         while ((end < size) && (data[end] != '\n')) end++;
         std::string pattern(reinterpret_cast<const char *>(data + at), end - at);
         at = end + 1;
         if (pattern.find('\0') != std::string::npos) continue;  // no NUL in a String
         norvex::Ref<norvex::Message> q = norvex::GetMessageFromPool(norvex::QUERY_WHAT);
         if ((q() == nullptr) || (q()->AddString(norvex::QUERY_PATTERN_FIELD, pattern.c_str()) != norvex::B_NO_ERROR))
            continue;
         messages.push_back(q);
         messages.push_back(norvex::GetMessageFromPool(norvex::SYNC_REQUEST_WHAT));
      }
      else
      {
         if (size - at < 2) break;
         const size_t length = norvex::ReadLE16(data + at);
         at += 2;
         if (length > size - at) break;
         const std::vector<uint8_t> bytes(data + at, data + at + length);
         at += length;
         norvex::Ref<norvex::Message> m = norvex::GetMessageFromPool(0);
         if ((m() != nullptr) && (m()->Unflatten(bytes.data(), (norvex::uint32) bytes.size()) == norvex::B_NO_ERROR))
         {
            messages.push_back(m);
            if (optBytes != nullptr) optBytes->emplace_back(bytes.begin(), bytes.end());
         }
      }
   }
   return messages;
}

inline Outcome CheckClientSession(const uint8_t * data, size_t size)
{
   const norvex::NodeTree * tree = SessionTree();
   if (tree == nullptr) return Fail("no memory for the session tree");
   std::set<std::string> nodes;
   CollectPaths(*tree, tree->GetRoot(), nodes);

   // Flattened messages go to the session as Messages, or (the first byte's second bit) as
   // views of their bytes, as a server that reads requests in place hands them over; a sync
   // request taken so must come back as its bytes with only the what code changed.
   std::vector<std::string> bytes;
   const std::vector<norvex::Ref<norvex::Message>> messages = SessionMessages(data, size, &bytes);
   const bool asViews = (size > 0) && ((data[0] & 1) == 0) && ((data[0] & 2) != 0);
   norvex::MessageViewReader reader;
   std::vector<std::string> expectedReplies;
   size_t nextReply = 0;
   std::vector<std::string> patterns;
   size_t syncRequests = 0, queries = 0, others = 0;
   for (const norvex::Ref<norvex::Message> & m : messages)
   {
      if (m()->what == norvex::SYNC_REQUEST_WHAT) syncRequests++;
      else if (m()->what != norvex::QUERY_WHAT) others++;
      if (m()->what != norvex::QUERY_WHAT) continue;
      queries++;
      const char * text = nullptr;
      for (norvex::uint32 i = 0; m()->FindString(norvex::QUERY_PATTERN_FIELD, i, &text) == norvex::B_NO_ERROR; i++)
      {
         patterns.push_back(text);
      }
   }

   // The session turns each sync request into its reply in place: look before it runs.
   const bool endsWithSyncRequest = !messages.empty() && (messages.back()()->what == norvex::SYNC_REQUEST_WHAT);
   norvex::ClientSession session(*tree);
   size_t syncReplies = 0, resultsAfterLastReply = 0, errorReplies = 0;
   // Each pattern visits every node at most once per call's share; a generous bound on calls.
   const size_t maxCalls = 64 + 4 * (patterns.size() + 1) * (nodes.size() + 1) + messages.size();
   size_t calls = 0;
   size_t next = 0;
   while ((next < messages.size()) || session.HasWork())
   {
      if ((next < messages.size()) && session.WantsMoreRequests())
      {
         const size_t at = next++;
         if (!asViews)
         {
            if (session.HandleIncomingMessage(messages[at]) != norvex::B_NO_ERROR) return OUTCOME_REFUSED;
            continue;
         }
         const uint8_t * b = reinterpret_cast<const uint8_t *>(bytes[at].data());
         norvex::MessageView view;
         if (reader.Read(b, (norvex::uint32) bytes[at].size(), view) != norvex::B_NO_ERROR)
            return Fail("the view reader refused bytes Unflatten took");
         if (view.GetWhat() == norvex::SYNC_REQUEST_WHAT)
         {
            std::string reply = bytes[at];
            norvex::WriteLE32(&reply[4], norvex::SYNC_REPLY_WHAT);
            expectedReplies.push_back(reply);
         }
         if (session.HandleIncomingRequest(view) != norvex::B_NO_ERROR) return OUTCOME_REFUSED;
         continue;
      }
      if (++calls > maxCalls) return Fail("the session's work does not end");
      norvex::Ref<norvex::Message> out;
      if (session.ProduceNextMessage(out) != norvex::B_NO_ERROR) return OUTCOME_REFUSED;  // out of memory only
      if (out() == nullptr) continue;
      if (out()->what == norvex::SYNC_REPLY_WHAT)
      {
         if (asViews)
         {
            const norvex::PreflattenedMessage * flat = dynamic_cast<const norvex::PreflattenedMessage *>(out());
            if ((flat == nullptr) || (nextReply >= expectedReplies.size()) ||
               (std::string(reinterpret_cast<const char *>(flat->GetFlattenedBytes()), flat->GetNumFlattenedBytes()) !=
                  expectedReplies[nextReply++]))
               return Fail("a sync reply is not the request's bytes with only the what code changed");
         }
         syncReplies++;
         resultsAfterLastReply = 0;
         continue;
      }
      if (out()->what == norvex::HUB_ERROR_WHAT)
      {
         norvex::int32 code = 0;
         if ((out()->FindInt32(norvex::HUB_ERROR_FIELD, 0, code) != norvex::B_NO_ERROR) ||
            (code != norvex::HUB_ERROR_UNKNOWN_REQUEST))
            return Fail("an error reply that does not say the request is unknown");
         errorReplies++;
         continue;
      }
      if (out()->what != norvex::QUERY_RESULT_WHAT)
         return Fail("the session handed out a message that is neither result nor reply");
      resultsAfterLastReply++;
      // A result travels as its flattened bytes, which must be a message of that what code.
      const norvex::PreflattenedMessage * flat = dynamic_cast<const norvex::PreflattenedMessage *>(out());
      if (flat == nullptr) return Fail("a result was handed out as a Message, not as its bytes");
      norvex::Message result;
      if (result.Unflatten(flat->GetFlattenedBytes(), flat->GetNumFlattenedBytes()) != norvex::B_NO_ERROR)
      {
         return Fail("a result's bytes are no message");
      }
      if (result.what != out()->what) return Fail("a result's bytes carry another what code");
      if (result.CountNames(norvex::TYPE_ANY) != result.CountNames(norvex::TYPE_MESSAGE))
         return Fail("a result holds a field that is no node");
      if (result.IsEmpty()) return Fail("an empty result was handed out");
      norvex::MessageFieldNameIterator it = result.GetFieldNameIterator(norvex::TYPE_MESSAGE);
      for (const char * name = it.GetNextFieldName(); name != nullptr; name = it.GetNextFieldName())
      {
         if (nodes.count(name) == 0) return Fail("a result names a node the tree does not hold");
         bool matched = false;
         for (size_t p = 0; (p < patterns.size()) && !matched; p++) matched = ReferenceMatches(patterns[p], name);
         if (!matched) return Fail("a result names a node no pattern of the client matches");
      }
   }
   if (syncReplies != syncRequests) return Fail("sync replies and sync requests differ in number");
   if (errorReplies != others) return Fail("not every unknown request got its error reply");
   if (endsWithSyncRequest && (resultsAfterLastReply > 0))
   {
      return Fail("a result came after the reply to the last request");
   }
   return (queries > 0) ? OUTCOME_ACCEPTED : OUTCOME_REFUSED;
}

}  // namespace fuzzcheck

#endif
