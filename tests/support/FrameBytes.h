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

inline std::string Frame(const std::string & body)
{
   return Header((norvex::uint32) body.size()) + body;
}
inline std::string Frame(const norvex::Message & m)
{
   return Frame(Flat(m));
}

// The frame of a message with the what code whose one raw field "r" holds items empty byte
// runs: four bytes on the wire per item, some fifty in memory once unflattened.
inline std::string EmptyRawItemsFrame(norvex::uint32 what, norvex::uint32 items)
{
   std::string block(4 + 4 * (size_t) items, '\0');
   norvex::WriteLE32(&block[0], items);
   std::string body(12, '\0');
   norvex::WriteLE32(&body[0], norvex::MESSAGE_FORMAT_VERSION);
   norvex::WriteLE32(&body[4], what);
   norvex::WriteLE32(&body[8], 1);
   std::string entry(4, '\0');
   norvex::WriteLE32(&entry[0], 2);
   entry += std::string("r", 2);  // the name and its zero byte
   std::string words(8, '\0');
   norvex::WriteLE32(&words[0], norvex::TYPE_RAW);
   norvex::WriteLE32(&words[4], (norvex::uint32) block.size());
   return Frame(body + entry + words + block);
}

}  // namespace testsupport

#endif
