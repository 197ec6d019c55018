/*
 * Builds the hub's success and error replies by layering. The request's id is read from a Message
 * or a view, a reply is taken from the pool with that id put in, and the error fields are then
 * added. A failed add at any layer turns the whole reply into null, and later layers pass null on,
 * so a caller gets a complete reply or none.
 */
#include "programs/nodeserver/HubReplies.h"

#include "norvex/message/MessageView.h"
#include "norvex/nodequery/NodeQuery.h"
#include "norvex/support/TypeCodes.h"

namespace norvex {

status_t GetHubRequestId(const Message & request, bool & outHas, int32 & outId)
{
   // Cleared before any return, so outHas is false on -1 too.
   outHas = false;
   outId = 0;
   uint32 type = 0, count = 0;
   if (request.GetInfo(HUB_REQUEST_ID_FIELD, &type, &count) != B_NO_ERROR) return B_NO_ERROR;
   // An id field with two int32 items, or one of another type, is malformed rather than absent.
   if ((type != TYPE_INT32) || (count != 1) || (request.FindInt32(HUB_REQUEST_ID_FIELD, 0, outId) != B_NO_ERROR))
      return B_ERROR;
   outHas = true;
   return B_NO_ERROR;
}

status_t GetHubRequestId(const MessageView & request, bool & outHas, int32 & outId)
{
   outHas = false;
   outId = 0;
   MessageViewField field;
   // TYPE_ANY lets a field of the wrong type be found, so that it yields -1 below instead of
   // passing for a request without an id.
   if (request.GetField(MessageFieldName(HUB_REQUEST_ID_FIELD), TYPE_ANY, field) != B_NO_ERROR) return B_NO_ERROR;
   if ((field.GetTypeCode() != TYPE_INT32) || (field.GetNumItems() != 1) || (field.GetInt32(0, outId) != B_NO_ERROR))
      return B_ERROR;
   outHas = true;
   return B_NO_ERROR;
}

static Ref<Message> NewReply(bool hasId, int32 id, uint32 what)
{
   Ref<Message> reply = GetMessageFromPool(what);
   if ((reply() != nullptr) && hasId && (reply()->AddInt32(HUB_REQUEST_ID_FIELD, id) != B_NO_ERROR)) reply.Reset();
   return reply;
}

static Ref<Message> NewReply(const Message & request, uint32 what)
{
   bool has = false;
   int32 id = 0;
   // A malformed id counts as none here, so the request can still be answered.
   if (GetHubRequestId(request, has, id) != B_NO_ERROR) has = false;
   return NewReply(has, id, what);
}

Ref<Message> NewHubOkReply(const Message & request)
{
   return NewReply(request, HUB_OK_WHAT);
}

Ref<Message> NewHubOkReply(bool hasId, int32 id)
{
   return NewReply(hasId, id, HUB_OK_WHAT);
}

// Adds the error's fields to reply (null stays null).
static Ref<Message> WithError(Ref<Message> reply, int32 code, const char * why, const char * subject)
{
   if ((reply() != nullptr) &&
      ((reply()->AddInt32(HUB_ERROR_FIELD, code) != B_NO_ERROR) ||
         (reply()->AddString(HUB_REASON_FIELD, why) != B_NO_ERROR) ||
         ((subject != nullptr) && (reply()->AddString(HUB_SUBJECT_FIELD, subject) != B_NO_ERROR))))
      reply.Reset();
   return reply;
}

Ref<Message> NewHubErrorReply(const Message & request, int32 code, const char * why, const char * subject)
{
   return WithError(NewReply(request, HUB_ERROR_WHAT), code, why, subject);
}

Ref<Message> NewHubErrorReply(bool hasId, int32 id, int32 code, const char * why, const char * subject)
{
   return WithError(NewReply(hasId, id, HUB_ERROR_WHAT), code, why, subject);
}

Ref<Message> NewUnknownRequestReply(const Message & request)
{
   Ref<Message> reply = NewHubErrorReply(request, HUB_ERROR_UNKNOWN_REQUEST, "no request has this what code");
   // The cast keeps the code's 32 bits: 0xFFFFFFFF is sent as -1.
   if ((reply() != nullptr) && (reply()->AddInt32(HUB_REQUEST_WHAT_FIELD, (int32) request.what) != B_NO_ERROR))
      reply.Reset();
   return reply;
}

}  // namespace norvex
