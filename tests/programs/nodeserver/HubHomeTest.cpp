// A home's address segment is one well-formed segment for every kind of peer address.
#include <gtest/gtest.h>

#include <string>

#include "programs/nodeserver/Hub.h"

using namespace norvex;

TEST(HubHome, EveryPeerAddressMakesOneSegment)
{
   const struct {
      const char * address;
      const char * segment;
   } cases[] = {
      {"127.0.0.1", "127.0.0.1"}, {"10.1.2.3", "10.1.2.3"}, {"::1", "::1"}, {"[2001:db8::7]", "2001:db8::7"},
      {"fe80::1:2:3:4", "fe80::1:2:3:4"}, {"::ffff:192.0.2.9", "192.0.2.9"},  // a mapped IPv4 peer is that IPv4 peer
   };
   for (const auto & c : cases)
   {
      NetAddress address;
      ASSERT_EQ(B_NO_ERROR, address.SetFromText(c.address)) << c.address;
      const String segment = FormatHomeAddress(address);
      EXPECT_STREQ(c.segment, segment.Cstr()) << c.address;
      const std::string home = std::string("/") + segment.Cstr() + "/12";
      EXPECT_EQ(nullptr, GetNodePathProblem(home.data(), (uint32) home.size())) << home;
   }
}
