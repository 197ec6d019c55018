// The server core's per-session transport: a stream that reports why a read or write ended,
// and a MessageIOGateway that reports why it refused a frame and writes in gathered batches.
//
// SessionDataIO reads the connection for the gateway. It takes a peer's end of input for what
// it is (no more requests will come; answers may still go out) instead of a failure, notes
// when a frame started arriving and when bytes last moved, and keeps a read gate the core
// closes after each complete message, so that the gateway parses one request per DoInput call
// and a session that wants no more requests leaves the rest unread. It reads ahead: one
// receive fills the loop's shared read area (SessionAreas), and the gateway's small reads are
// served from there; whatever the session does not take before the core leaves it is copied
// into a carry of exactly that size, freed once taken, so an idle session holds no buffer.
// After a short receive it does not ask the socket again until the next pass (the socket was
// empty). Writes never raise SIGPIPE; TCP no-delay is set once, at the start.
//
// The byte stream is pluggable: built on a socket, it receives and sends itself (and the
// gateway's gathered writes go to the socket directly); built on another DataIO (a TLS
// stream, say), every byte goes through that stream's Read and Write, and the gateway writes
// one frame at a time as MessageIOGateway does; on a TLS stream it packs whole frames into the
// write area and hands the stream one area at a time, so records are full and a pass's
// output costs one send.
//
// SessionGateway enforces the core's limits on received frames: the body size (the gateway's
// own limit, refused from the header) and the fields and items of the message
// (server/MessageCost.h), and records the reason when it refuses one. Given a reader, it
// counts the fields and items from the body's bytes before anything is unflattened, so a body
// of many thousand values is refused at the cost of one pass over its bytes, not of building
// every value; the reader accepts exactly the bodies Unflatten accepts, and whatever it does
// not accept is left to Unflatten to refuse as before. On a socket, DoOutput flattens as many
// queued messages as the shared write area holds and sends them with one gathered call; a
// PreflattenedMessage's bytes are sent from where they are, never copied per session. A small
// one queued by SendMessage is laid out once in the loop's fan-out log (the first time it is
// queued after the last write), and each session's queue holds one span of the log per run of
// such frames, written straight from it: a change to many sessions costs each a span's
// extension, not an entry, a reference and a copy. Spans that a short write leaves are copied
// out, and a session that left bytes unwritten queues the plain way, so that a slow reader
// holds only its own bytes, never the log's.
//
// Threads: one thread at a time, like every gateway and stream; sessions that share one
// SessionAreas belong to one thread.
#ifndef NORVEX_SERVER_SESSIONGATEWAY_H
#define NORVEX_SERVER_SESSIONGATEWAY_H

#include "norvex/io/TCPSocketDataIO.h"
#include "norvex/iogateway/MessageIOGateway.h"
#include "norvex/message/MessageView.h"
#include "norvex/server/SessionEndReason.h"
#include "norvex/util/String.h"

namespace norvex {

// The scratch areas all sessions of one loop share: one receive and one gathered write at a
// time use them, and nothing stays in them once the core leaves a session.
class SessionDataIO;
class TLSSocketDataIO;
class ServerSession;

// Frames laid out one after another, shared by the sessions whose queues hold spans of them.
class FanOutChunk : public RefCountable {
public:
   FanOutChunk() : bytes(nullptr), used(0), capacity(0), shared(false) {}
   ~FanOutChunk() override { delete[] bytes; }
   uint8 * bytes;  // owned
   uint32 used;
   uint32 capacity;
   bool shared;  // the log's (else one session's own copy)

private:
   FanOutChunk(const FanOutChunk &) = delete;
   FanOutChunk & operator=(const FanOutChunk &) = delete;
};

struct SessionAreas {
   SessionAreas()
      : readOwner(nullptr), readingSession(nullptr), readStart(0), readEnd(0), writeOwner(nullptr), writeUsed(0),
        logStart(0), logEncoding(0)
   {}
   static const uint32 READ_AREA_SIZE = 16 * 1024;
   static const uint32 WRITE_AREA_SIZE = 64 * 1024;
   // The stream whose read-ahead bytes [readStart, readEnd) the read area holds, if any.
   SessionDataIO * readOwner;
   // The session being read now, which takes requests as views when it wants them.
   ServerSession * readingSession;
   uint32 readStart;
   uint32 readEnd;
   // The gateway whose staged frames [0, writeUsed) the write area holds, if any.
   const void * writeOwner;
   uint32 writeUsed;
   // The fan-out log: the chunk small preflattened frames are appended to, and where the last
   // one appended (logMessage, held so that its address names it) lies in it.
   Ref<FanOutChunk> logChunk;
   Ref<Message> logMessage;
   uint32 logStart;
   uint32 logEncoding;
   uint8 read[READ_AREA_SIZE];
   uint8 write[WRITE_AREA_SIZE];
};

class SessionDataIO : public TCPSocketDataIO {
public:
   // Takes ownership of a connected socket, which it makes non-blocking, with TCP no-delay on.
   // areas (not owned; null: no read-ahead) must outlive the stream.
   SessionDataIO(int socket, SessionAreas * areas);
   // Reads and writes through stream, which owns the connection (its select socket is the
   // one watched); the stream must be non-blocking.
   SessionDataIO(const Ref<DataIO> & stream, SessionAreas * areas);
   ~SessionDataIO() override;

