// What a received message costs to hold, counted in what its memory grows with.
//
// A frame's byte count does not bound the memory its message takes once unflattened: a
// 64 KB body of empty byte-buffer items makes some 16,000 objects. The server core therefore
// bounds a request by its fields and items as well as by its bytes: every field counts one,
// every value in it one more, and a nested message's own fields and values count too.
//
// Threads: reads the message (or view) only; its usual one-thread rule applies.
#ifndef NORVEX_SERVER_MESSAGECOST_H
#define NORVEX_SERVER_MESSAGECOST_H

#include "norvex/message/Message.h"
#include "norvex/message/MessageView.h"

namespace norvex {

// The number of fields plus the number of values of message and of every message nested in
// it. Counting stops as soon as the count exceeds stopAbove (the result is then some number
// above stopAbove), so a huge message costs no more to refuse than its first stopAbove items.
uint32 CountFieldsAndItems(const Message & message, uint32 stopAbove = NORVEX_NO_LIMIT);

// The same count for the bytes a view shows (message/MessageView.h), taken entry by entry:
// what Unflatten builds from them, the values of every entry of a repeated name included (a
// name repeated 1,000 times makes 1,000 arrays of values, of which the Message keeps the
// last). For bytes without repeated names, which Flatten and MessageWriter always write,
// that is the count of the Message they make. A request can be weighed, and refused, before
// any Message is built. It reads only the view's bytes.
uint32 CountFieldsAndItems(const MessageView & view, uint32 stopAbove = NORVEX_NO_LIMIT);

}  // namespace norvex

#endif
