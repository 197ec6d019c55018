// TCP socket helpers: thin wrappers over the BSD socket calls for TCP.
//
// Name lookup, blocking and non-blocking connection set-up, listening and accepting, address
// conversion to and from dotted text, the blocking-mode switch and a connected loopback pair.
// Addresses are uint32 in host byte order with the first dotted component in the top byte
// (127.0.0.1 is 0x7F000001); 0 means "no address". Ports are uint16 in host byte order. The
// host-name forms of Connect, ConnectWithTimeout and ConnectToHost reach IPv4 and IPv6 hosts
// alike: a dotted IPv4 text or an IPv6 literal is used as it is, a name is looked up for both
// families.
// Sockets are plain descriptors; a negative one means "no socket", and every function given one
// returns its failure value at once. A returned socket belongs to the caller; a function that
// fails part-way closes every socket it created itself. Only the Connect* functions
// log (at LOG_INFO).
//
// Threads: the only state is the loopback override, a plain variable meant to be set before
// other threads use these functions. The platform's name lookup may not be reentrant.
#ifndef NORVEX_NET_SOCKETHELPERS_H
#define NORVEX_NET_SOCKETHELPERS_H

#include "norvex/net/NetAddress.h"
#include "norvex/support/Types.h"
#include "norvex/util/String.h"

