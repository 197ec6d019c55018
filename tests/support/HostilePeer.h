// Hostile bytes for end-to-end tests, and a hostile server for nodepeek: frames with lying
// headers, bodies whose counts lie, messages nested past the reader's depth limit, and a
// one-connection peer that plays a script against the real nodepeek process. Loopback only;
// every wait carries a generous hang guard that is no speed target.
#ifndef NORVEX_TESTS_SUPPORT_HOSTILEPEER_H
#define NORVEX_TESTS_SUPPORT_HOSTILEPEER_H

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "norvex/message/Message.h"
#include "norvex/net/SocketHelpers.h"
#include "norvex/support/ByteOrder.h"
#include "programs/nodepeek/NodePeek.h"
#include "tests/support/FrameBytes.h"

namespace hostile {

static const int kHangGuardMillis = 120000;

// The line nodepeek ends a listing with when the answer broke off before its sync reply.
static const char * const kCut = "[E] TCP connection was cut prematurely!\n";

// Whether a listing (preamble times removed) ends with that line: the answer was not complete.
inline bool EndsCut(const std::string & listing)
{
   const std::string cut = kCut;
   return (listing.size() >= cut.size()) && (listing.compare(listing.size() - cut.size(), cut.size(), cut) == 0);
}

inline std::string Word(uint32_t w)
{
   std::string s(4, '\0');
   norvex::WriteLE32(&s[0], w);
   return s;
}

using testsupport::Flat;
using testsupport::Frame;
using testsupport::Header;

// The bytes of one entry of a flattened message.
inline std::string Entry(const std::string & name, uint32_t typeCode, const std::string & data)
{
   return Word((uint32_t) name.size() + 1) + name + std::string(1, '\0') + Word(typeCode) +
      Word((uint32_t) data.size()) + data;
}

inline std::string MessageBody(uint32_t what, const std::vector<std::string> & entries)
{
   std::string body = Word(0x504D3030) + Word(what) + Word((uint32_t) entries.size());
   for (const std::string & e : entries) body += e;
   return body;
}

// The two frames nodepeek sends for pattern: the query, then the sync request.
inline std::string QueryFrames(const std::string & pattern)
{
   norvex::Message query(norvex::QUERY_WHAT);
   EXPECT_EQ(norvex::B_NO_ERROR, query.AddString(norvex::QUERY_PATTERN_FIELD, norvex::String(pattern.c_str())));
   return Frame(query) + Frame(norvex::Message(norvex::SYNC_REQUEST_WHAT));
}

// A message with one string field whose count word claims a million strings while the block
// holds two short ones: the reader must run out of bytes, not reserve a million strings.
inline std::string MillionStringsBody(uint32_t what, const std::string & fieldName)
{
   const std::string oneString = Word(2) + std::string("x", 2);
   const std::string block = Word(1000000) + oneString + oneString;
   return MessageBody(what, {Entry(fieldName, norvex::TYPE_STRING, block)});
}

// A message (what code what) whose field outerName holds a chain of messages nested levels
// deep: the outermost message is level 0, its nested one level 1, and so on down to the empty
// message at level `levels`. Written front to back from the sizes, so deep chains cost no more
// than their bytes.
inline std::string NestedBody(uint32_t what, const std::string & outerName, uint32_t levels)
{
   // A message holding only an "n" entry with one item: header, name size, "n" and its NUL,
   // type code, data size, the item's byte count.
   const uint32_t innerEntryFixed = 12 + 4 + 2 + 4 + 4 + 4;
   std::string body;
   body.reserve(levels * innerEntryFixed + 64 + outerName.size());
   // size[i]: the flattened size of the message at level i.
   std::vector<uint32_t> size(levels + 1);
   size[levels] = 12;
   for (uint32_t i = levels; i-- > 1;) size[i] = size[i + 1] + innerEntryFixed;
   for (uint32_t i = 0; i < levels; i++)
   {
      const std::string name = (i == 0) ? outerName : std::string("n");
      body += Word(0x504D3030) + Word((i == 0) ? what : 0) + Word(1);
      body += Word((uint32_t) name.size() + 1) + name + std::string(1, '\0') + Word(norvex::TYPE_MESSAGE);
      body += Word(size[i + 1] + 4) + Word(size[i + 1]);
   }
   body += Word(0x504D3030) + Word(0) + Word(0);
   return body;
}

// A one-connection server on a free loopback port. The test starts the client, then Accept()s
// it and plays steps on the connection; every wait gives up after the hang guard.
class Peer {
public:
   Peer() { _listener = norvex::CreateAcceptingSocket(0, 5, &_port, norvex::LOCALHOST_IP); }
   ~Peer()
   {
      if (_conn >= 0) close(_conn);
      if (_listener >= 0) close(_listener);
   }

   uint16_t Port() const { return _port; }

   bool Accept()
   {
      struct pollfd p = {_listener, POLLIN, 0};
      if (poll(&p, 1, kHangGuardMillis) <= 0) return false;
      _conn = accept(_listener, nullptr, nullptr);
      const int one = 1;
      if (_conn >= 0) setsockopt(_conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return _conn >= 0;
   }

   // Reads until the client has sent n whole frames; false if it closes first.
   bool AwaitFrames(size_t n)
   {
      while (CountFrames() < n)
      {
         if (!ReadSome()) return false;
      }
      return true;
   }

   bool Send(const std::string & bytes)
   {
      size_t done = 0;
      while (done < bytes.size())
      {
         const ssize_t w = send(_conn, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
         if (w <= 0) return false;
         done += (size_t) w;
      }
      return true;
   }

   // One send per byte, with a short pause between them, so that they arrive apart.
   bool Trickle(const std::string & bytes)
   {
      for (char c : bytes)
      {
         if (send(_conn, &c, 1, MSG_NOSIGNAL) != 1) return false;
         usleep(500);
      }
      return true;
   }

   void Close()
   {
      if (_conn >= 0) close(_conn);
      _conn = -1;
   }

   // Reads until the client closes its end (true), or the hang guard runs out (false).
   bool AwaitClientClose()
   {
      while (true)
      {
         if (!ReadSome()) return _closed;
      }
   }

   const std::string & Received() const { return _received; }

private:
   bool ReadSome()
   {
      struct pollfd p = {_conn, POLLIN, 0};
      if (poll(&p, 1, kHangGuardMillis) <= 0) return false;
      char buf[4096];
      const ssize_t n = recv(_conn, buf, sizeof(buf), 0);
      if (n <= 0)
      {
         _closed = true;
         return false;
      }
      _received.append(buf, (size_t) n);
      return true;
   }

   size_t CountFrames() const
   {
      size_t frames = 0, at = 0;
      while (_received.size() - at >= 8)
      {
         const uint64_t frame = 8 + (uint64_t) norvex::ReadLE32(_received.data() + at);
         if (_received.size() - at < frame) break;
         at += (size_t) frame;
         frames++;
      }
      return frames;
   }

   int _listener = -1;
   int _conn = -1;
   uint16_t _port = 0;
   bool _closed = false;
   std::string _received;
};

}  // namespace hostile

#endif
