/*
 * Turns a session's end reason into fixed log text and tells normal ends from the rest; both
 * functions depend only on their argument and keep no state.
 */
#include "norvex/server/SessionEndReason.h"

namespace norvex {

// The texts are string literals, so the pointer stays valid for the whole run and must not be
// freed.
const char * GetSessionEndReasonName(SessionEndReason reason)
{
   switch (reason)
   {
      case SESSION_END_NONE: return "not ended";
      case SESSION_END_PEER_CLOSED: return "peer closed";
      case SESSION_END_PEER_CLOSED_MID_FRAME: return "peer closed inside a frame";
      case SESSION_END_CONNECTION_FAILED: return "connection failed";
      case SESSION_END_FRAME_TOO_LARGE: return "frame too large";
      case SESSION_END_REQUEST_TOO_LARGE: return "request too large";
      case SESSION_END_PROTOCOL_ERROR: return "protocol error";
      case SESSION_END_IDLE: return "idle";
      case SESSION_END_FRAME_TIMEOUT: return "frame timed out";
      case SESSION_END_OUTPUT_STALLED: return "output stalled";
      case SESSION_END_OUT_OF_MEMORY: return "out of memory";
      case SESSION_END_CLOSED_BY_PROGRAM: return "closed by the program";
      case SESSION_END_SERVER_STOPPED: return "server stopped";
      case SESSION_END_TOO_MANY_SESSIONS: return "too many sessions";
      case SESSION_END_TOO_MANY_FROM_ADDRESS: return "too many sessions from this address";
      case SESSION_END_OUTPUT_LIMIT: return "output over its limit";
      case SESSION_END_TOTAL_OUTPUT: return "most output when the total filled";
      case SESSION_END_TLS_HANDSHAKE_FAILED: return "TLS handshake failed";
      case SESSION_END_TLS_HANDSHAKE_TIMEOUT: return "TLS handshake timed out";
      // Also catches NUM_SESSION_END_REASONS and a reason added without a case here.
      default: return "unknown";
   }
}

bool IsOrdinarySessionEnd(SessionEndReason reason)
{
   // Reasons not listed give false, among them SESSION_END_NONE and
   // SESSION_END_PEER_CLOSED_MID_FRAME. A reason added to the enumeration counts as not ordinary
   // until it is named here.
   return (reason == SESSION_END_PEER_CLOSED) || (reason == SESSION_END_CLOSED_BY_PROGRAM) ||
      (reason == SESSION_END_SERVER_STOPPED);
}

}  // namespace norvex
