// What a received message costs to hold, counted in what its memory grows with.
//
// A frame's byte count does not bound the memory its message takes once unflattened: a
// 64 KB body of empty byte-buffer items makes some 16,000 objects. The server core therefore
// bounds a request by its fields and items as well as by its bytes: every field counts one,
// every value in it one more, and a nested message's own fields and values count too.
//
// Threads: reads the message only; the message's usual one-thread rule applies.
#ifndef NORVEX_SERVER_MESSAGECOST_H
#define NORVEX_SERVER_MESSAGECOST_H

#include "norvex/message/Message.h"

namespace norvex {

// The number of fields plus the number of values of message and of every message nested in
// it. Counting stops as soon as the count exceeds stopAbove (the result is then some number
// above stopAbove), so a huge message costs no more to refuse than its first stopAbove items.
uint32 CountFieldsAndItems(const Message & message, uint32 stopAbove = NORVEX_NO_LIMIT);

}  // namespace norvex

#endif
