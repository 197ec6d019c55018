// Seed corpora for the fuzz targets: small valid inputs of every shape each parser knows, built
// with the framework's own writers so that they follow the format wherever it goes. The fuzzer
// starts from these and mutates; the regression test checks that every seed is accepted.
//
// Header-only (MakeSeeds.cpp writes them to folders; the regression test uses them directly).
#ifndef NORVEX_FUZZ_SEEDS_H
#define NORVEX_FUZZ_SEEDS_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "norvex/message/Message.h"
#include "norvex/nodequery/NodeQuery.h"
#include "norvex/support/ByteOrder.h"

namespace fuzzseeds {

struct Seed {
   std::string name;
   std::vector<uint8_t> bytes;
};

inline Seed MakeSeed(const std::string & name, const void * bytes, size_t size)
{
   const uint8_t * p = static_cast<const uint8_t *>(bytes);
   return Seed{name, std::vector<uint8_t>(p, p + size)};
}

// Texts with their NUL, a text with bytes after an early NUL, a long one.
inline std::vector<Seed> StringSeeds()
{
   std::vector<Seed> seeds;
   seeds.push_back(MakeSeed("empty", "", 1));
   seeds.push_back(MakeSeed("short", "hi", 3));
   seeds.push_back(MakeSeed("inline-limit", "1234567", 8));
   seeds.push_back(MakeSeed("early-nul", "a\0b", 4));
   const std::string longText(300, 'x');
   seeds.push_back(MakeSeed("long", longText.c_str(), longText.size() + 1));
   return seeds;
}

inline Seed FlatSeed(const std::string & name, const norvex::Flattenable & f,
   const std::vector<uint8_t> & prefix = std::vector<uint8_t>())
{
   Seed seed{name, prefix};
   seed.bytes.resize(prefix.size() + f.FlattenedSize());
   f.Flatten(seed.bytes.data() + prefix.size());
   return seed;
}

// Appends a raw item of the given type code holding the bytes.
// Seeds are built whole or not at all: a value that cannot be added (out of memory) ends the
// program building them, rather than leave a seed that quietly lacks it.
inline void MustAdd(norvex::status_t status)
{
   if (status != norvex::B_NO_ERROR) abort();
}

inline void AddRawItem(
   norvex::Message & m, const char * name, norvex::uint32 typeCode, const void * bytes, norvex::uint32 size)
{
   norvex::Ref<norvex::ByteBuffer> buffer = norvex::GetByteBufferFromPool(size, bytes);
   norvex::Ref<norvex::FlatCountable> item(buffer.GetGeneric(), true);
   norvex::AbstractDataArray * array = m.GetOrCreateArray(name, typeCode);
   if ((array != nullptr) && (item() != nullptr)) (void) array->AddDataItem(&item, sizeof(item));
}

// A message with a field of every type (several values each, edge values among them), empty
// fields of the variable-size types, a pointer field (never written), and, while nesting is
// above 0, nested messages of the same make plus an empty one.
inline norvex::Ref<norvex::Message> EveryTypeMessage(norvex::uint32 what, int nesting)
{
   norvex::Ref<norvex::Message> ref = norvex::GetMessageFromPool(what);
   if (ref() == nullptr) return ref;
   norvex::Message & m = *ref();
   MustAdd(m.AddBool("bool", true));
   MustAdd(m.AddBool("bool", false));
   MustAdd(m.AddInt8("int8", -128));
   MustAdd(m.AddInt8("int8", 127));
   MustAdd(m.AddInt16("int16", -32768));
   MustAdd(m.AddInt16("int16", 12345));
   MustAdd(m.AddInt32("int32", -2));
   MustAdd(m.AddInt32("int32", 0x7FFFFFFF));
   MustAdd(m.AddInt64("int64", -1));
   MustAdd(m.AddInt64("int64", 0x0123456789ABCDEFLL));
   MustAdd(m.AddFloat("float", 1.5f));
   MustAdd(m.AddFloat("float", -0.0f));
   MustAdd(m.AddDouble("double", 3.25));
   MustAdd(m.AddDouble("double", -1e300));
   MustAdd(m.AddPoint("point", norvex::Point(1.0f, -2.0f)));
   MustAdd(m.AddRect("rect", norvex::Rect(1.0f, 2.0f, 3.0f, 4.0f)));
   MustAdd(m.AddString("string", ""));
   MustAdd(m.AddString("string", "hello"));
   MustAdd(m.AddString("/a/b", "a path for a name"));
   const uint8_t raw[] = {1, 2, 3};
   AddRawItem(m, "raw", norvex::TYPE_RAW, raw, sizeof(raw));
   AddRawItem(m, "raw", norvex::TYPE_RAW, nullptr, 0);
   AddRawItem(m, "other code", 0x41424344, raw, 2);
   MustAdd(m.AddPointer("pointer", &m));
   (void) m.GetOrCreateArray("empty int32", norvex::TYPE_INT32);
   (void) m.GetOrCreateArray("empty string", norvex::TYPE_STRING);
   (void) m.GetOrCreateArray("empty message", norvex::TYPE_MESSAGE);
   (void) m.GetOrCreateArray("empty raw", norvex::TYPE_RAW);
   if (nesting > 0)
   {
      MustAdd(m.AddMessage("child", EveryTypeMessage(what + 1, nesting - 1)));
      MustAdd(m.AddMessage("child", norvex::GetMessageFromPool(0)));
   }
   return ref;
}

// A chain of messages, each the only field of its parent.
inline norvex::Ref<norvex::Message> NestedChain(int depth)
{
   norvex::Ref<norvex::Message> inner = norvex::GetMessageFromPool(0x21507232);
   if (inner() == nullptr) return inner;
   MustAdd(inner()->AddInt32("level", depth));
   for (int i = depth - 1; i >= 0; i--)
   {
      norvex::Ref<norvex::Message> outer = norvex::GetMessageFromPool(0x21507232);
      if (outer() == nullptr) return outer;
      MustAdd(outer()->AddMessage("nested", inner));
      inner = outer;
   }
   return inner;
}

// A node-query result of the kind nodeserver sends: message fields named by node paths.
inline norvex::Ref<norvex::Message> QueryResult(int numNodes)
{
   norvex::Ref<norvex::Message> m = norvex::GetMessageFromPool(0x21507232);  // '!Pr2'
   if (m() == nullptr) return m;
   for (int i = 0; i < numNodes; i++)
   {
      const std::string path = "/host" + std::to_string(i % 3) + "/node" + std::to_string(i);
      MustAdd(m()->AddMessage(path.c_str(), norvex::GetMessageFromPool(0)));
   }
   return m;
}

inline std::vector<Seed> MessageSeeds()
{
   std::vector<Seed> seeds;
   seeds.push_back(FlatSeed("empty", norvex::Message(1)));
   seeds.push_back(FlatSeed("every-type", *EveryTypeMessage(100, 0)()));
   seeds.push_back(FlatSeed("every-type-nested", *EveryTypeMessage(200, 3)()));
   seeds.push_back(FlatSeed("chain-20", *NestedChain(20)()));
   seeds.push_back(FlatSeed("query-result", *QueryResult(12)()));
   norvex::Message query(0x21506335);  // '!Pc5'
   MustAdd(query.AddString("!SnKy", "/*/*"));
   seeds.push_back(FlatSeed("query", query));
   return seeds;
}

// Hand-made message bytes, for the shapes Flatten never writes: an entry is its name exactly as
// it lies in the bytes (NULs and all), its type code and its data block.
struct RawEntry {
   std::string name;
   norvex::uint32 typeCode;
   std::string data;
};

inline std::string Word(norvex::uint32 w)
{
   std::string s(4, '\0');
   norvex::WriteLE32(&s[0], w);
   return s;
}

inline std::string RawMessage(
   norvex::uint32 what, const std::vector<RawEntry> & entries, const std::string & trailer = std::string())
{
   std::string out = Word(0x504D3030) + Word(what) + Word((norvex::uint32) entries.size());
   for (const RawEntry & e : entries)
      out += Word((norvex::uint32) e.name.size()) + e.name + Word(e.typeCode) + Word((norvex::uint32) e.data.size()) +
         e.data;
   return out + trailer;
}

inline Seed StringSeed(const std::string & name, const std::string & bytes)
{
   return MakeSeed(name, bytes.data(), bytes.size());
}

// The message target's seeds, and bytes that Unflatten accepts although no writer produces
// them: names repeated with the same type (merged into one field), in a small message and in
// one large enough for the reader's hash table, names and strings with a NUL inside, bytes
// after the last entry, a string block and a nested message with bytes after their last item.
inline std::vector<Seed> MessageViewSeeds()
{
   using norvex::TYPE_INT32;
   std::vector<Seed> seeds = MessageSeeds();
   const std::string one = Word(1), two = Word(2);
   const std::string nested = RawMessage(5, {{std::string("x\0", 2), TYPE_INT32, one}}, "junk");
   seeds.push_back(StringSeed("repeated-name",
      RawMessage(1,
         {{std::string("a\0", 2), TYPE_INT32, one}, {std::string("b\0", 2), norvex::TYPE_BOOL, "\x01"},
            {std::string("a\0", 2), TYPE_INT32, one + two}})));
   seeds.push_back(StringSeed("nul-inside-names",
      RawMessage(2,
         {{std::string("ab\0c\0", 5), TYPE_INT32, one}, {std::string("ab\0", 3), TYPE_INT32, two},
            {std::string("abcdefghij\0zz\0", 14), norvex::TYPE_INT8, "q"}})));
   seeds.push_back(StringSeed("string-tails",
      RawMessage(3,
         {{std::string("s\0", 2), norvex::TYPE_STRING,
             Word(2) + Word(4) + std::string("a\0b\0", 4) + Word(1) + std::string(1, '\0') + "tail"},
            {std::string("m\0", 2), norvex::TYPE_MESSAGE, Word((norvex::uint32) nested.size()) + nested}},
         "after the last entry")));
   std::vector<RawEntry> many;
   for (int i = 0; i < 40; i++)
      many.push_back({"field" + std::to_string(i % 30) + std::string(1, '\0'), TYPE_INT32, Word((norvex::uint32) i)});
   seeds.push_back(StringSeed("many-repeats", RawMessage(4, many)));
   return seeds;
}

// One seed per type code of the field-array target: the selector byte, then the data block
// of a field of that type taken from the every-type message.
inline std::vector<Seed> FieldArraySeeds(const norvex::uint32 * typeCodes, size_t numTypeCodes)
{
   std::vector<Seed> seeds;
   norvex::Ref<norvex::Message> m = EveryTypeMessage(1, 1);
   for (size_t i = 0; i < numTypeCodes; i++)
   {
      norvex::MessageFieldNameIterator it = m()->GetFieldNameIterator(typeCodes[i]);
      const char * name = it.GetNextFieldName();
      const norvex::AbstractDataArray * array = (name != nullptr) ? m()->GetArray(name, typeCodes[i]) : nullptr;
      if ((array == nullptr) || !array->IsFlattenable()) continue;  // the types never written have no seed
      char label[16];
      snprintf(label, sizeof(label), "type-%02u", (unsigned) i);
      seeds.push_back(FlatSeed(label, *array, std::vector<uint8_t>(1, (uint8_t) i)));
   }
   return seeds;
}

// The frame of a message as it travels: body length, the encoding code 'Enc0', the body.
// Written here from the wire layout itself rather than through the gateway under test.
inline std::vector<uint8_t> Frame(const norvex::Message & m)
{
   std::vector<uint8_t> frame(8 + m.FlattenedSize());
   norvex::WriteLE32(frame.data(), m.FlattenedSize());
   norvex::WriteLE32(frame.data() + 4, 0x456E6330);
   m.Flatten(frame.data() + 8);
   return frame;
}

// Streams of whole frames, each behind a control byte of the gateway target (piece sizes
// all at once, one byte, up to 16, up to 4096; with and without stalls and a byte limit).
inline std::vector<Seed> GatewaySeeds()
{
   std::vector<uint8_t> stream;
   norvex::Message query(0x21506335);
   MustAdd(query.AddString("!SnKy", "/*/*"));
   const norvex::Message sync(0x21506339);
   const norvex::Message reply(0x21507235);
   const norvex::Ref<norvex::Message> result = QueryResult(5);
   const norvex::Ref<norvex::Message> everyType = EveryTypeMessage(7, 2);
   const norvex::Message * const messages[] = {&query, &sync, result(), everyType(), &reply};
   for (const norvex::Message * m : messages)
   {
      const std::vector<uint8_t> frame = Frame(*m);
      stream.insert(stream.end(), frame.begin(), frame.end());
   }
   std::vector<Seed> seeds;
   const uint8_t controls[] = {0x00, 0x01, 0x02, 0x03, 0x06, 0x13, 0xF2};
   for (uint8_t control : controls)
   {
      Seed seed{"frames-" + std::to_string(control), std::vector<uint8_t>(1, control)};
      seed.bytes.insert(seed.bytes.end(), stream.begin(), stream.end());
      seeds.push_back(seed);
   }
   std::vector<uint8_t> one(1, 0x00);
   const std::vector<uint8_t> frame = Frame(*NestedChain(30)());
   one.insert(one.end(), frame.begin(), frame.end());
   seeds.push_back(Seed{"nested-frame", one});
   return seeds;
}

// Inputs of the session target: pattern lines (first byte odd), and flattened messages behind
// 16-bit byte counts (first byte even): queries with one and with several patterns, sync
// requests with and without fields of their own, and a message the server ignores.
inline std::vector<Seed> SessionSeeds()
{
   std::vector<Seed> seeds;
   const std::string lines = "\x01/*/*\n/host0/*\n/deep/*/*/*/*/*\n/h*/n?de\n/[!h]*/*\n/host?/disk/sd[ab]";
   seeds.push_back(MakeSeed("pattern-lines", lines.data(), lines.size()));

   norvex::Message one(0x21506335);
   MustAdd(one.AddString("!SnKy", "/*/*"));
   norvex::Message several(0x21506335);
   MustAdd(several.AddString("!SnKy", "/host*/cpu"));
   MustAdd(several.AddString("!SnKy", "/db/*"));
   MustAdd(several.AddString("!SnKy", "/deep/a/*"));
   norvex::Message sync(0x21506339);
   norvex::Message syncWithFields(0x21506339);
   MustAdd(syncWithFields.AddInt32("tag", 42));
   const norvex::Message ignored(0x12345678);
   Seed seed{"messages", std::vector<uint8_t>(1, 0)};
   const norvex::Message * const messages[] = {&one, &sync, &ignored, &several, &syncWithFields};
   for (const norvex::Message * m : messages)
   {
      std::vector<uint8_t> bytes(2 + m->FlattenedSize());
      norvex::WriteLE16(bytes.data(), (norvex::uint16) m->FlattenedSize());
      m->Flatten(bytes.data() + 2);
      seed.bytes.insert(seed.bytes.end(), bytes.begin(), bytes.end());
   }
   seeds.push_back(seed);
   // The same messages handed to the session as views of their bytes.
   Seed asViews = seed;
   asViews.name = "messages-as-views";
   asViews.bytes[0] = 2;
   seeds.push_back(asViews);
   return seeds;
}

// Patterns, then paths to match them against; '|' stands for the zero byte between them.
inline std::vector<Seed> PatternSeeds()
{
   const char * const cases[] = {
      "/*/*|/host/node|/a/b/c|/x",
      "/*/node?|/h/node1|/h/node12",
      "/[a-c]*/[!0-9]x|/apple/yx|/dog/5x",
      "/h\\*/n|/h*/n|/hx/n",
      "/[]a]/[^]]/[a-]|/]/x/-",
      "/*a*b*c*|/aXbYc|/abXc",
      "/lit/eral|/lit/eral|/lit/eral/",
      "/|/|/a",
   };
   std::vector<Seed> seeds;
   for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
   {
      std::string bytes = cases[i];
      for (char & c : bytes)
         if (c == '|') c = '\0';
      seeds.push_back(MakeSeed("pattern-" + std::to_string(i), bytes.data(), bytes.size()));
   }
   return seeds;
}

// Inputs of the hub target: each message behind a byte choosing the client and its length.
inline std::vector<Seed> HubSeeds()
{
   auto payload = [](const char * v) {
      norvex::Ref<norvex::Message> p = norvex::GetMessageFromPool(0);
      MustAdd(p()->AddString(norvex::HUB_VALUE_FIELD, v));
      return p;
   };
   norvex::Message set(norvex::HUB_SET_WHAT);
   MustAdd(set.AddInt32(norvex::HUB_REQUEST_ID_FIELD, 1));
   MustAdd(set.AddMessage("port", payload("8080")));
   MustAdd(set.AddMessage("svc/state", payload("up")));
   MustAdd(set.AddMessage("/10.0.0.1/1/abs", payload("x")));
   norvex::Message foreign(norvex::HUB_SET_WHAT);
   MustAdd(foreign.AddMessage("/srv/a", payload("mine")));
   norvex::Message watch(norvex::HUB_WATCH_WHAT);
   MustAdd(watch.AddString(norvex::QUERY_PATTERN_FIELD, "/*/*/*"));
   MustAdd(watch.AddString(norvex::QUERY_PATTERN_FIELD, "/10.0.0.1/*"));
   norvex::Message remove(norvex::HUB_REMOVE_WHAT);
   MustAdd(remove.AddInt32(norvex::HUB_REQUEST_ID_FIELD, 2));
   MustAdd(remove.AddString(norvex::QUERY_PATTERN_FIELD, "svc"));
   MustAdd(remove.AddString(norvex::QUERY_PATTERN_FIELD, "p*"));
   norvex::Message unwatch(norvex::HUB_UNWATCH_WHAT);
   MustAdd(unwatch.AddString(norvex::QUERY_PATTERN_FIELD, "/*/*/*"));
   const norvex::Message status(norvex::HUB_STATUS_WHAT);
   norvex::Message query(norvex::QUERY_WHAT);
   MustAdd(query.AddString(norvex::QUERY_PATTERN_FIELD, "/*/*"));
   const norvex::Message unknown(0x12345678);

   Seed seed{"hub-session", {}};
   const struct {
      int who;  // the client (low bit); 2: taken as its bytes
      const norvex::Message * m;
   } script[] = {{0, &watch}, {3, &set}, {0, &set}, {3, &foreign}, {2, &query}, {1, &remove}, {0, &unwatch},
      {1, &status}, {2, &unknown}, {3, &set}};
   for (const auto & step : script)
   {
      std::vector<uint8_t> bytes(3 + step.m->FlattenedSize());
      bytes[0] = (uint8_t) step.who;
      norvex::WriteLE16(bytes.data() + 1, (norvex::uint16) step.m->FlattenedSize());
      step.m->Flatten(bytes.data() + 3);
      seed.bytes.insert(seed.bytes.end(), bytes.begin(), bytes.end());
   }
   return {seed};
}

// Inputs of the node client target: the requests the client sends (one byte: their number and,
// in bit 3, the small frame limit; then a byte per request picking set, remove, watch,
// unwatch, status, query or sync), then what a hub answers, frame after frame.
inline std::vector<Seed> NodeClientSeeds()
{
   auto answer = [](norvex::uint32 what, norvex::int32 id) {
      norvex::Message m(what);
      MustAdd(m.AddInt32(norvex::HUB_REQUEST_ID_FIELD, id));
      return m;
   };
   auto event = [](norvex::int32 kind, const char * path, const norvex::Ref<norvex::Message> & payload) {
      norvex::Message m(norvex::HUB_EVENT_WHAT);
      MustAdd(m.AddInt32(norvex::HUB_EVENT_FIELD, kind));
      MustAdd(m.AddMessage(path, payload));
      return m;
   };
   auto seed = [](const char * name, std::vector<uint8_t> head, const std::vector<norvex::Message> & frames) {
      for (const norvex::Message & m : frames)
      {
         const std::vector<uint8_t> f = Frame(m);
         head.insert(head.end(), f.begin(), f.end());
      }
      return Seed{name, head};
   };
   norvex::Ref<norvex::Message> value = norvex::GetMessageFromPool(0);
   MustAdd(value()->AddString(norvex::HUB_VALUE_FIELD, "up \"quoted\" \x1b[1m\xe2\x80\xae"));

   // Requests 1 to 7: watch, status, query, set, sync, remove, unwatch.
   norvex::Message piece = answer(norvex::HUB_SNAPSHOT_WHAT, 1);
   MustAdd(piece.AddMessage("/h/1/state", value));
   MustAdd(piece.AddMessage("/h/1/every", EveryTypeMessage(0, 2)));
   norvex::Message watched = answer(norvex::HUB_OK_WHAT, 1);
   MustAdd(watched.AddInt32(norvex::HUB_COUNT_FIELD, 2));
   norvex::Message counters = answer(norvex::HUB_OK_WHAT, 2);
   MustAdd(counters.AddInt64("sessions", 2));
   MustAdd(counters.AddInt64("homes", 1));
   MustAdd(counters.AddString("note", "a counter that is no number"));
   norvex::Message result(norvex::QUERY_RESULT_WHAT);
   MustAdd(result.AddMessage("/h/2", value));
   MustAdd(result.AddMessage("/h/3", NestedChain(12)));
   norvex::Message set = answer(norvex::HUB_OK_WHAT, 4);
   MustAdd(set.AddString(norvex::HUB_HOME_FIELD, "/127.0.0.1/9"));
   norvex::Message removed = answer(norvex::HUB_OK_WHAT, 6);
   MustAdd(removed.AddString(norvex::HUB_HOME_FIELD, "/127.0.0.1/9"));
   MustAdd(removed.AddInt32(norvex::HUB_COUNT_FIELD, 0));
   norvex::Message refused = answer(norvex::HUB_ERROR_WHAT, 7);
   MustAdd(refused.AddInt32(norvex::HUB_ERROR_FIELD, 1));
   MustAdd(refused.AddString(norvex::HUB_REASON_FIELD, "not watched"));
   const norvex::Message sync(norvex::SYNC_REPLY_WHAT);
   std::vector<Seed> seeds;
   seeds.push_back(seed("every-answer", {7, 2, 4, 5, 0, 6, 1, 3},
      {piece, watched, event(norvex::HUB_EVENT_APPEARED, "/h/1/new", value), counters, result, sync, set, sync,
         event(norvex::HUB_EVENT_CHANGED, "/h/1/new", EveryTypeMessage(0, 1)), removed,
         event(norvex::HUB_EVENT_GONE, "/h/1/new", norvex::GetMessageFromPool(0)), refused}));

   // Refusals with a code alone and with nothing at all; a watch refused after no snapshot.
   norvex::Message coded = answer(norvex::HUB_ERROR_WHAT, 1);
   MustAdd(coded.AddInt32(norvex::HUB_ERROR_FIELD, 7));
   seeds.push_back(
      seed("refusals", {3, 0, 2, 4}, {coded, answer(norvex::HUB_ERROR_WHAT, 2), answer(norvex::HUB_ERROR_WHAT, 3)}));

   // Events alone, an unknown what code between them, then an answer no request is owed.
   seeds.push_back(seed("events-then-stray-answer", {0},
      {event(norvex::HUB_EVENT_APPEARED, "/a/b", value), norvex::Message(0x12345678),
         event(norvex::HUB_EVENT_GONE, "/a/b", norvex::GetMessageFromPool(0)), answer(norvex::HUB_OK_WHAT, 1)}));

   // A frame above the small limit.
   norvex::Message big = answer(norvex::HUB_OK_WHAT, 1);
   MustAdd(big.AddString("padding", std::string(300, 'x').c_str()));
   seeds.push_back(seed("over-the-limit", {8 | 1, 4}, {big}));
   return seeds;
}

}  // namespace fuzzseeds

#endif
