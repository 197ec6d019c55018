// Why a session of the server core ended, or why a connection was refused before it became
// one. Each reason has a short name for log lines; the core adds the particulars (the sizes,
// the times, the error) after it.
#ifndef NORVEX_SERVER_SESSIONENDREASON_H
#define NORVEX_SERVER_SESSIONENDREASON_H

namespace norvex {

enum SessionEndReason {
   SESSION_END_NONE = 0,
   SESSION_END_PEER_CLOSED,  // the peer's input ended, and everything owed was sent
   SESSION_END_PEER_CLOSED_MID_FRAME,  // the peer's input ended inside a frame
   SESSION_END_CONNECTION_FAILED,  // a read or write failed (reset, broken pipe, hang-up)
   SESSION_END_FRAME_TOO_LARGE,  // a header announced a body beyond the limit
   SESSION_END_REQUEST_TOO_LARGE,  // a message held more fields and items than allowed
   SESSION_END_PROTOCOL_ERROR,  // a foreign encoding code, or a body that does not unflatten
   SESSION_END_IDLE,  // nothing moved either way for the idle timeout
   SESSION_END_FRAME_TIMEOUT,  // a frame started arriving and did not finish in time
   SESSION_END_OUTPUT_STALLED,  // output waited without progress for the stall limit
   SESSION_END_OUT_OF_MEMORY,  // memory ran out for the session
   SESSION_END_CLOSED_BY_PROGRAM,  // the program ended the session
   SESSION_END_SERVER_STOPPED,  // the server ended every session
   SESSION_END_TOO_MANY_SESSIONS,  // refused: the server holds as many sessions as allowed
   SESSION_END_TOO_MANY_FROM_ADDRESS,  // refused: the peer's address holds as many as allowed
   SESSION_END_OUTPUT_LIMIT,  // queued output passed the hard limit, or the soft one too long
   SESSION_END_TOTAL_OUTPUT,  // the total output filled and this session held the most
   SESSION_END_TLS_HANDSHAKE_FAILED,  // the TLS handshake failed (no TLS, a refused certificate)
   SESSION_END_TLS_HANDSHAKE_TIMEOUT,  // the TLS handshake did not finish within its time limit
   NUM_SESSION_END_REASONS
};

// "peer closed", "frame too large", ..., "too many sessions from this address"; "unknown"
// outside the enumeration.
const char * GetSessionEndReasonName(SessionEndReason reason);

// Whether the reason is the normal end of a conversation (the peer closed, the program or
// the server ended it) rather than a fault of the peer's or a limit it ran into.
bool IsOrdinarySessionEnd(SessionEndReason reason);

}  // namespace norvex

#endif
