#include "programs/nodeserver/HubReplies.h"

#include "norvex/nodequery/NodeQuery.h"
#include "norvex/support/TypeCodes.h"

namespace norvex {

status_t GetHubRequestId(const Message & request, bool & outHas, int32 & outId)
{
   outHas = false;
   outId = 0;
   uint32 type = 0, count = 0;
   if (request.GetInfo(HUB_REQUEST_ID_FIELD, &type, &count) != B_NO_ERROR) return B_NO_ERROR;
   if ((type != TYPE_INT32) || (count != 1) || (request.FindInt32(HUB_REQUEST_ID_FIELD, 0, outId) != B_NO_ERROR))
      return B_ERROR;
   outHas = true;
   return B_NO_ERROR;
}

static Ref<Message> NewReply(const Message & request, uint32 what)
{
   Ref<Message> reply = GetMessageFromPool(what);
   if (reply() == nullptr) return reply;
   bool has = false;
   int32 id = 0;
   if ((GetHubRequestId(request, has, id) == B_NO_ERROR) && has &&
      (reply()->AddInt32(HUB_REQUEST_ID_FIELD, id) != B_NO_ERROR))
      reply.Reset();
   return reply;
}

Ref<Message> NewHubOkReply(const Message & request)
{
   return NewReply(request, HUB_OK_WHAT);
}

Ref<Message> NewHubErrorReply(const Message & request, int32 code, const char * why, const char * subject)
{
   Ref<Message> reply = NewReply(request, HUB_ERROR_WHAT);
   if ((reply() != nullptr) &&
      ((reply()->AddInt32(HUB_ERROR_FIELD, code) != B_NO_ERROR) ||
         (reply()->AddString(HUB_REASON_FIELD, why) != B_NO_ERROR) ||
         ((subject != nullptr) && (reply()->AddString(HUB_SUBJECT_FIELD, subject) != B_NO_ERROR))))
      reply.Reset();
   return reply;
}

Ref<Message> NewUnknownRequestReply(const Message & request)
{
   Ref<Message> reply = NewHubErrorReply(request, HUB_ERROR_UNKNOWN_REQUEST, "no request has this what code");
   if ((reply() != nullptr) && (reply()->AddInt32(HUB_REQUEST_WHAT_FIELD, (int32) request.what) != B_NO_ERROR))
      reply.Reset();
   return reply;
}

}  // namespace norvex
