// What nodeserver's sessions write their query results with, shared by every session of the
// process: MessageWriters, lent to a session while it fills a result, and PreflattenedMessages,
// which carry a finished result's bytes to the gateway and keep their byte areas for the next
// result once the gateway has taken the bytes. A session holds neither between results, so an
// idle session costs nothing here; once both pools are stocked (after the first few results of
// a listing), writing and sending a result allocates nothing.
//
// What the pools keep idle is bounded: at most RESULT_POOL_IDLE_WRITERS writers of at most
// RESULT_POOL_MAX_WRITER_BYTES of scratch each, and at most RESULT_POOL_IDLE_MESSAGES messages
// with areas of at most RESULT_POOL_MAX_AREA_BYTES each (a larger area is freed on release).
// The pools are made on first use and never torn down, so a result may still be on its way
// (in a gateway's queue) while the program's statics go.
//
// Threads: any; each pool guards its own idle list.
#ifndef NODESERVER_RESULTPOOLS_H
#define NODESERVER_RESULTPOOLS_H

#include "norvex/message/Message.h"
#include "norvex/message/MessageWriter.h"

namespace norvex {

class MessageView;

static const uint32 RESULT_POOL_IDLE_WRITERS = 8;
static const uint64 RESULT_POOL_MAX_WRITER_BYTES = 256 * 1024;
static const uint32 RESULT_POOL_IDLE_MESSAGES = 16;
static const uint32 RESULT_POOL_MAX_AREA_BYTES = 64 * 1024;

// A writer with nothing written, for the caller alone until it hands it back with
// ReleaseResultWriter. Null when memory runs out (reported).
MessageWriter * ObtainResultWriter();

// Takes back a writer from ObtainResultWriter (null is ignored); whatever it holds is dropped.
void ReleaseResultWriter(MessageWriter * writer);

// A PreflattenedMessage (iogateway/PreflattenedMessage.h) from the pool holding a copy of the
// message the writer last finished. Null when the writer has finished none or memory runs out
// (reported). The reference sends the message back to the pool when it is the last to go.
Ref<Message> NewResultMessage(const MessageWriter & writer);
// The same holding a copy of the numBytes bytes at bytes (one flattened message).
Ref<Message> NewResultMessage(const uint8 * bytes, uint32 numBytes);

// Copies the fields of view, in order, into the message the writer has open. The view shows
// what Unflatten would build, and the writer writes what Flatten writes for it, so the bytes
// come out as Flatten would write them for the message Unflatten makes of the view's bytes
// (a String holds no NUL, so a string's text is all of its item). -1 when the writer refuses
// (out of memory, or nesting too deep for it); what it holds is then beyond repair.
status_t CopyViewFields(MessageWriter & writer, const MessageView & view);

// Whether the numBytes bytes at bytes are, for certain, exactly what Flatten writes for the
// message Unflatten makes of them, so that they may be kept as they are instead of being
// written anew (CopyViewFields). A quick look that says yes only for the plain cases: a few
// distinct names without a NUL inside, fields of strings, integers or bools (0 or 1) holding
// one or more values, no bytes after a string or after the last entry. False says nothing.
bool IsPlainFlattenedMessage(const uint8 * bytes, uint32 numBytes);

}  // namespace norvex

#endif