   // With the read gate closed, at the peer's end of input (then IsInputEnded()), or after a
   // short receive in this pass, Read returns 0 without touching the socket; bytes read ahead
   // come first. A failure keeps the platform's error number for GetLastErrno.
   int32 Read(void * buffer, uint32 size) override;
   int32 Write(const void * buffer, uint32 size) override;
   // Nothing on a socket (no-delay is on, nothing is held back); a TLS stream's kept output
   // (its socket has no-delay on too); else the stream's flush.
   void FlushOutput() override;
   void Shutdown() override;
   int GetSelectSocket() const override;

   // The socket the gateway may write to directly, or -1 when another stream carries the bytes.
   int GetDirectSocket() const { return _stream() ? -1 : TCPSocketDataIO::GetSelectSocket(); }

   // Marks the stream given at construction as the TLS stream tls (the same object).
   void SetTLSStream(TLSSocketDataIO * tls);
   // The TLS stream, or null when the bytes go in plaintext.
   TLSSocketDataIO * GetTLSStream() const;

   SessionAreas * GetAreas() const { return _areas; }

   // A new pass over the session: the socket may be asked again.
   void BeginPass() { _drained = false; }
   // The core leaves the session: bytes read ahead and not taken move to the carry. -1 when
   // memory runs out for them (they are lost; the caller ends the session).
   status_t EndPass();
   // Forgets the bytes read ahead and not taken (the session has ended).
   void DiscardBuffered();
   // Bytes read from the connection and not yet handed to the gateway.
   uint32 GetBufferedInput() const;
   // The bytes the carry was made for (0 without one).
   uint32 GetCarrySize() const;

   // Lets the next reads through; now is the clock reading that stamps what they bring.
   void OpenReadGate(uint64 now)
   {
      _gateOpen = true;
      _now = now;
   }
   void CloseReadGate() { _gateOpen = false; }
   // Whether the gate is open: no frame was completed since it was opened.
   bool IsReadGateOpen() const { return _gateOpen; }

   // A frame is complete: the next byte read starts another one.
   void FrameCompleted() { _frameInProgress = false; }
   // Restarts the clock of a frame in progress (reading it was paused by the server).
   void RestartFrameClock(uint64 now)
   {
      if (_frameInProgress) _frameStartedAt = now;
   }

   // The peer has ended its input and every byte it sent has been handed out.
   bool IsInputEnded() const { return _inputEnded && (GetBufferedInput() == 0); }
   bool IsFrameInProgress() const { return _frameInProgress; }
   uint64 GetFrameStartedAt() const { return _frameStartedAt; }
   // The error number of the last failed read or write, 0 if none failed.
   int GetLastErrno() const { return _lastErrno; }
   void SetLastErrno(int e) { _lastErrno = e; }

private:
   int32 Receive(void * buffer, uint32 size);
   uint32 TakeBuffered(uint8 * buffer, uint32 size);

   Ref<DataIO> _stream;  // null: this object's own socket carries the bytes
   SessionAreas * _areas;
   uint8 * _carry;  // owned: two words (start, end), then the bytes still to hand out
   bool _gateOpen;
   bool _inputEnded;
   bool _frameInProgress;
   bool _drained;  // a receive came back short in this pass
   bool _streamIsTLS;  // _stream is a TLSSocketDataIO (in the padding: sessions stay as small)
   uint64 _now;
   uint64 _frameStartedAt;
   int _lastErrno;
};

class SessionGateway final : public MessageIOGateway {
public:
   SessionGateway();
   ~SessionGateway() override;

   // The stream to use; the gateway holds it by reference from here on (null lets it go).
   void SetSessionDataIO(SessionDataIO * io);
   SessionDataIO * GetSessionDataIO() const { return _io; }

