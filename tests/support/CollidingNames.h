// Field names built to share one value of the ELF hash (CStringHashFunc), for the tests that
// show a peer cannot make a message's field table crawl with them.
#ifndef NORVEX_TESTS_COLLIDINGNAMES_H
#define NORVEX_TESTS_COLLIDINGNAMES_H

#include <stdint.h>

#include <string>
#include <vector>

namespace testsupport {

// "Ab" and "BR" move the ELF hash from any state to the same state ('A' * 16 + 'b' equals
// 'B' * 16 + 'R', and the top nibble is folded alike), so every name made of such blocks has
// the same hash: 2^blocks names, each "/" and 2 * blocks letters.
inline std::vector<std::string> ElfCollidingNames(int blocks)
{
   std::vector<std::string> names;
   for (uint32_t bits = 0; bits < (1u << blocks); bits++)
   {
      std::string name = "/";
      for (int b = 0; b < blocks; b++) name += ((bits >> b) & 1) ? "BR" : "Ab";
      names.push_back(name);
   }
   return names;
}

}  // namespace testsupport

#endif
