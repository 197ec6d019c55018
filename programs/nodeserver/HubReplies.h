// The hub's answers, as docs/PROTOCOL.md lays them out: success and error replies that carry
// the request's id, and the error texts. Every builder takes its message from the pool.
#ifndef NODESERVER_HUBREPLIES_H
#define NODESERVER_HUBREPLIES_H

#include "norvex/message/Message.h"

namespace norvex {

class MessageView;

// Reads the request's id field: 0 with outHas false when it has none, 0 with outHas true and
// outId set when it holds one int32, -1 when it is there in another form (malformed).
status_t GetHubRequestId(const Message & request, bool & outHas, int32 & outId);

// The same for a request given as a view of its bytes.
status_t GetHubRequestId(const MessageView & request, bool & outHas, int32 & outId);

// A success reply (HUB_OK_WHAT) holding the request's id when it has a well-formed one. Null
// when memory runs out.
Ref<Message> NewHubOkReply(const Message & request);

// An error reply (HUB_ERROR_WHAT): the request's id when well formed, the code, why, and the
// path or pattern at fault when subject is not null. Null when memory runs out.
Ref<Message> NewHubErrorReply(const Message & request, int32 code, const char * why, const char * subject = nullptr);

// The same two with the request's id given: hasId false for a request without a well-formed one.
Ref<Message> NewHubOkReply(bool hasId, int32 id);
Ref<Message> NewHubErrorReply(bool hasId, int32 id, int32 code, const char * why, const char * subject = nullptr);

// The error reply to a message whose what code no request has.
Ref<Message> NewUnknownRequestReply(const Message & request);

}  // namespace norvex

#endif
