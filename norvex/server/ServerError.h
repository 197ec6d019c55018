// ServerError: why a call of the server core failed, by name, with the system's error number
// where the system refused.
//
// Calls of the core still answer 0 or -1; after a -1, MessageServer::GetLastError tells which
// failure it was ("could not listen: Address already in use"). Threads: a value, copied freely.
#ifndef NORVEX_SERVER_SERVERERROR_H
#define NORVEX_SERVER_SERVERERROR_H

#include "norvex/util/String.h"

namespace norvex {

enum ServerErrorCode {
   SERVER_OK = 0,
   SERVER_ERROR_NOT_LISTENING,  // Run or RunOnce before a successful Listen
   SERVER_ERROR_LISTEN,  // the listening socket could not be had (system error set)
   SERVER_ERROR_BAD_ADDRESS,  // an address text that is no IPv4 or IPv6 address
   SERVER_ERROR_SETUP,  // the wait loop could not be set up (system error set when known)
   SERVER_ERROR_WAIT,  // waiting for readiness failed (system error set)
   SERVER_ERROR_OUT_OF_MEMORY,
   SERVER_ERROR_SESSION_ENDED,  // SendMessage to a session that has ended or is ending
   SERVER_ERROR_OUTPUT_LIMIT,  // SendMessage past the session's hard output limit
   SERVER_ERROR_TOO_LARGE  // a message no frame can carry
};

// "not listening", "could not listen", ...; "unknown" outside the enumeration.
const char * GetServerErrorName(ServerErrorCode code);

struct ServerError {
   ServerError() : code(SERVER_OK), systemError(0) {}
   ServerErrorCode code;
   int systemError;  // errno of the refusing system call, 0 when none
   const char * GetName() const { return GetServerErrorName(code); }
   // The name, then ": " and the system's text when a system error is set.
   String GetText() const;
};

}  // namespace norvex

#endif
