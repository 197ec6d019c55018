// The keyed hash: SipHash against its published vectors, the one-pass text hash against the
// plain one, remembered short texts against SipHash itself, the key sources, and the keyed
// functors beside the unkeyed ones.
#include "norvex/util/KeyedHash.h"
#include "norvex/util/Hashtable.h"

#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <thread>
#include <vector>

using namespace norvex;

namespace {

// The key 00 01 ... 0f of the published vectors, as two little-endian words.
const uint64 VECTOR_K0 = 0x0706050403020100ull;
const uint64 VECTOR_K1 = 0x0f0e0d0c0b0a0908ull;

TEST(KeyedHash, SipHash24GivesThePublishedVectors)
{
   // The message is the first n bytes of 00 01 02 ...; the lengths cross every block boundary
   // case: empty, a lone tail, a whole block, a block and a 7-byte tail, many blocks.
   uint8 message[64];
   for (int i = 0; i < 64; i++) message[i] = static_cast<uint8>(i);
   const struct {
      uint32 length;
      uint64 hash;
   } vectors[] = {
      {0, 0x726fdb47dd0e0e31ull},
      {1, 0x74f839c593dc67fdull},
      {8, 0x93f5f5799a932462ull},
      {15, 0xa129ca6149be45e5ull},
      {63, 0x958a324ceb064572ull},
   };
   for (const auto & v : vectors)
      EXPECT_EQ(v.hash, (SipHashBytes<2, 4>(VECTOR_K0, VECTOR_K1, message, v.length))) << v.length;
}

TEST(KeyedHash, TheRoundCountsAndTheKeyChangeTheHash)
{
   const char * text = "/host1/node2";
   const uint64 h13 = SipHashBytes<1, 3>(VECTOR_K0, VECTOR_K1, text, 12);
   EXPECT_NE(h13, (SipHashBytes<2, 4>(VECTOR_K0, VECTOR_K1, text, 12)));
   EXPECT_NE(h13, (SipHashBytes<1, 3>(VECTOR_K0 + 1, VECTOR_K1, text, 12)));
   EXPECT_NE(h13, (SipHashBytes<1, 3>(VECTOR_K0, VECTOR_K1 ^ (1ull << 63), text, 12)));
   EXPECT_EQ(h13, (SipHashBytes<1, 3>(VECTOR_K0, VECTOR_K1, text, 12)));
}

TEST(KeyedHash, TheTextHashMeasuresAndHashesInOnePassAsTheBytesHashDoes)
{
   // Every text length around the word boundaries, with the NUL at the end of the bytes or
   // followed by more bytes (which are not part of the text).
   std::string text;
   for (uint32 length = 0; length <= 41; length++)
   {
      for (uint32 trailing : {0u, 1u, 7u, 9u})
      {
         std::vector<uint8> bytes(text.begin(), text.end());
         bytes.push_back(0);
         for (uint32 i = 0; i < trailing; i++) bytes.push_back(static_cast<uint8>('x' + i));
         uint32 measured = 12345;
         EXPECT_EQ(KeyedHashOfBytes(text.data(), length),
            KeyedHashOfText(bytes.data(), static_cast<uint32>(bytes.size()), &measured))
            << length << " " << trailing;
         EXPECT_EQ(length, measured);
      }
      text += static_cast<char>('a' + (length % 26));
   }
   // A NUL inside a word ends the text there.
   const uint8 early[] = {'a', 'b', 0, 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0};
   uint32 measured = 0;
   EXPECT_EQ(KeyedHashOfBytes("ab", 2), KeyedHashOfText(early, sizeof(early), &measured));
   EXPECT_EQ(2u, measured);
}

TEST(KeyedHash, ShortTextsHashExactlyWhetherRememberedOrNot)
{
   // Many more short texts than a thread remembers, each hashed several times in between the
   // others, on this thread and on a new one: always the process key's SipHash-1-3.
   uint64 k0, k1;
   GetProcessHashKey(k0, k1);
   std::vector<std::string> texts;
   for (uint32 i = 0; i < 600; i++) texts.push_back(std::string("f") + std::to_string(i).substr(0, 6));
   texts.push_back("");
   texts.push_back("abcdefg");
   auto check = [&]() {
      for (int round = 0; round < 3; round++)
      {
         for (const std::string & t : texts)
         {
            const uint64 h = SipHashBytes<1, 3>(k0, k1, t.data(), static_cast<uint32>(t.size()));
            const uint32 expected = static_cast<uint32>(h ^ (h >> 32));
            uint32 measured = 0;
            EXPECT_EQ(expected, KeyedHashOfBytes(t.data(), static_cast<uint32>(t.size()))) << t;
            EXPECT_EQ(expected,
               KeyedHashOfText(
                  reinterpret_cast<const uint8 *>(t.c_str()), static_cast<uint32>(t.size() + 1), &measured))
               << t;
            EXPECT_EQ(t.size(), measured);
         }
      }
   };
   check();
   std::thread other(check);
   other.join();
   // Bytes with a NUL among them are hashed as those bytes, not as the text that ends there.
   const std::string withNul("a\0", 2);
   for (uint32 n : {1u, 2u, 1u, 2u})
   {
      const uint64 h = SipHashBytes<1, 3>(k0, k1, withNul.data(), n);
      EXPECT_EQ(static_cast<uint32>(h ^ (h >> 32)), KeyedHashOfBytes(withNul.data(), n)) << n;
   }
}

TEST(KeyedHash, TheEmptyTextHashedFirstOnANewThreadIsItsSipHash)
{
   // The empty text's block is all zeros, as is every slot of a new thread's memo: the first
   // hash there must be computed, by either function, not taken from the empty slot.
   uint64 k0, k1;
   GetProcessHashKey(k0, k1);
   const uint64 h = SipHashBytes<1, 3>(k0, k1, "", 0);
   const uint32 expected = static_cast<uint32>(h ^ (h >> 32));
   uint32 fromBytes = 0, fromText = 0, measured = 1;
   std::thread bytesFirst([&] { fromBytes = KeyedHashOfBytes("", 0); });
   bytesFirst.join();
   std::thread textFirst([&] { fromText = KeyedHashOfText(reinterpret_cast<const uint8 *>(""), 1, &measured); });
   textFirst.join();
   EXPECT_EQ(expected, fromBytes);
   EXPECT_EQ(expected, fromText);
   EXPECT_EQ(0u, measured);
}

TEST(KeyedHash, BothKeySourcesGiveFreshKeys)
{
   for (bool system : {true, false})
   {
      uint8 a[16], b[16];
      MakeHashKey(a, system);
      MakeHashKey(b, system);
      EXPECT_NE(0, memcmp(a, b, sizeof(a))) << system;
      const uint8 zeros[16] = {0};
      EXPECT_NE(0, memcmp(a, zeros, sizeof(a))) << system;
   }
}

TEST(KeyedHash, TheKeyedFunctorsAgreeWithEachOtherAndLeaveTheElfHashAlone)
{
   const char * texts[] = {"", "a", "abc", "/host12/node34", "a text longer than two whole words"};
   for (const char * t : texts)
   {
      const String s(t);
      const uint32 keyed = KeyedHashFunctor<String>()(s);
      EXPECT_EQ(keyed, KeyedHashFunctor<const char *>()(t)) << t;
      EXPECT_EQ(keyed, KeyedHashOfBytes(t, static_cast<uint32>(strlen(t)))) << t;
      EXPECT_EQ(keyed, KeyedHashFunctor<String>()(String(t)));  // the same key for the process
      EXPECT_EQ(CStringHashFunc(t), HashFunctor<String>()(s)) << t;
   }
   EXPECT_EQ(KeyedHashFunctor<const char *>()(""), KeyedHashFunctor<const char *>()(nullptr));

   // A user's own table keyed this way behaves as any other.
   Hashtable<String, int, KeyedHashFunctor<String>> table;
   for (int i = 0; i < 100; i++) ASSERT_EQ(B_NO_ERROR, table.Put(String("k") << i, i));
   for (int i = 0; i < 100; i++) EXPECT_EQ(i, *table.Get(String("k") << i));
   auto it = table.GetIterator();
   EXPECT_STREQ("k0", it.GetNextKey()->Cstr());
}

}  // namespace