namespace norvex {

static const uint32 LOCALHOST_IP = 0x7F000001;  // 127.0.0.1

// While set (not 0), GetHostByName and GetPeerIPAddress report this address in place of
// 127.0.0.1. 0 switches the replacement off; it starts off.
void SetLocalHostIPOverride(uint32 address);
uint32 GetLocalHostIPOverride();

// The address of a dotted IPv4 text, or else of a host name looked up with the platform's
// resolver; 0 if neither works (also for a null text). The dotted texts 0.0.0.0 and
// 255.255.255.255 are not taken as dotted addresses and go through the lookup.
uint32 GetHostByName(const char * hostName);

// A connected, blocking TCP socket to hostName:port (IPv4 or IPv6, see ConnectToHost), or -1.
// A host that does not resolve gives -1 without any log output; otherwise the log lines show
// hostName as given.
[[nodiscard]] int Connect(const char * hostName, uint16 port, const char * logTitle, bool errorsOnly);

// A connected, blocking TCP socket to hostAddress:port, or -1. With logTitle null nothing is
// logged; with errorsOnly set only failures are. logHostName is the host shown in the lines
// (null: the dotted form of hostAddress). Blocks for as long as the platform's connect takes.
[[nodiscard]] int Connect(
   uint32 hostAddress, uint16 port, const char * logHostName, const char * logTitle, bool errorsOnly);

// As the Connect above, but gives up when no connection is made within maxMicros
// (NORVEX_TIME_NEVER: no limit). It logs exactly Connect's lines: running out of time is a
// failure like a refusal. optTimedOut, when not null, is set to whether the time ran out. A
// host that does not resolve gives -1 at once, without logging; the lookup is not bounded.
// ConnectToHost below is the same call and also says why it failed.
[[nodiscard]] int ConnectWithTimeout(const char * hostName, uint16 port, const char * logTitle, bool errorsOnly,
   uint64 maxMicros, bool * optTimedOut = nullptr);

// Why ConnectToHost made no connection.
struct ConnectFailureInfo {
   bool unresolved = false;  // the host did not resolve: nothing was tried and nothing logged
   bool timedOut = false;  // the time limit ran out first
   int systemError = 0;  // the error number of the last failed call (ETIMEDOUT for a time-out), or 0
   char reason[192] = "";  // the resolver's or the system's text for it ("Connection refused")
};

// The most addresses of one name that are tried: a resolver's answer can be long, and each
// attempt may take as long as the platform's connect does.
static const uint32 CONNECT_MAX_ADDRESSES = 16;

// A connected, blocking TCP socket to hostName:port, or -1, logging as Connect does (the lines
// show hostName as given). hostName is a dotted IPv4 text (read as GetHostByName reads it,
// without a lookup), an IPv6 literal ("::1", without a lookup), or a name looked up for both
// families; the addresses a name gives are tried in the resolver's order (at most
// CONNECT_MAX_ADDRESSES) until one connects, all within maxMicros (NORVEX_TIME_NEVER: no
// limit; the lookup itself is not bounded). The loopback override stands in for 127.0.0.1 and
// ::1 alike. On failure, optFailure (when not null) says why; it is cleared on success.
[[nodiscard]] int ConnectToHost(const char * hostName, uint16 port, const char * logTitle, bool errorsOnly,
   uint64 maxMicros, ConnectFailureInfo * optFailure = nullptr);

// ConnectWithTimeout's address form that also says why it failed, as ConnectToHost does.
[[nodiscard]] int ConnectToAddress(uint32 hostAddress, uint16 port, const char * logHostName, const char * logTitle,
   bool errorsOnly, uint64 maxMicros, ConnectFailureInfo * optFailure = nullptr);

// The address form of ConnectWithTimeout. Within a limit the connection is made on a
// non-blocking socket, switched back to blocking mode once connected, so the result is
// Connect's; without one this is Connect.
[[nodiscard]] int ConnectWithTimeout(uint32 hostAddress, uint16 port, const char * logHostName, const char * logTitle,
   bool errorsOnly, uint64 maxMicros, bool * optTimedOut = nullptr);

// Closes the descriptor unless it is negative; the platform's result is ignored.
void CloseSocket(int socket);

// A socket listening on localAddress:port (address 0 for every interface, port 0 to let the
// system choose), with reuse-address set, or -1. When outPort is not null it receives the
// port really bound (0 if it cannot be read back).
int CreateAcceptingSocket(uint16 port, int backlog, uint16 * outPort, uint32 localAddress);

// The next connection on a listening socket, or a negative value. The peer's address is dropped.
int Accept(int listeningSocket);

// A non-blocking socket whose connection to hostAddress:port is made (outIsReady true) or under
// way (outIsReady false; finish with FinalizeAsyncConnect once it selects writable), or -1 with
// outIsReady untouched.
[[nodiscard]] int ConnectAsync(uint32 hostAddress, uint16 port, bool & outIsReady);

// 0 if the connection started by ConnectAsync is established, else -1.
status_t FinalizeAsyncConnect(int socket);

// The dotted text of an address, most significant byte first ("0.0.0.0" for 0).
String Inet_NtoA(uint32 address);

// The address of a dotted text, by a forgiving scan: components are read where the text starts
// and after each '.', each as a decimal number taken modulo 256 (text that is no number reads
// as 0); missing components are 0 and components after the fourth are ignored. Null gives 0.
uint32 Inet_AtoN(const char * text);

// The connected peer's IPv4 address (with the loopback override applied), or 0.
uint32 GetPeerIPAddress(int socket);

// Clears (enabled) or sets (not enabled) the descriptor's non-blocking flag, keeping every
// other flag. 0 on success, -1 on failure or for a negative socket.
status_t SetSocketBlockingEnabled(int socket, bool enabled);

// Two TCP sockets connected to each other over 127.0.0.1, both in the given blocking mode.
// 0 on success; on failure both outputs are -1 and nothing stays open.
status_t CreateConnectedSocketPair(int & socket1, int & socket2, bool blocking);

// ---- Listening on either family ----

// As CreateAcceptingSocket above, on localAddress of either family: an IPv4 address listens
// for IPv4 only; "::" (or 0.0.0.0 with dualStack) listens for both families on every
// interface, IPv4 peers arriving in their mapped form; any other IPv6 address listens for
// IPv6 only. -1 (errno set, nothing left open) on failure.
int CreateAcceptingSocket(
   uint16 port, int backlog, uint16 * outPort, const NetAddress & localAddress, bool dualStack = false);

}  // namespace norvex

#endif
