#include <gtest/gtest.h>

#include "norvex/client/NodePeek.h"

using namespace norvex;

TEST(NodePeekArguments, PortTextFollowsAtoiThenZeroThenLow16Bits)
{
   // The zero test comes before the cut to 16 bits. Texts that atoi reads as 0 therefore give
   // 2960, while "65536" passes the test and is then cut to 0. In the same way 70000 - 65536 =
   // 4464, and -1 keeps its low 16 bits, 65535.
   const struct { const char * text; uint16 port; } cases[] = {
      {"2960", 2960}, {"0", 2960}, {"abc", 2960}, {"", 2960},
      {"70000", 4464}, {"-1", 65535}, {"65536", 0}, {"2961xyz", 2961},
      {"  80", 80}, {"+81", 81},
   };
   for (const auto & c : cases) EXPECT_EQ(c.port, ParseNodePeekPort(c.text)) << "text '" << c.text << "'";
}

TEST(NodePeekArguments, DefaultsAndExtraArguments)
{
   char prog[] = "nodepeek", host[] = "10.0.0.1", port[] = "1234", name[] = "foo", extra[] = "bar";
   char * none[] = {prog};
   NodePeekArguments a = ParseNodePeekArguments(1, none);
   EXPECT_STREQ("localhost", a.host);
   EXPECT_EQ(2960, a.port);
   EXPECT_EQ(nullptr, a.nodeName);

   // The fifth entry has no place in the result: host, port and name must come out as if it were
   // absent.
   char * all[] = {prog, host, port, name, extra};
   a = ParseNodePeekArguments(5, all);
   EXPECT_STREQ("10.0.0.1", a.host);
   EXPECT_EQ(1234, a.port);
   EXPECT_STREQ("foo", a.nodeName);
}
