// NetAddress: an IPv4 or IPv6 address in 16 bytes, as a session's peer or a listening address.
//
// An IPv4 address is held in its IPv4-mapped IPv6 form (::ffff:a.b.c.d), so one value covers
// both families and a dual-stack socket's mapped peers read as the IPv4 peers they are.
// Conversion to and from socket addresses and text lives here; nothing else.
//
// Threads: a value, copied freely.
#ifndef NORVEX_NET_NETADDRESS_H
#define NORVEX_NET_NETADDRESS_H

#include <sys/socket.h>

#include "norvex/support/Types.h"
#include "norvex/util/String.h"

namespace norvex {

// Room for the text of any address, its terminating zero included.
static const size_t NETADDRESS_TEXT_SIZE = 48;

class NetAddress {
public:
   // 0.0.0.0.
   NetAddress();

   // address in host byte order (127.0.0.1 is 0x7F000001).
   static NetAddress FromIPv4(uint32 address);
   // The 16 bytes in network order; an IPv4-mapped address becomes that IPv4 address.
   static NetAddress FromIPv6(const uint8 * bytes);

   // Reads "127.0.0.1", "::1", "::", "[fe80::1]" (numbers only, no names). -1 when the text is
   // no address; this value is then unchanged.
   status_t SetFromText(const char * text);

   // Reads the address of an AF_INET or AF_INET6 socket address; -1 for another family or a
   // size too small for its family (this value unchanged).
   status_t SetFromSocketAddress(const struct sockaddr * address, socklen_t size);
   // Fills outAddress (a sockaddr_storage) with this address and port; IPv6 ones as AF_INET6,
   // IPv4 ones as AF_INET unless asIPv6 (then in their mapped form). Returns the size used.
   socklen_t ToSocketAddress(uint16 port, struct sockaddr_storage & outAddress, bool asIPv6 = false) const;

   bool IsIPv4() const;
   bool IsIPv6() const { return !IsIPv4(); }
   // The unspecified address: 0.0.0.0 or ::.
   bool IsUnspecified() const;
   // The IPv4 address in host byte order, 0 for an IPv6 address.
   uint32 GetIPv4() const;
   const uint8 * GetBytes() const { return _bytes; }

   // "127.0.0.1", or the shortest IPv6 text ("::1", "2001:db8::7").
   String ToString() const;
   // The same into buffer (NETADDRESS_TEXT_SIZE bytes hold any), without the heap; returns
   // buffer ("" when it is too small).
   const char * ToText(char * buffer, size_t size) const;

   // The key under which sessions are counted per address: the IPv4 address itself, or for
   // IPv6 the /64 prefix. A host is usually handed a whole /64 (one link's prefix, within which
   // it may take any number of addresses, privacy addresses among them), so counting single
   // IPv6 addresses would let one host open unlimited sessions; a /64 is what one IPv4 address
   // is to a host. The two kinds of key never meet (IPv4 keys sit in ffff:ffff::/32, which
   // is multicast space, never a TCP peer).
   uint64 GetLimitKey() const;

   bool operator==(const NetAddress & rhs) const;
   bool operator!=(const NetAddress & rhs) const { return !(*this == rhs); }

private:
   uint8 _bytes[16];
};

}  // namespace norvex

#endif
