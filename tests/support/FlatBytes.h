// Byte vectors for checking flattened forms exactly: the Bytes type, FlattenOf (which also
// catches a Flatten that writes past FlattenedSize) and UnflattenFrom. Header only; works on
// anything with the Flatten/FlattenedSize/Unflatten trio (every Flattenable, Message). One thread.
#ifndef NORVEX_TESTS_FLATBYTES_H
#define NORVEX_TESTS_FLATBYTES_H

#include <gtest/gtest.h>

#include <vector>

#include "norvex/support/Types.h"

namespace testsupport {

typedef std::vector<norvex::uint8> Bytes;

// The flattened bytes of f. One guard byte past the end must survive Flatten untouched.
template <class T> Bytes FlattenOf(const T & f)
{
   Bytes out(f.FlattenedSize() + 1, 0xEE);
   f.Flatten(out.data());
   EXPECT_EQ(0xEE, out.back()) << "Flatten wrote past FlattenedSize";
   out.pop_back();
   return out;
}

template <class T> norvex::status_t UnflattenFrom(T & f, const Bytes & b)
{
   return f.Unflatten(b.data(), static_cast<norvex::uint32>(b.size()));
}

}  // namespace testsupport

#endif
