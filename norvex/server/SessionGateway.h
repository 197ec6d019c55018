// The server core's per-session transport: a TCPSocketDataIO that reports why a read or write
// ended, and a MessageIOGateway that reports why it refused a frame.
//
// SessionDataIO reads the connection for the gateway. It takes a peer's end of input for what
// it is (no more requests will come; answers may still go out) instead of a failure, notes
// when a frame started arriving and when bytes last moved, and keeps a read gate the core
// closes after each complete message, so that the gateway parses one request per DoInput call
// and a session that wants no more requests leaves the rest unread in the socket. Writes never
// raise SIGPIPE.
//
// SessionGateway enforces the core's limits on received frames: the body size (the gateway's
// own limit, refused from the header) and the fields and items of the message
// (server/MessageCost.h), and records the reason when it refuses one. Given a reader, it
// counts the fields and items from the body's bytes before anything is unflattened, so a body
// of many thousand values is refused at the cost of one pass over its bytes, not of building
// every value; the reader accepts exactly the bodies Unflatten accepts, and whatever it does
// not accept is left to Unflatten to refuse as before.
//
// Threads: one thread at a time, like every gateway and stream.
#ifndef NORVEX_SERVER_SESSIONGATEWAY_H
#define NORVEX_SERVER_SESSIONGATEWAY_H

#include "norvex/io/TCPSocketDataIO.h"
#include "norvex/iogateway/MessageIOGateway.h"
#include "norvex/message/MessageView.h"
#include "norvex/server/SessionEndReason.h"
#include "norvex/util/String.h"

namespace norvex {

class SessionDataIO : public TCPSocketDataIO {
public:
   // Takes ownership of a connected socket, which it makes non-blocking.
   explicit SessionDataIO(int socket);

   // As TCPSocketDataIO's, except: with the read gate closed, or at the peer's end of input
   // (then IsInputEnded()), Read returns 0 without touching the socket; a failure keeps the
   // platform's error number for GetLastErrno.
   int32 Read(void * buffer, uint32 size) override;
   int32 Write(const void * buffer, uint32 size) override;

   // Lets the next reads through; now is the clock reading that stamps what they bring.
   void OpenReadGate(uint64 now)
   {
      _gateOpen = true;
      _now = now;
   }
   void CloseReadGate() { _gateOpen = false; }

   // A frame is complete: the next byte read starts another one.
   void FrameCompleted() { _frameInProgress = false; }
   // Restarts the clock of a frame in progress (reading it was paused by the server).
   void RestartFrameClock(uint64 now)
   {
      if (_frameInProgress) _frameStartedAt = now;
   }

   bool IsInputEnded() const { return _inputEnded; }
   bool IsFrameInProgress() const { return _frameInProgress; }
   uint64 GetFrameStartedAt() const { return _frameStartedAt; }
   // The error number of the last failed read or write, 0 if none failed.
   int GetLastErrno() const { return _lastErrno; }

private:
   bool _gateOpen;
   bool _inputEnded;
   bool _frameInProgress;
   uint64 _now;
   uint64 _frameStartedAt;
   int _lastErrno;
};

class SessionGateway : public MessageIOGateway {
public:
   SessionGateway()
      : _io(nullptr), _reader(nullptr), _maxFieldsAndItems(NORVEX_NO_LIMIT), _largestFrameReceived(0),
        _refusal(SESSION_END_NONE)
   {}

   // The stream to use; the gateway holds it by reference from here on (null lets it go).
   void SetSessionDataIO(SessionDataIO * io);
   SessionDataIO * GetSessionDataIO() const { return _io; }

   // The most fields and items a received message may hold (NORVEX_NO_LIMIT: any number).
   void SetMaxFieldsAndItems(uint32 limit) { _maxFieldsAndItems = limit; }

   // The reader that weighs a body before it is unflattened (null: the message is weighed
   // once unflattened). Not owned; it must outlive the gateway, and may be shared by the
   // gateways of one thread (each body's view is done with before the next is read).
   void SetRequestReader(MessageViewReader * reader) { _reader = reader; }

   // Refuses a header whose encoding is not this gateway's, or whose body exceeds the limit.
   status_t GetBodySize(const uint8 * header, uint32 & outBodySize) const override;

   // Refuses a body that does not unflatten or holds more than the fields-and-items limit
   // (weighed from its bytes first when a reader is set, and the message is then left
   // untouched); on success closes the stream's read gate, so the DoInput call ends with this
   // message.
   status_t UnflattenMessage(
      Message & message, const uint8 * header, const uint8 * body, uint32 bodySize) const override;

   // The largest frame (header included) whose header this gateway has read.
   uint32 GetLargestFrameReceived() const { return _largestFrameReceived; }

   // Why the gateway refused a frame (SESSION_END_NONE when it did not), with the detail.
   SessionEndReason GetRefusal() const { return _refusal; }
   const String & GetRefusalDetail() const { return _refusalDetail; }

private:
   void Refuse(SessionEndReason reason, const char * detail) const;
   void RefuseTooLarge() const;

   SessionDataIO * _io;  // held by the base's reference
   MessageViewReader * _reader;
   uint32 _maxFieldsAndItems;
   mutable uint32 _largestFrameReceived;
   mutable SessionEndReason _refusal;
   mutable String _refusalDetail;
};

}  // namespace norvex

#endif
