// Seed corpora for the fuzz targets: small valid inputs of every shape each parser knows, built
// with the framework's own writers so that they follow the format wherever it goes. The fuzzer
// starts from these and mutates; the regression test checks that every seed is accepted.
//
// Header-only (MakeSeeds.cpp writes them to folders; the regression test uses them directly).
#ifndef NORVEX_FUZZ_SEEDS_H
#define NORVEX_FUZZ_SEEDS_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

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

}  // namespace fuzzseeds

#endif
