#include "norvex/util/KeyedHash.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <time.h>
#include <unistd.h>

#if defined(__linux__) && defined(__has_include)
#if __has_include(<sys/random.h>)
#include <sys/random.h>
#define NORVEX_HAVE_GETRANDOM 1
#endif
#endif

namespace norvex {

namespace {

// Reads numBytes random bytes from the operating system: getrandom without waiting for the
// pool (early in boot it may not be ready, and a server started then must not hang), else
// /dev/urandom, which never waits. False when neither gives them all.
bool ReadSystemRandom(uint8 * out, size_t numBytes)
{
#ifdef NORVEX_HAVE_GETRANDOM
   size_t got = 0;
   while (got < numBytes)
   {
      const ssize_t r = getrandom(out + got, numBytes - got, GRND_NONBLOCK);
      if (r > 0) got += static_cast<size_t>(r);
      else if ((r < 0) && (errno == EINTR)) continue;
      else break;
   }
   if (got == numBytes) return true;
#endif
   const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
   if (fd < 0) return false;
   size_t read = 0;
   while (read < numBytes)
   {
      const ssize_t r = ::read(fd, out + read, numBytes - read);
      if (r > 0) read += static_cast<size_t>(r);
      else if ((r < 0) && (errno == EINTR)) continue;
      else break;
   }
   (void) close(fd);
   return read == numBytes;
}

uint64 Nanoseconds(clockid_t clock)
{
   struct timespec ts;
   if (clock_gettime(clock, &ts) != 0) return 0;
   return static_cast<uint64>(ts.tv_sec) * 1000000000ull + static_cast<uint64>(ts.tv_nsec);
}

int _fallbackStatic;

// What a peer cannot see: the clocks to the nanosecond (and the cycle counter where there is
// one), the process ids, and where the loader put the stack, the data and the code. Each word
// goes through SipHash under two fixed keys, giving the key's two halves.
void MakeFallbackKey(uint8 * key)
{
   int onStack = 0;
   uint64 words[8];
   words[0] = Nanoseconds(CLOCK_REALTIME);
   words[1] = Nanoseconds(CLOCK_MONOTONIC);
   words[2] = static_cast<uint64>(getpid()) | (static_cast<uint64>(getppid()) << 32);
   words[3] = reinterpret_cast<uintptr_t>(&onStack);
   words[4] = reinterpret_cast<uintptr_t>(&_fallbackStatic);
   words[5] = reinterpret_cast<uintptr_t>(&MakeFallbackKey);
   words[6] = reinterpret_cast<uintptr_t>(key);
#if defined(__x86_64__) || defined(__i386__)
   words[7] = __builtin_ia32_rdtsc();
#else
   words[7] = Nanoseconds(CLOCK_PROCESS_CPUTIME_ID);
#endif
   WriteLE64(key, SipHashBytes<2, 4>(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, words, sizeof(words)));
   WriteLE64(key + 8, SipHashBytes<2, 4>(0x1716151413121110ull, 0x1f1e1d1c1b1a1918ull, words, sizeof(words)));
}

}  // namespace

void MakeHashKey(uint8 * key, bool systemSource)
{
   if ((systemSource) && (ReadSystemRandom(key, 16))) return;
   MakeFallbackKey(key);
}

ProcessHashKey::ProcessHashKey()
{
   uint8 bytes[16];
   MakeHashKey(bytes);
   k0 = ReadLE64(bytes);
   k1 = ReadLE64(bytes + 8);
}

}  // namespace norvex
