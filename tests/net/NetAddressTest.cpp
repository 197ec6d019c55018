// NetAddress: text and socket-address conversions of both families, and the key that counts
// sessions per address (an IPv4 address, or an IPv6 /64).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include "norvex/net/NetAddress.h"

using namespace norvex;

TEST(NetAddress, ReadsAndWritesTheTextOfBothFamilies)
{
   const struct {
      const char * text;
      const char * written;  // null: refused
      bool v4;
   } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"::1", "::1", false},
      {"::", "::", false},
      {"[2001:db8::7]", "2001:db8::7", false},
      {"2001:0db8:0000:0000:0000:0000:0000:0007", "2001:db8::7", false},
      {"::ffff:10.1.2.3", "10.1.2.3", true},  // a mapped address is the IPv4 one
      {"localhost", nullptr, false},
      {"1.2.3", nullptr, false},
      {"[::1", nullptr, false},
      {"", nullptr, false},
   };
   for (const auto & c : cases)
   {
      NetAddress a = NetAddress::FromIPv4(0x01020304);
      const status_t r = a.SetFromText(c.text);
      if (c.written == nullptr)
      {
         EXPECT_EQ(B_ERROR, r) << c.text;
         EXPECT_EQ(0x01020304u, a.GetIPv4()) << c.text;  // unchanged
         continue;
      }
      ASSERT_EQ(B_NO_ERROR, r) << c.text;
      EXPECT_STREQ(c.written, a.ToString().Cstr()) << c.text;
      EXPECT_EQ(c.v4, a.IsIPv4()) << c.text;
   }
   EXPECT_EQ(B_ERROR, NetAddress().SetFromText(nullptr));
   EXPECT_EQ(0x7F000001u, NetAddress::FromIPv4(0x7F000001).GetIPv4());
   NetAddress v6;
   ASSERT_EQ(B_NO_ERROR, v6.SetFromText("::1"));
   EXPECT_EQ(0u, v6.GetIPv4());
}

TEST(NetAddress, GoesToAndFromSocketAddresses)
{
   NetAddress v6;
   ASSERT_EQ(B_NO_ERROR, v6.SetFromText("2001:db8::9"));
   struct sockaddr_storage sa;
   ASSERT_EQ((socklen_t) sizeof(struct sockaddr_in6), v6.ToSocketAddress(2960, sa));
   EXPECT_EQ(AF_INET6, sa.ss_family);
   EXPECT_EQ(htons(2960), ((struct sockaddr_in6 *) &sa)->sin6_port);
   NetAddress back;
   ASSERT_EQ(B_NO_ERROR, back.SetFromSocketAddress((struct sockaddr *) &sa, sizeof(struct sockaddr_in6)));
   EXPECT_EQ(v6, back);
   // Too short for its family, or another family: refused, unchanged.
   EXPECT_EQ(B_ERROR, back.SetFromSocketAddress((struct sockaddr *) &sa, sizeof(struct sockaddr_in)));
   sa.ss_family = AF_UNIX;
   EXPECT_EQ(B_ERROR, back.SetFromSocketAddress((struct sockaddr *) &sa, sizeof(sa)));
   EXPECT_EQ(v6, back);

   const NetAddress v4 = NetAddress::FromIPv4(0x7F000001);
   ASSERT_EQ((socklen_t) sizeof(struct sockaddr_in), v4.ToSocketAddress(80, sa));
   EXPECT_EQ(htonl(0x7F000001), ((struct sockaddr_in *) &sa)->sin_addr.s_addr);
   // As IPv6: its mapped form; the unspecified IPv4 address becomes "::".
   ASSERT_EQ((socklen_t) sizeof(struct sockaddr_in6), v4.ToSocketAddress(80, sa, true));
   ASSERT_EQ(B_NO_ERROR, back.SetFromSocketAddress((struct sockaddr *) &sa, sizeof(struct sockaddr_in6)));
   EXPECT_EQ(v4, back);
   ASSERT_EQ((socklen_t) sizeof(struct sockaddr_in6), NetAddress().ToSocketAddress(80, sa, true));
   const uint8 zeros[16] = {0};
   EXPECT_EQ(0, memcmp(zeros, ((struct sockaddr_in6 *) &sa)->sin6_addr.s6_addr, 16));
}

TEST(NetAddress, CountsIPv6PeersByTheirSlash64)
{
   const auto key = [](const char * text) {
      NetAddress a;
      EXPECT_EQ(B_NO_ERROR, a.SetFromText(text)) << text;
      return a.GetLimitKey();
   };
   EXPECT_EQ(key("2001:db8:1:2::1"), key("2001:db8:1:2:ffff:ffff:ffff:ffff"));
   EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
   EXPECT_NE(key("10.0.0.1"), key("10.0.0.2"));
   EXPECT_EQ(key("10.0.0.1"), key("::ffff:10.0.0.1"));
   // No IPv4 key is an IPv6 prefix's: not even that of ::/64 or of the mapped range's /64.
   EXPECT_NE(key("0.0.0.0"), key("::"));
   EXPECT_NE(key("0.0.0.0"), key("::2"));
}
