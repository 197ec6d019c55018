// The keyed hash of byte strings: SipHash (Aumasson and Bernstein), a pseudo-random function of
// a 128-bit secret key, with a key chosen at random once per process.
//
// A table keyed by texts that come from a peer cannot use a fixed hash: the peer can choose
// texts that share one bucket and make every insertion walk all of them (quadratic time).
// Without the key the hash of a text cannot be predicted, so neither can collisions. SipHash-1-3
// (one compression and three finalization rounds) is the variant used here, as in other
// hash-table implementations; SipHashBytes takes the round counts as parameters so that the
// published SipHash-2-4 vectors check the same code.
//
// The process key comes from the operating system's random source (getrandom, else
// /dev/urandom); should both fail, from the clocks, the process id and the addresses the loader
// chose, mixed through SipHash, which a remote peer cannot reproduce. It is made at the first
// use, in any thread, and never changes; a forked child keeps its parent's.
//
// Threads: every function here may be called from any thread.
#ifndef NORVEX_UTIL_KEYEDHASH_H
#define NORVEX_UTIL_KEYEDHASH_H

#include "norvex/support/ByteOrder.h"
#include "norvex/support/Types.h"

namespace norvex {

namespace keyedhash {

inline uint64 RotateLeft(uint64 v, int bits)
{
   return (v << bits) | (v >> (64 - bits));
}

// The SipHash state and its round function.
struct State {
   uint64 v0, v1, v2, v3;

   State(uint64 k0, uint64 k1)
      : v0(k0 ^ 0x736f6d6570736575ull), v1(k1 ^ 0x646f72616e646f6dull), v2(k0 ^ 0x6c7967656e657261ull),
        v3(k1 ^ 0x7465646279746573ull)
   {}

   void Round()
   {
      v0 += v1;
      v1 = RotateLeft(v1, 13);
      v1 ^= v0;
      v0 = RotateLeft(v0, 32);
      v2 += v3;
      v3 = RotateLeft(v3, 16);
      v3 ^= v2;
      v0 += v3;
      v3 = RotateLeft(v3, 21);
      v3 ^= v0;
      v2 += v1;
      v1 = RotateLeft(v1, 17);
      v1 ^= v2;
      v2 = RotateLeft(v2, 32);
   }

   template <int C> void Compress(uint64 m)
   {
      v3 ^= m;
      for (int i = 0; i < C; i++) Round();
      v0 ^= m;
   }