   // The most fields and items a received message may hold (NORVEX_NO_LIMIT: any number).
   void SetMaxFieldsAndItems(uint32 limit) { _maxFieldsAndItems = limit; }

   // The reader that weighs a body before it is unflattened (null: the message is weighed
   // once unflattened). Not owned; it must outlive the gateway, and may be shared by the
   // gateways of one thread (each body's view is done with before the next is read).
   void SetRequestReader(MessageViewReader * reader) { _reader = reader; }

   // On a socket with a write area: writes as many queued frames as the socket takes with
   // one gathered call per batch; on a TLS stream with a write area, one Write of the area
   // per batch of frames copied into it; else as MessageIOGateway. Same results.
   int32 DoOutput(uint32 maxBytes = NORVEX_NO_LIMIT) override;
   bool HasBytesToOutput() const override;

   // Queues message as AddOutgoingMessage does (the core queues through this alone). With
   // mayLog, on a socket with areas, a small preflattened one is laid out once in the loop's
   // fan-out log and joins this gateway's span of it, so a change sent to many sessions costs
   // each one entry per run of changes, not one each.
   status_t QueueMessage(const Ref<Message> & message, bool mayLog);
   // Messages queued and not yet taken up for writing (each frame of a span counted).
   uint32 GetNumQueuedMessages() const
   {
      return GetOutgoingMessageQueue().GetNumItems() - _spans.GetNumItems() + _spanFrames;
   }

   // On a socket or TLS stream with a write area free or already this gateway's: flattens queued messages
   // into the area, in order, as far as they fit, and takes them off the queue, so the
   // session has room again without a system call; the next DoOutput sends them first. The
   // area is let go by that DoOutput (what the socket does not take is kept by the gateway)
   // or by DiscardStaged. Returns the messages taken off (skipped ones included).
   uint32 StageQueued();
   // Forgets the staged frames (the session has ended).
   void DiscardStaged();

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
   String GetRefusalDetail() const;

protected:
   // With an owner that wants views and a reader: checks the frame as UnflattenMessage does
   // (the same refusals) and hands the owner a view of its bytes, valid during the call, in
   // place of a Message. Else as MessageIOGateway.
   FrameReceipt ReceiveFrame(const uint8 * frame, uint32 frameSize) override;

private:
   void Refuse(SessionEndReason reason, const char * detail) const;
   void RefuseTooLarge() const;
   int32 WriteGathered(int socket, uint32 maxBytes);
   // DoOutput on a TLS stream: whole frames copied into the write area, one Write per area.
   int32 WriteTLS(uint32 maxBytes);
   int32 WriteBatches(int socket, uint32 maxBytes, uint32 & staged);
   void DropTail();
   // Makes the tail the rest of the tail followed by numBytes bytes; -1 on out of memory.
   status_t KeepUnwritten(const uint8 * bytes, uint32 numBytes);

   SessionDataIO * _io;  // held by the base's reference
   MessageViewReader * _reader;
   uint32 _maxFieldsAndItems;
   mutable uint32 _largestFrameReceived;
   mutable SessionEndReason _refusal;
   mutable String * _refusalDetail;  // owned; made at the refusal

   // The rest of a frame a gathered write left half written: either the bytes of a shared
   // preflattened body (shared, from position in its header and body, length in all) or a
   // copy of what was left (owned, from position to length). Made only while there is one.
   struct OutputTail {
      OutputTail() : owned(nullptr), length(0), position(0) {}
      Ref<Message> shared;
      uint8 * owned;
      uint32 length;
      uint32 position;
   };
   status_t NewTail();
   // A run of frames of a log chunk, [start, end), frames many; its place in the queue is a
   // marker entry (the marker message, uncounted).
   struct Span {
      Span() : start(0), end(0), frames(0) {}
      Ref<FanOutChunk> chunk;
      uint32 start;
      uint32 end;
      uint32 frames;
   };
   static bool IsMarker(const Message * m);
   void PopSpan();
   // Gives each span still queued in a log chunk a copy of its own. -1 on out of memory.
   status_t DetachSpans();
   Queue<Span> _spans;  // in the order of their markers
   uint32 _spanFrames;  // in every span
   bool _spanOpen;  // the queue's last entry is the marker of _spans' last span
   OutputTail * _tail;  // owned; null: no frame half written
   uint32 _largeFrameLeft;  // bytes of a frame larger than the write area still to write
   uint32 _gatherLimit;  // bytes to gather next: less after the socket took little
};

}  // namespace norvex

#endif
