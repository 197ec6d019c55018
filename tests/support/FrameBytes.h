// Wire frames as byte strings, for tests that feed a gateway or a peer exactly the bytes it
// should see: the 8-byte frame header (body length, then encoding word, both little-endian)
// and messages flattened into frames. Header only, no state; any thread.
#ifndef NORVEX_TESTS_FRAMEBYTES_H
#define NORVEX_TESTS_FRAMEBYTES_H

#include <string>

#include "norvex/message/Message.h"
#include "norvex/support/Flattenable.h"
#include "norvex/support/Types.h"

namespace testsupport {

// The default encoding word, 'Enc0'.
static const norvex::uint32 kFrameEncoding = 0x456E6330;

inline std::string Header(norvex::uint32 bodyLength, norvex::uint32 encoding = kFrameEncoding)
{
   std::string h(8, '\0');
   norvex::WriteLE32(&h[0], bodyLength);
   norvex::WriteLE32(&h[4], encoding);
   return h;
}

// The flattened bytes of m.
inline std::string Flat(const norvex::Message & m)
{
   std::string body(m.FlattenedSize(), '\0');
   m.Flatten(reinterpret_cast<norvex::uint8 *>(&body[0]));
   return body;
}

inline std::string Frame(const std::string & body) { return Header((norvex::uint32) body.size()) + body; }
inline std::string Frame(const norvex::Message & m) { return Frame(Flat(m)); }

}  // namespace testsupport

#endif