   template <int D> uint64 Finish()
   {
      v2 ^= 0xff;
      for (int i = 0; i < D; i++) Round();
      return v0 ^ v1 ^ v2 ^ v3;
   }
};

// The 0 to 7 bytes at tail as a little-endian word, read without a byte loop: two words that
// may overlap for 4 to 7 bytes, three bytes that may coincide for 1 to 3 (a byte read twice
// lands on the same bits both times).
inline uint64 TailWord(const uint8 * tail, uint32 tailBytes)
{
   if (tailBytes >= 4)
   {
      return (uint64) ReadLE32(tail) | (((uint64) ReadLE32(tail + tailBytes - 4)) << (8 * (tailBytes - 4)));
   }
   if (tailBytes == 0) return 0;
   return (uint64) tail[0] | (((uint64) tail[tailBytes / 2]) << (8 * (tailBytes / 2))) |
      (((uint64) tail[tailBytes - 1]) << (8 * (tailBytes - 1)));
}

// The last block: the length's low byte on top, the 0 to 7 bytes that are left below it.
inline uint64 LastBlock(const uint8 * tail, uint32 tailBytes, uint32 totalBytes)
{
   return (((uint64) (totalBytes & 0xff)) << 56) | TailWord(tail, tailBytes);
}

}  // namespace keyedhash

// SipHash-C-D of the numBytes bytes at data under the key (k0, k1): the key's 16 bytes read as
// two little-endian words, as the published description does.
template <int C, int D> uint64 SipHashBytes(uint64 k0, uint64 k1, const void * data, uint32 numBytes)
{
   const uint8 * p = static_cast<const uint8 *>(data);
   keyedhash::State s(k0, k1);
   const uint32 whole = numBytes & ~7u;
   for (uint32 i = 0; i < whole; i += 8) s.Compress<C>(ReadLE64(p + i));
   s.Compress<C>(keyedhash::LastBlock(p + whole, numBytes - whole, numBytes));
   return s.Finish<D>();
}

// Fills the 16 bytes at key with a new key: the operating system's random bytes or, when it has
// none to give (or systemSource is false, for tests), the fallback's. The process key is made
// by one call of this.
void MakeHashKey(uint8 * key, bool systemSource = true);

// The process key as two words; made at the first use (see the file comment).
struct ProcessHashKey {
   ProcessHashKey();
   uint64 k0, k1;
};

inline void GetProcessHashKey(uint64 & k0, uint64 & k1)
{
   static const ProcessHashKey key;  // made once, at the first call, whichever thread makes it
   k0 = key.k0;
   k1 = key.k1;
}

namespace keyedhash {

// SipHash's 64 bits folded to the 32 a table uses: every hash of a text here ends so, so that a
// text hashes alike whichever function hashed it.
inline uint32 Fold(uint64 h)
{
   return (uint32) (h ^ (h >> 32));
}

// A remembered hash of a text shorter than 8 bytes, whose SipHash input is the one block
// below (the length in the top byte); the tag is that block with its top bit set, so the
// zeroed slots of a new thread match no block.
struct ShortTextMemo {
   uint64 tag;
   uint32 hash;
};

// The folded SipHash-1-3 of one last block, from this thread's memo of recent short texts when
// it holds the block (field names repeat from message to message, and the four rounds are most
// of a short name's cost). The memo only ever holds exact hashes, so it changes no result; its
// slot is chosen without the key, which it therefore cannot reveal, and texts that share a slot
// only cost the rounds again.
inline uint32 HashOfShortBlock(uint64 block)
{
   static thread_local ShortTextMemo memo[64];
   ShortTextMemo & slot = memo[(block * 0x9E3779B97F4A7C15ull) >> 58];
   const uint64 tag = block | (1ull << 63);
   if (slot.tag == tag) return slot.hash;
   uint64 k0, k1;
   GetProcessHashKey(k0, k1);
   State s(k0, k1);
   s.Compress<1>(block);
   slot.tag = tag;
   slot.hash = Fold(s.Finish<3>());
   return slot.hash;
}

}  // namespace keyedhash

// The keyed hash of the numBytes bytes at data, folded to 32 bits: what the keyed functors of
// util/Hashtable.h give for a text of those bytes.
inline uint32 KeyedHashOfBytes(const void * data, uint32 numBytes)
{
   if (numBytes < 8)
      return keyedhash::HashOfShortBlock(keyedhash::LastBlock(static_cast<const uint8 *>(data), numBytes, numBytes));
   uint64 k0, k1;
   GetProcessHashKey(k0, k1);
   return keyedhash::Fold(SipHashBytes<1, 3>(k0, k1, data, numBytes));
}

// KeyedHashOfBytes of the text at bytes, which ends at its first NUL, found in the same pass:
// *length receives the text's length. Precondition: one of the first maxBytes bytes is a NUL
// (the bytes are never read past it, nor past maxBytes).
inline uint32 KeyedHashOfText(const uint8 * bytes, uint32 maxBytes, uint32 * length)
{
   // Whole words without a NUL are compressed as they are read; the word with the first NUL
   // holds the tail. Fewer than 8 bytes left are read padded with zeros, so such a word always
   // holds one (and a text without its NUL, against the precondition, ends at maxBytes).
   // The lowest bit of zeros is the top bit of the first zero byte: the bits below it are the
   // tail's bytes (and seven zero bits of that byte).
   uint64 word = (maxBytes >= 8) ? ReadLE64(bytes) : keyedhash::TailWord(bytes, maxBytes);
   uint64 zeros = ZeroByteMask(word);
   if (zeros != 0)
   {
      const uint32 tail = (uint32) (__builtin_ctzll(zeros) / 8);
      *length = tail;
      return keyedhash::HashOfShortBlock((((uint64) tail) << 56) | (word & ((zeros & (0 - zeros)) - 1)));
   }
   uint64 k0, k1;
   GetProcessHashKey(k0, k1);
   keyedhash::State s(k0, k1);
   uint32 at = 0;
   while (true)
   {
      s.Compress<1>(word);
      at += 8;
      const uint32 left = maxBytes - at;
      word = (left >= 8) ? ReadLE64(bytes + at) : keyedhash::TailWord(bytes + at, left);
      zeros = ZeroByteMask(word);
      if (zeros != 0) break;
   }
   const uint32 tail = (uint32) (__builtin_ctzll(zeros) / 8);
   *length = at + tail;
   s.Compress<1>((((uint64) ((at + tail) & 0xff)) << 56) | (word & ((zeros & (0 - zeros)) - 1)));
   return keyedhash::Fold(s.Finish<3>());
}

}  // namespace norvex

#endif
