#include "norvex/net/NetAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include "norvex/support/ByteOrder.h"

namespace norvex {

// ::ffff:0:0/96, the IPv4-mapped prefix.
static const uint8 _mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

NetAddress::NetAddress()
{
   memcpy(_bytes, _mappedPrefix, sizeof(_mappedPrefix));
   memset(_bytes + 12, 0, 4);
}

NetAddress NetAddress::FromIPv4(uint32 address)
{
   NetAddress a;
   a._bytes[12] = (uint8) (address >> 24);
   a._bytes[13] = (uint8) (address >> 16);
   a._bytes[14] = (uint8) (address >> 8);
   a._bytes[15] = (uint8) address;
   return a;
}

NetAddress NetAddress::FromIPv6(const uint8 * bytes)
{
   NetAddress a;
   memcpy(a._bytes, bytes, sizeof(a._bytes));
   return a;
}

bool NetAddress::IsIPv4() const
{
   return memcmp(_bytes, _mappedPrefix, sizeof(_mappedPrefix)) == 0;
}

bool NetAddress::IsUnspecified() const
{
   static const uint8 zeros[16] = {0};
   return IsIPv4() ? (GetIPv4() == 0) : (memcmp(_bytes, zeros, sizeof(zeros)) == 0);
}

uint32 NetAddress::GetIPv4() const
{
   if (!IsIPv4()) return 0;
   return ((uint32) _bytes[12] << 24) | ((uint32) _bytes[13] << 16) | ((uint32) _bytes[14] << 8) | _bytes[15];
}

status_t NetAddress::SetFromText(const char * text)
{
   if (text == nullptr) return B_ERROR;
   char inner[INET6_ADDRSTRLEN + 2];
   const size_t length = strlen(text);
   // "[...]" is how an IPv6 address is written beside a port.
   if ((length >= 2) && (text[0] == '[') && (text[length - 1] == ']'))
   {
      if (length - 2 >= sizeof(inner)) return B_ERROR;
      memcpy(inner, text + 1, length - 2);
      inner[length - 2] = '\0';
      text = inner;
   }
   struct in_addr v4;
   if (inet_pton(AF_INET, text, &v4) == 1)
   {
      *this = FromIPv4(ntohl(v4.s_addr));
      return B_NO_ERROR;
   }
   struct in6_addr v6;
   if (inet_pton(AF_INET6, text, &v6) == 1)
   {
      *this = FromIPv6(v6.s6_addr);
      return B_NO_ERROR;
   }
   return B_ERROR;
}

status_t NetAddress::SetFromSocketAddress(const struct sockaddr * address, socklen_t size)
{
   if (address == nullptr) return B_ERROR;
   if ((address->sa_family == AF_INET) && (size >= (socklen_t) sizeof(struct sockaddr_in)))
   {
      *this = FromIPv4(ntohl(((const struct sockaddr_in *) address)->sin_addr.s_addr));
      return B_NO_ERROR;
   }
   if ((address->sa_family == AF_INET6) && (size >= (socklen_t) sizeof(struct sockaddr_in6)))
   {
      *this = FromIPv6(((const struct sockaddr_in6 *) address)->sin6_addr.s6_addr);
      return B_NO_ERROR;
   }
   return B_ERROR;
}

socklen_t NetAddress::ToSocketAddress(uint16 port, struct sockaddr_storage & outAddress, bool asIPv6) const
{
   memset(&outAddress, 0, sizeof(outAddress));
   if (IsIPv4() && (!asIPv6))
   {
      struct sockaddr_in * sa = (struct sockaddr_in *) &outAddress;
      sa->sin_family = AF_INET;
      sa->sin_port = htons(port);
      sa->sin_addr.s_addr = htonl(GetIPv4());
      return sizeof(*sa);
   }
   struct sockaddr_in6 * sa = (struct sockaddr_in6 *) &outAddress;
   sa->sin6_family = AF_INET6;
   sa->sin6_port = htons(port);
   // The unspecified IPv4 address asked for as IPv6 is "::", every address of both families.
   if (IsIPv4() && IsUnspecified()) memset(sa->sin6_addr.s6_addr, 0, 16);
   else memcpy(sa->sin6_addr.s6_addr, _bytes, 16);
   return sizeof(*sa);
}

const char * NetAddress::ToText(char * buffer, size_t size) const
{
   if (size == 0) return buffer;
   const bool v4 = IsIPv4();
   if (inet_ntop(v4 ? AF_INET : AF_INET6, v4 ? (_bytes + 12) : _bytes, buffer, (socklen_t) size) == nullptr)
      buffer[0] = '\0';
   return buffer;
}

String NetAddress::ToString() const
{
   char text[NETADDRESS_TEXT_SIZE];
   return String(ToText(text, sizeof(text)));
}

uint64 NetAddress::GetLimitKey() const
{
   if (IsIPv4()) return 0xFFFFFFFF00000000ull | GetIPv4();
   uint64 prefix = 0;
   for (int i = 0; i < 8; i++) prefix = (prefix << 8) | _bytes[i];
   return prefix;
}

bool NetAddress::operator==(const NetAddress & rhs) const
{
   return memcmp(_bytes, rhs._bytes, sizeof(_bytes)) == 0;
}

}  // namespace norvex
