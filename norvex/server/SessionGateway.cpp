#include "norvex/server/SessionGateway.h"

#include "norvex/io/TLSSocketDataIO.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "norvex/iogateway/PreflattenedMessage.h"
#include "norvex/log/SysLog.h"
#include "norvex/server/MessageCost.h"
#include "norvex/server/ServerSession.h"
#include "norvex/support/ByteOrder.h"

namespace norvex {

#ifdef MSG_NOSIGNAL
static const int SEND_FLAGS = MSG_NOSIGNAL;
#else
static const int SEND_FLAGS = 0;
#endif

// Counts beyond this would not fit the int32 results of the stream.
static const uint32 MAX_TRANSFER_SIZE = 0x7FFFFFFF;

// The most pieces one gathered write offers the socket.
static const uint32 MAX_GATHERED_PIECES = 64;
// A preflattened body up to this size is copied into the write area beside its header rather
// than given a piece of its own.
static const uint32 SMALL_BODY_COPIED = 512;
// After the socket took less than it was offered, the next batch gathers about twice what it
// took (never less than this), so a slow peer does not cost whole areas of flattening.
static const uint32 LEAST_GATHER = 4096;

// A carry starts with two words, the offsets of its first byte still to hand out and of its
// end, so that a stream without one keeps no room for them.
static const uint32 CARRY_HEADER = 8;

static uint32 CarryWord(const uint8 * carry, uint32 which)
{
   uint32 w;
   memcpy(&w, carry + 4 * which, sizeof(w));
   return w;
}

static void SetCarryWord(uint8 * carry, uint32 which, uint32 value)
{
   memcpy(carry + 4 * which, &value, sizeof(value));
}

uint32 SessionDataIO::GetBufferedInput() const
{
   const uint32 ahead = ((_areas != nullptr) && (_areas->readOwner == this)) ? _areas->readEnd - _areas->readStart : 0;
   return ahead + ((_carry != nullptr) ? CarryWord(_carry, 1) - CarryWord(_carry, 0) : 0);
}

uint32 SessionDataIO::GetCarrySize() const
{
   return (_carry != nullptr) ? CarryWord(_carry, 1) : 0;
}

static bool IsWouldBlock(int e)
{
   return (e == EAGAIN) || (e == EWOULDBLOCK) || (e == EINTR);
}

SessionDataIO::SessionDataIO(int socket, SessionAreas * areas)
   : TCPSocketDataIO(socket, false), _areas(areas), _carry(nullptr), _gateOpen(true), _inputEnded(false),
     _frameInProgress(false), _drained(false), _streamIsTLS(false), _now(0), _frameStartedAt(0), _lastErrno(0)
{
   // Set once: every batch is written whole, so nothing is gained by holding small ones back,
   // and no flush has to toggle it.
   const int on = 1;
   if (socket >= 0) (void) setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

void SessionDataIO::SetTLSStream(TLSSocketDataIO * tls)
{
   _streamIsTLS = (tls != nullptr) && (static_cast<DataIO *>(tls) == _stream());
}

TLSSocketDataIO * SessionDataIO::GetTLSStream() const
{
   // Set only for a stream given as a TLSSocketDataIO (SetTLSStream): no type test is needed.
   return _streamIsTLS ? static_cast<TLSSocketDataIO *>(_stream()) : nullptr;
}

SessionDataIO::SessionDataIO(const Ref<DataIO> & stream, SessionAreas * areas)
   : TCPSocketDataIO(-1, false), _stream(stream), _areas(areas), _carry(nullptr), _gateOpen(true), _inputEnded(false),
     _frameInProgress(false), _drained(false), _streamIsTLS(false), _now(0), _frameStartedAt(0), _lastErrno(0)
{}

SessionDataIO::~SessionDataIO()
{
   if ((_areas != nullptr) && (_areas->readOwner == this)) _areas->readOwner = nullptr;
   delete[] _carry;
}

int SessionDataIO::GetSelectSocket() const
{
   return (_stream() != nullptr) ? _stream()->GetSelectSocket() : TCPSocketDataIO::GetSelectSocket();
}

void SessionDataIO::FlushOutput()
{
   // A TLS session's socket has no-delay on from its start, as a plain one does: only a record
   // held back by a full socket is left to push, without the stream's no-delay toggle.
   if (_streamIsTLS) (void) GetTLSStream()->DoHandshake();
   else if (_stream() != nullptr) _stream()->FlushOutput();
}

void SessionDataIO::Shutdown()
{
   if (_stream() != nullptr) _stream()->Shutdown();
   else TCPSocketDataIO::Shutdown();
}

int32 SessionDataIO::Receive(void * buffer, uint32 size)
{
   if (size > MAX_TRANSFER_SIZE) size = MAX_TRANSFER_SIZE;
   if (_stream() != nullptr)
   {
      const int32 r = _stream()->Read(buffer, size);
      if (r > 0) return ((uint32) r > size) ? B_ERROR : r;
      // A stream does not tell a closed peer from a failed one: either way no more requests come.
      if (r < 0) _inputEnded = true;
      _drained = true;
      return 0;
   }
   const int s = TCPSocketDataIO::GetSelectSocket();
   if (s < 0) return B_ERROR;
   const ssize_t r = recv(s, buffer, size, 0);
   if (r > 0) return (int32) r;
   _drained = true;
   if (r == 0)
   {
      _inputEnded = true;  // no more requests; answers can still go out
      return 0;
   }
   if (IsWouldBlock(errno)) return 0;
   _lastErrno = errno;
   return B_ERROR;
}

uint32 SessionDataIO::TakeBuffered(uint8 * buffer, uint32 size)
{
   uint32 n = 0;
   if (_carry != nullptr)
   {
      const uint32 start = CarryWord(_carry, 0), end = CarryWord(_carry, 1);
      n = norvexMin(size, end - start);
      memcpy(buffer, _carry + CARRY_HEADER + start, n);
      if (start + n == end)
      {
         delete[] _carry;
         _carry = nullptr;
      }
      else SetCarryWord(_carry, 0, start + n);
   }
   else if ((_areas != nullptr) && (_areas->readOwner == this))
   {
      n = norvexMin(size, _areas->readEnd - _areas->readStart);
      memcpy(buffer, _areas->read + _areas->readStart, n);
      _areas->readStart += n;
      if (_areas->readStart == _areas->readEnd) _areas->readOwner = nullptr;
   }
   return n;
}

int32 SessionDataIO::Read(void * buffer, uint32 size)
{
   if ((GetSelectSocket() < 0) || (size == 0)) return B_ERROR;
   if (!_gateOpen) return 0;
   uint32 got = TakeBuffered((uint8 *) buffer, size);
   if ((got == 0) && (!_inputEnded) && (!_drained))
   {
      if ((_areas != nullptr) && (size < SessionAreas::READ_AREA_SIZE) && (_areas->readOwner == nullptr))
      {
         // Read ahead: one receive for the frames that follow, taken from the area.
         const int32 r = Receive(_areas->read, SessionAreas::READ_AREA_SIZE);
         if (r < 0) return B_ERROR;
         if ((uint32) r < SessionAreas::READ_AREA_SIZE) _drained = true;
         if (r > 0)
         {
            _areas->readOwner = this;
            _areas->readStart = 0;
            _areas->readEnd = (uint32) r;
            got = TakeBuffered((uint8 *) buffer, size);
         }
      }
      else
      {
         const int32 r = Receive(buffer, size);
         if (r < 0) return B_ERROR;
         if ((uint32) r < size) _drained = true;
         got = (uint32) r;
      }
   }
   if ((got > 0) && (!_frameInProgress))
   {
      _frameInProgress = true;
      _frameStartedAt = _now;
   }
   return (int32) got;
}

status_t SessionDataIO::EndPass()
{
   if ((_areas == nullptr) || (_areas->readOwner != this)) return B_NO_ERROR;
   _areas->readOwner = nullptr;
   const uint32 n = _areas->readEnd - _areas->readStart;
   if (n == 0) return B_NO_ERROR;
   // The carry is empty whenever the area is ours: the area is filled only once it is taken.
   uint8 * carry = new (std::nothrow) uint8[CARRY_HEADER + n];
   if (carry == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("server/SessionGateway");
      return B_ERROR;
   }
   memcpy(carry + CARRY_HEADER, _areas->read + _areas->readStart, n);
   SetCarryWord(carry, 0, 0);
   SetCarryWord(carry, 1, n);
   delete[] _carry;
   _carry = carry;
   return B_NO_ERROR;
}

void SessionDataIO::DiscardBuffered()
{
   if ((_areas != nullptr) && (_areas->readOwner == this)) _areas->readOwner = nullptr;
   delete[] _carry;
   _carry = nullptr;
}

int32 SessionDataIO::Write(const void * buffer, uint32 size)
{
   if ((GetSelectSocket() < 0) || (size == 0)) return B_ERROR;
   if (size > MAX_TRANSFER_SIZE) size = MAX_TRANSFER_SIZE;
   if (_stream() != nullptr)
   {
      const int32 w = _stream()->Write(buffer, size);
      if (w < 0) _lastErrno = (errno != 0) ? errno : EIO;
      return w;
   }
   const ssize_t w = send(TCPSocketDataIO::GetSelectSocket(), buffer, size, SEND_FLAGS);
   if (w >= 0) return (int32) w;
   if (IsWouldBlock(errno)) return 0;
   _lastErrno = errno;
   return B_ERROR;
}

// ---- SessionGateway ----------------------------------------------------------------------

SessionGateway::SessionGateway()
   : _io(nullptr), _reader(nullptr), _maxFieldsAndItems(NORVEX_NO_LIMIT), _largestFrameReceived(0),
     _refusal(SESSION_END_NONE), _refusalDetail(nullptr), _spanFrames(0), _spanOpen(false), _tail(nullptr),
     _largeFrameLeft(0), _gatherLimit(SessionAreas::WRITE_AREA_SIZE)
{}

SessionGateway::~SessionGateway()
{
   DiscardStaged();
   DropTail();
   delete _refusalDetail;
}

String SessionGateway::GetRefusalDetail() const
{
   return (_refusalDetail != nullptr) ? *_refusalDetail : String();
}

void SessionGateway::SetSessionDataIO(SessionDataIO * io)
{
   _io = io;
   SetDataIO((io != nullptr) ? Ref<DataIO>(io) : Ref<DataIO>());
}

void SessionGateway::DropTail()
{
   if (_tail == nullptr) return;
   delete[] _tail->owned;
   delete _tail;
   _tail = nullptr;
}

status_t SessionGateway::NewTail()
{
   _tail = new (std::nothrow) OutputTail;
   if (_tail == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("server/SessionGateway");
      return B_ERROR;
   }
   return B_NO_ERROR;
}

// The size of a log chunk: a pass's fan-out of small frames fits in a few.
static const uint32 LOG_CHUNK_SIZE = 64 * 1024;

// Stands for a span in the queue; never written, never counted.
static Message & SpanMarker()
{
   static Message marker;
   return marker;
}

bool SessionGateway::IsMarker(const Message * m)
{
   return m == &SpanMarker();
}

void SessionGateway::PopSpan()
{
   _spanFrames -= _spans[0].frames;
   (void) _spans.RemoveHead();
   if (_spans.GetNumItems() == 0) _spanOpen = false;
   (void) GetOutgoingMessageQueue().RemoveHead();  // its marker
}

status_t SessionGateway::QueueMessage(const Ref<Message> & message, bool mayLog)
{
   if (IsHosed()) return B_ERROR;
   SessionAreas * areas = (_io != nullptr) ? _io->GetAreas() : nullptr;
   const uint8 * flatBytes = nullptr;
   uint32 flatSize = 0;
   // A peer that left bytes unwritten may take long to read: its output goes the plain way,
   // so that a slow session never holds the log's chunks.
   if ((!mayLog) || (areas == nullptr) || (_io->GetDirectSocket() < 0) || (_tail != nullptr) ||
      (_gatherLimit < SessionAreas::WRITE_AREA_SIZE) || (!message()->GetPreflattenedBytes(flatBytes, flatSize)) ||
      (flatSize == 0) || (flatSize > SMALL_BODY_COPIED))
   {
      _spanOpen = false;
      return AddOutgoingMessage(message);
   }
   const uint32 frameSize = MESSAGE_FRAME_HEADER_SIZE + flatSize;
   if ((areas->logMessage() != message()) || (areas->logEncoding != GetEncoding()))
   {
      FanOutChunk * chunk = areas->logChunk();
      // A full chunk no span holds any more is used again from its start.
      if ((chunk != nullptr) && (chunk->used + frameSize > chunk->capacity) && (chunk->GetRefCount() == 1))
         chunk->used = 0;
      if ((chunk == nullptr) || (chunk->used + frameSize > chunk->capacity))
      {
         chunk = new (std::nothrow) FanOutChunk;
         Ref<FanOutChunk> ref(chunk);
         if (chunk != nullptr) chunk->bytes = new (std::nothrow) uint8[LOG_CHUNK_SIZE];
         if ((chunk == nullptr) || (chunk->bytes == nullptr))
         {
            _spanOpen = false;
            return AddOutgoingMessage(message);  // queued the plain way instead
         }
         chunk->capacity = LOG_CHUNK_SIZE;
         chunk->shared = true;
         areas->logChunk = ref;
      }
      uint8 * frame = chunk->bytes + chunk->used;
      WriteLE32(frame, flatSize);
      WriteLE32(frame + 4, GetEncoding());
      memcpy(frame + MESSAGE_FRAME_HEADER_SIZE, flatBytes, flatSize);
      areas->logStart = chunk->used;
      areas->logEncoding = GetEncoding();
      areas->logMessage = message;
      chunk->used += frameSize;
   }
   if (_spanOpen)
   {
      Span & last = *_spans.TailPointer();
      if ((last.chunk() == areas->logChunk()) && (last.end == areas->logStart))
      {
         last.end += frameSize;
         last.frames++;
         _spanFrames++;
         return B_NO_ERROR;
      }
   }
   if (_spans.AddTail() != B_NO_ERROR) return B_ERROR;
   if (AddOutgoingMessage(Ref<Message>(&SpanMarker(), nullptr, false)) != B_NO_ERROR)
   {
      (void) _spans.RemoveTail();
      return B_ERROR;
   }
   Span & span = *_spans.TailPointer();
   span.chunk = areas->logChunk;
   span.start = areas->logStart;
   span.end = areas->logStart + frameSize;
   span.frames = 1;
   _spanFrames++;
   _spanOpen = true;
   return B_NO_ERROR;
}

bool SessionGateway::HasBytesToOutput() const
{
   if (IsHosed()) return false;
   const SessionAreas * areas = (_io != nullptr) ? _io->GetAreas() : nullptr;
   const bool staged = (areas != nullptr) && (areas->writeOwner == this) && (areas->writeUsed > 0);
   return staged || (_tail != nullptr) || MessageIOGateway::HasBytesToOutput();
}

int32 SessionGateway::DoOutput(uint32 maxBytes)
{
   // Once a message may have been written, its program may change it and send it again: the
   // log lays it out afresh then.
   SessionAreas * areas = (_io != nullptr) ? _io->GetAreas() : nullptr;
   if ((areas != nullptr) && (areas->logMessage() != nullptr)) areas->logMessage.Reset();
   if (IsHosed()) return B_ERROR;
   const int s = (_io != nullptr) ? _io->GetDirectSocket() : -1;
   if ((_io != nullptr) && (_io->GetAreas() != nullptr))
   {
      if (s >= 0) return WriteGathered(s, maxBytes);
      if (_io->GetTLSStream() != nullptr) return WriteTLS(maxBytes);
   }
   return MessageIOGateway::DoOutput(maxBytes);
}

int32 SessionGateway::WriteTLS(uint32 maxBytes)
{
   if (maxBytes > MAX_TRANSFER_SIZE) maxBytes = MAX_TRANSFER_SIZE;
   SessionAreas * areas = _io->GetAreas();
   // Another session's staged frames fill the area until its own write: this one waits.
   if ((areas->writeOwner != nullptr) && (areas->writeOwner != this)) return 0;
   uint8 * const area = areas->write;
   Queue<Ref<Message>> & queue = GetOutgoingMessageQueue();
   int32 total = 0;
   // In order: a frame larger than the area (begun before anything later was staged), the
   // bytes a write left over, the staged frames, then what is still queued.
   while ((uint32) total < maxBytes)
   {
      const uint32 room = maxBytes - (uint32) total;
      if (_largeFrameLeft > 0)
      {
         const int32 w = MessageIOGateway::DoOutput(norvexMin(_largeFrameLeft, room));
         if (w < 0)
         {
            DiscardStaged();  // the area is let go on every way out
            return B_ERROR;
         }
         total += w;
         _largeFrameLeft -= (uint32) w;
         if (_largeFrameLeft > 0) break;  // the stream takes no more for now
         continue;
      }
      if (_tail != nullptr)
      {
         // A tail on a TLS stream is always a copy: KeepUnwritten made it.
         const uint32 rest = _tail->length - _tail->position;
         const int32 w = _io->Write(_tail->owned + _tail->position, norvexMin(rest, room));
         if (w < 0)
         {
            DiscardStaged();
            SetHosed();
            return B_ERROR;
         }
         total += w;
         if ((uint32) w < rest)
         {
            _tail->position += (uint32) w;
            break;
         }
         DropTail();
         continue;
      }
      // The area filled with whole frames, after those staged already: the stream makes full
      // records of them and sends the lot with one system call.
      const uint32 taken = StageQueued();
      const uint32 used = (areas->writeOwner == this) ? areas->writeUsed : 0;
      if (used == 0)
      {
         if (taken > 0) continue;  // only messages with nothing to send
         if (queue.GetNumItems() == 0) break;
         // The next frame is larger than the area: written the way MessageIOGateway writes,
         // from its frame area, which the gateway keeps (and the core renews once idle).
         const uint32 bodySize = GetFlattenedMessageBodySize(*queue[0]());
         if (bodySize > 0xFFFFFFFFu - MESSAGE_FRAME_HEADER_SIZE) (void) queue.RemoveHead();  // no frame holds it
         else _largeFrameLeft = MESSAGE_FRAME_HEADER_SIZE + bodySize;
         continue;
      }
      const int32 w = _io->Write(area, norvexMin(used, room));
      if (w < 0)
      {
         DiscardStaged();
         SetHosed();
         return B_ERROR;
      }
      total += w;
      // The area is shared: what the stream did not take stays with this gateway.
      const status_t kept = ((uint32) w < used) ? KeepUnwritten(area + w, used - (uint32) w) : B_NO_ERROR;
      DiscardStaged();
      if (kept != B_NO_ERROR)
      {
         SetHosed();
         return B_ERROR;
      }
      if ((uint32) w < used) break;  // the stream takes no more for now
   }
   if (areas->writeOwner == this)
   {
      // Left staged behind a large frame or a tail the stream did not take whole.
      const status_t kept = KeepUnwritten(area, areas->writeUsed);
      DiscardStaged();
      if (kept != B_NO_ERROR)
      {
         SetHosed();
         return B_ERROR;
      }
   }
   return total;
}

int32 SessionGateway::WriteBatches(int socket, uint32 maxBytes, uint32 & staged)
{
   uint8 * const area = _io->GetAreas()->write;
   const uint32 areaSize = SessionAreas::WRITE_AREA_SIZE;
   const uint32 headerSize = MESSAGE_FRAME_HEADER_SIZE;
   Queue<Ref<Message>> & queue = GetOutgoingMessageQueue();
   int32 total = 0;

   // Each queued message offered in a batch: its frame's size and where its bytes are.
   struct Piece {
      uint32 length;  // 0: skipped (null, empty or unflattenable)
      uint32 offset;  // of its frame in the area
      bool shared;  // its body is sent from the preflattened message's own bytes
      bool span;  // a span of the fan-out log, sent from the log's bytes
   };
   Piece pieces[MAX_GATHERED_PIECES];
   uint8 tailHeader[MESSAGE_FRAME_HEADER_SIZE];

   while (((uint32) total < maxBytes) && ((staged > 0) || (_tail != nullptr) || MessageIOGateway::HasBytesToOutput()))
   {
      if (_largeFrameLeft > 0)
      {
         // Nothing is staged or half written meanwhile: the large frame was the next to go.
         const int32 w = MessageIOGateway::DoOutput(norvexMin(_largeFrameLeft, maxBytes - (uint32) total));
         if (w < 0) return B_ERROR;
         total += w;
         _largeFrameLeft -= (uint32) w;
         if (_largeFrameLeft > 0) return total;  // the socket takes no more for now
         continue;
      }
      struct iovec iov[2 * MAX_GATHERED_PIECES + 2];  // two for the tail, two for each piece
      uint32 numIov = 0;
      uint32 used = 0;
      uint32 offered = 0;
      uint32 numPieces = 0;
      uint32 numSpans = 0;
      const uint32 limit = norvexMin(maxBytes - (uint32) total, _gatherLimit);
      // Adds bytes of the area (merged with the piece before when they follow it there).
      const auto addArea = [&](uint32 offset, uint32 length) {
         if ((numIov > 0) && ((uint8 *) iov[numIov - 1].iov_base + iov[numIov - 1].iov_len == area + offset))
            iov[numIov - 1].iov_len += length;
         else
         {
            iov[numIov].iov_base = area + offset;
            iov[numIov].iov_len = length;
            numIov++;
         }
      };

      if (_tail != nullptr)
      {
         if (_tail->owned != nullptr)
         {
            iov[0].iov_base = _tail->owned + _tail->position;
            iov[0].iov_len = _tail->length - _tail->position;
            numIov = 1;
         }
         else
         {
            const uint8 * flatBytes = nullptr;
            uint32 flatSize = 0;
            (void) _tail->shared()->GetPreflattenedBytes(flatBytes, flatSize);  // a shared tail always has them
            WriteLE32(tailHeader, flatSize);
            WriteLE32(tailHeader + 4, GetEncoding());
            uint32 bodyFrom = 0;
            if (_tail->position < headerSize)
            {
               iov[numIov].iov_base = tailHeader + _tail->position;
               iov[numIov].iov_len = headerSize - _tail->position;
               numIov++;
            }
            else bodyFrom = _tail->position - headerSize;
            iov[numIov].iov_base = (void *) (flatBytes + bodyFrom);
            iov[numIov].iov_len = flatSize - bodyFrom;
            numIov++;
         }
         offered = _tail->length - _tail->position;
      }
      if (staged > 0)
      {
         addArea(0, staged);  // staged after the tail, before anything still queued
         used = staged;
         offered += staged;
      }

      while ((numPieces < queue.GetNumItems()) && (numPieces < MAX_GATHERED_PIECES) && (offered < limit))
      {
         const Message * m = queue[numPieces]();
         Piece & p = pieces[numPieces];
         p.length = 0;
         p.offset = used;
         p.shared = false;
         p.span = false;
         const uint8 * flatBytes = nullptr;
         uint32 flatSize = 0;
         if (m == nullptr)
         {}  // skipped
         else if (IsMarker(m))
         {
            const Span & span = _spans[numSpans++];
            iov[numIov].iov_base = span.chunk()->bytes + span.start;
            iov[numIov].iov_len = span.end - span.start;
            numIov++;
            p.length = span.end - span.start;
            p.span = true;
         }
         else if (m->GetPreflattenedBytes(flatBytes, flatSize))
         {
            const uint32 bodySize = flatSize;
            // Empty, or more than a frame can hold: skipped.
            if ((bodySize > 0) && (bodySize <= 0xFFFFFFFFu - headerSize))
            {
               const bool copied = (bodySize <= SMALL_BODY_COPIED);
               if (used + headerSize + (copied ? bodySize : 0) > areaSize) break;
               WriteLE32(area + used, bodySize);
               WriteLE32(area + used + 4, GetEncoding());
               if (copied) memcpy(area + used + headerSize, flatBytes, bodySize);
               addArea(used, headerSize + (copied ? bodySize : 0));
               used += headerSize + (copied ? bodySize : 0);
               if (!copied)
               {
                  iov[numIov].iov_base = (void *) flatBytes;
                  iov[numIov].iov_len = bodySize;
                  numIov++;
               }
               p.length = headerSize + bodySize;
               p.shared = !copied;
            }
         }
         else
         {
            const uint32 bodySize = m->FlattenedSize();
            if (bodySize <= 0xFFFFFFFFu - headerSize)
            {
               const uint32 frameSize = headerSize + bodySize;
               if (frameSize > areaSize - used)
               {
                  if ((numPieces > 0) || (_tail != nullptr) || (staged > 0)) break;
                  // Larger than the area: written the way MessageIOGateway writes, from its
                  // frame area, which the gateway keeps (and the core renews once idle).
                  _largeFrameLeft = frameSize;
                  break;
               }
               if (FlattenMessage(*m, area + used, area + used + headerSize) == B_NO_ERROR)
               {
                  addArea(used, frameSize);
                  used += frameSize;
                  p.length = frameSize;
               }
            }
         }
         offered += p.length;
         numPieces++;
      }
      if ((numIov == 0) && (_largeFrameLeft > 0)) continue;  // a large frame is next

      ssize_t w = 0;
      if (numIov > 0)
      {
         // One piece (small frames are copied together into the area) goes by send, which
         // costs the kernel less than taking a message header and its vector apart.
         if (numIov == 1) w = send(socket, iov[0].iov_base, iov[0].iov_len, SEND_FLAGS);
         else
         {
            struct msghdr header;
            memset(&header, 0, sizeof(header));
            header.msg_iov = iov;
            header.msg_iovlen = numIov;
            w = sendmsg(socket, &header, SEND_FLAGS);
         }
         if (w < 0)
         {
            if (!IsWouldBlock(errno))
            {
               _io->SetLastErrno(errno);
               SetHosed();
               return B_ERROR;
            }
            w = 0;
         }
      }
      total += (int32) w;

      // What went out leaves: the tail first, then whole frames; a frame cut short becomes the tail.
      uint32 left = (uint32) w;
      if (_tail != nullptr)
      {
         const uint32 rest = _tail->length - _tail->position;
         if (left < rest)
         {
            _tail->position += left;
            left = 0;
         }
         else
         {
            left -= rest;
            DropTail();
         }
      }
      if ((staged > 0) && (_tail == nullptr))
      {
         const uint32 took = norvexMin(left, staged);
         if (took < staged) memmove(area, area + took, staged - took);
         staged -= took;
         left -= took;
      }
      for (uint32 i = 0; (i < numPieces) && (_tail == nullptr) && (staged == 0); i++)
      {
         const Piece & p = pieces[i];
         if (left >= p.length)
         {
            left -= p.length;
            if (p.span) PopSpan();
            else (void) queue.RemoveHead();
            continue;
         }
         if ((left > 0) && p.span)
         {
            // Whole frames leave the span; one cut short becomes the tail.
            Span & span = _spans[0];
            while (left > 0)
            {
               const uint32 frameSize = headerSize + ReadLE32(span.chunk()->bytes + span.start);
               if (left < frameSize)
               {
                  if (NewTail() != B_NO_ERROR)
                  {
                     SetHosed();
                     return B_ERROR;
                  }
                  uint8 * rest = new (std::nothrow) uint8[frameSize - left];
                  if (rest == nullptr)
                  {
                     NORVEX_OUT_OF_MEMORY("server/SessionGateway");
                     SetHosed();
                     return B_ERROR;
                  }
                  memcpy(rest, span.chunk()->bytes + span.start + left, frameSize - left);
                  _tail->owned = rest;
                  _tail->length = frameSize - left;
                  left = frameSize;
               }
               left -= frameSize;
               span.start += frameSize;
               span.frames--;
               _spanFrames--;
            }
            if (span.frames == 0) PopSpan();
         }
         else if (left > 0)
         {
            if (NewTail() != B_NO_ERROR)
            {
               SetHosed();
               return B_ERROR;
            }
            if (p.shared)
            {
               _tail->shared = queue[0];
               _tail->length = p.length;
               _tail->position = left;
            }
            else
            {
               uint8 * rest = new (std::nothrow) uint8[p.length - left];
               if (rest == nullptr)
               {
                  NORVEX_OUT_OF_MEMORY("server/SessionGateway");
                  SetHosed();
                  return B_ERROR;
               }
               memcpy(rest, area + p.offset + left, p.length - left);
               _tail->owned = rest;
               _tail->length = p.length - left;
            }
            (void) queue.RemoveHead();
         }
         break;
      }
      if ((uint32) w < offered)
      {
         const uint32 twice = norvexMin(areaSize, 2 * (uint32) w);
         _gatherLimit = (twice > LEAST_GATHER) ? twice : LEAST_GATHER;
         return total;  // the socket takes no more for now
      }
      _gatherLimit = areaSize;
   }
   return total;
}

int32 SessionGateway::WriteGathered(int socket, uint32 maxBytes)
{
   if (maxBytes > MAX_TRANSFER_SIZE) maxBytes = MAX_TRANSFER_SIZE;
   SessionAreas * areas = _io->GetAreas();
   // Another session's staged frames fill the area until its own write: this one waits.
   if ((areas->writeOwner != nullptr) && (areas->writeOwner != this)) return 0;
   uint32 staged = (areas->writeOwner == this) ? areas->writeUsed : 0;
   const int32 total = WriteBatches(socket, maxBytes, staged);
   // The area is shared: staged bytes the socket did not take stay with this gateway.
   status_t kept = ((total >= 0) && (staged > 0)) ? KeepUnwritten(areas->write, staged) : B_NO_ERROR;
   if ((total >= 0) && (kept == B_NO_ERROR)) kept = DetachSpans();
   areas->writeOwner = nullptr;
   areas->writeUsed = 0;
   if (kept != B_NO_ERROR)
   {
      SetHosed();
      return B_ERROR;
   }
   return total;
}

status_t SessionGateway::DetachSpans()
{
   for (uint32 i = 0; i < _spans.GetNumItems(); i++)
   {
      Span & span = _spans[i];
      if (!span.chunk()->shared) continue;
      // The socket did not take it all: the rest is copied out, so that the log's chunk goes
      // once the sessions that keep up have written it.
      const uint32 length = span.end - span.start;
      FanOutChunk * own = new (std::nothrow) FanOutChunk;
      Ref<FanOutChunk> ref(own);
      if (own != nullptr) own->bytes = new (std::nothrow) uint8[length];
      if ((own == nullptr) || (own->bytes == nullptr))
      {
         NORVEX_OUT_OF_MEMORY("server/SessionGateway");
         return B_ERROR;
      }
      memcpy(own->bytes, span.chunk()->bytes + span.start, length);
      own->used = own->capacity = length;
      own->shared = false;
      span.chunk = ref;
      span.end = length;
      span.start = 0;
   }
   _spanOpen = false;
   return B_NO_ERROR;
}

status_t SessionGateway::KeepUnwritten(const uint8 * bytes, uint32 numBytes)
{
   if (numBytes == 0) return B_NO_ERROR;
   const uint32 rest = (_tail != nullptr) ? _tail->length - _tail->position : 0;
   uint8 * kept = new (std::nothrow) uint8[rest + numBytes];
   if (kept == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("server/SessionGateway");
      return B_ERROR;
   }
   if ((_tail != nullptr) && (_tail->owned != nullptr)) memcpy(kept, _tail->owned + _tail->position, rest);
   else if (rest > 0)
   {
      const uint8 * flatBytes = nullptr;
      uint32 flatSize = 0;
      (void) _tail->shared()->GetPreflattenedBytes(flatBytes, flatSize);  // a shared tail always has them
      uint8 frame[MESSAGE_FRAME_HEADER_SIZE];
      WriteLE32(frame, flatSize);
      WriteLE32(frame + 4, GetEncoding());
      uint32 at = 0, from = _tail->position;
      if (from < MESSAGE_FRAME_HEADER_SIZE)
      {
         memcpy(kept, frame + from, MESSAGE_FRAME_HEADER_SIZE - from);
         at = MESSAGE_FRAME_HEADER_SIZE - from;
         from = MESSAGE_FRAME_HEADER_SIZE;
      }
      memcpy(kept + at, flatBytes + (from - MESSAGE_FRAME_HEADER_SIZE), rest - at);
   }
   memcpy(kept + rest, bytes, numBytes);
   DropTail();
   if (NewTail() != B_NO_ERROR)
   {
      delete[] kept;
      return B_ERROR;
   }
   _tail->owned = kept;
   _tail->length = rest + numBytes;
   return B_NO_ERROR;
}

uint32 SessionGateway::StageQueued()
{
   if (IsHosed() || (_io == nullptr) || (_io->GetAreas() == nullptr)) return 0;
   if ((_io->GetDirectSocket() < 0) && (_io->GetTLSStream() == nullptr)) return 0;
   SessionAreas * areas = _io->GetAreas();
   if ((areas->writeOwner != nullptr) && (areas->writeOwner != this)) return 0;
   uint8 * const area = areas->write;
   const uint32 headerSize = MESSAGE_FRAME_HEADER_SIZE;
   uint32 used = (areas->writeOwner == this) ? areas->writeUsed : 0;
   Queue<Ref<Message>> & queue = GetOutgoingMessageQueue();
   uint32 taken = 0;
   while (queue.GetNumItems() > 0)
   {
      const Message * m = queue[0]();
      if (IsMarker(m))
      {
         Span & span = _spans[0];
         while (span.frames > 0)
         {
            const uint32 frameSize = headerSize + ReadLE32(span.chunk()->bytes + span.start);
            if (used + frameSize > SessionAreas::WRITE_AREA_SIZE) break;
            memcpy(area + used, span.chunk()->bytes + span.start, frameSize);
            used += frameSize;
            span.start += frameSize;
            span.frames--;
            _spanFrames--;
            taken++;
         }
         if (span.frames > 0) break;
         PopSpan();
         continue;
      }
      if (m != nullptr)
      {
         const uint8 * flatBytes = nullptr;
         uint32 flatSize = 0;
         const bool flat = m->GetPreflattenedBytes(flatBytes, flatSize);
         const uint32 bodySize = flat ? flatSize : m->FlattenedSize();
         // Empty preflattened messages are skipped, as DoOutput skips them.
         if ((!flat) || (bodySize > 0))
         {
            if ((bodySize > SessionAreas::WRITE_AREA_SIZE) ||
               (used + headerSize + bodySize > SessionAreas::WRITE_AREA_SIZE))
               break;
            if (FlattenMessage(*m, area + used, area + used + headerSize) == B_NO_ERROR) used += headerSize + bodySize;
         }
      }
      (void) queue.RemoveHead();
      taken++;
   }
   if (used > 0)
   {
      areas->writeOwner = this;
      areas->writeUsed = used;
   }
   return taken;
}

void SessionGateway::DiscardStaged()
{
   SessionAreas * areas = (_io != nullptr) ? _io->GetAreas() : nullptr;
   if ((areas != nullptr) && (areas->writeOwner == this))
   {
      areas->writeOwner = nullptr;
      areas->writeUsed = 0;
   }
}

void SessionGateway::Refuse(SessionEndReason reason, const char * detail) const
{
   if (_refusal != SESSION_END_NONE) return;  // the first refusal is the one that counts
   _refusal = reason;
   // Made only now: every gateway would otherwise carry a text that only a refusal needs.
   _refusalDetail = new (std::nothrow) String(detail);
}

status_t SessionGateway::GetBodySize(const uint8 * header, uint32 & outBodySize) const
{
   char detail[128];
   uint32 size = 0;
   if (MessageIOGateway::GetBodySize(header, size) != B_NO_ERROR)
   {
      snprintf(detail, sizeof(detail), "a frame of encoding 0x%08lx", (unsigned long) ReadLE32(header + 4));
      Refuse(SESSION_END_PROTOCOL_ERROR, detail);
      return B_ERROR;
   }
   const uint32 headerSize = GetHeaderSize();
   // The gateway's limit, or what a frame's length word can still carry beside the header.
   const uint32 allowed = norvexMin(GetMaxIncomingBodySize(), 0xFFFFFFFFu - headerSize);
   if (size > allowed)
   {
      snprintf(detail, sizeof(detail), "%lu bytes announced, at most %lu allowed", (unsigned long) size,
         (unsigned long) allowed);
      Refuse(SESSION_END_FRAME_TOO_LARGE, detail);
      // The gateway refuses it by its own limit as well; refusing here makes sure.
      return B_ERROR;
   }
   if (size + headerSize > _largestFrameReceived) _largestFrameReceived = size + headerSize;
   outBodySize = size;
   return B_NO_ERROR;
}

MessageIOGateway::FrameReceipt SessionGateway::ReceiveFrame(const uint8 * frame, uint32 frameSize)
{
   ServerSession * owner =
      ((_io != nullptr) && (_io->GetAreas() != nullptr)) ? _io->GetAreas()->readingSession : nullptr;
   if ((owner == nullptr) || (_reader == nullptr) || (!owner->WantsRequestViews()))
      return MessageIOGateway::ReceiveFrame(frame, frameSize);
   if (_io != nullptr) _io->FrameCompleted();
   const uint32 headerSize = GetHeaderSize();
   const uint8 * body = frame + headerSize;
   const uint32 bodySize = frameSize - headerSize;
   MessageView view;
   if ((ReadLE32(frame) != bodySize) || (ReadLE32(frame + 4) != GetEncoding()) ||
      (_reader->Read(body, bodySize, view) != B_NO_ERROR))
   {
      char detail[64];
      snprintf(detail, sizeof(detail), "a body of %lu bytes that is no message", (unsigned long) bodySize);
      Refuse(SESSION_END_PROTOCOL_ERROR, detail);
      return FRAME_INVALID;
   }
   if ((_maxFieldsAndItems != NORVEX_NO_LIMIT) && (CountFieldsAndItems(view, _maxFieldsAndItems) > _maxFieldsAndItems))
   {
      RefuseTooLarge();
      return FRAME_INVALID;
   }
   if (_io != nullptr) _io->CloseReadGate();  // one request per DoInput call
   owner->RequestViewReceived(view);
   return FRAME_RECEIVED;
}

void SessionGateway::RefuseTooLarge() const
{
   char detail[96];
   snprintf(detail, sizeof(detail), "more than %lu fields and items", (unsigned long) _maxFieldsAndItems);
   Refuse(SESSION_END_REQUEST_TOO_LARGE, detail);
}

status_t SessionGateway::UnflattenMessage(
   Message & message, const uint8 * header, const uint8 * body, uint32 bodySize) const
{
   if (_io != nullptr) _io->FrameCompleted();
   bool weighed = false;
   if ((_maxFieldsAndItems != NORVEX_NO_LIMIT) && (_reader != nullptr) && (ReadLE32(header) == bodySize) &&
      (ReadLE32(header + 4) == GetEncoding()))
   {
      // Weighed from its bytes: a body too large is refused before any value is built. A body
      // the reader refuses goes on to Unflatten, which refuses it alike (or, should the reader
      // have run out of memory, reads it and weighs the message).
      MessageView view;
      if (_reader->Read(body, bodySize, view) == B_NO_ERROR)
      {
         if (CountFieldsAndItems(view, _maxFieldsAndItems) > _maxFieldsAndItems)
         {
            RefuseTooLarge();
            return B_ERROR;
         }
         weighed = true;
      }
   }
   if (MessageIOGateway::UnflattenMessage(message, header, body, bodySize) != B_NO_ERROR)
   {
      char detail[64];
      snprintf(detail, sizeof(detail), "a body of %lu bytes that is no message", (unsigned long) bodySize);
      Refuse(SESSION_END_PROTOCOL_ERROR, detail);
      return B_ERROR;
   }
   if ((!weighed) && (_maxFieldsAndItems != NORVEX_NO_LIMIT) &&
      (CountFieldsAndItems(message, _maxFieldsAndItems) > _maxFieldsAndItems))
   {
      message.Clear();  // let its memory go at once
      RefuseTooLarge();
      return B_ERROR;
   }
   if (_io != nullptr) _io->CloseReadGate();  // one message per DoInput call
   return B_NO_ERROR;
}

}  // namespace norvex
