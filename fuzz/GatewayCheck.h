// The check behind the gateway target: MessageIOGateway::DoInput over a stream in memory, and
// each message it delivers sent round through a fresh pair of gateways. Header-only, like
// FuzzChecks.h.
#ifndef NORVEX_FUZZ_GATEWAYCHECK_H
#define NORVEX_FUZZ_GATEWAYCHECK_H

#include <new>
#include <vector>

#include "FuzzChecks.h"
#include "norvex/io/DataIO.h"
#include "norvex/iogateway/MessageIOGateway.h"

namespace fuzzcheck {

// A byte stream in memory, for driving a gateway without a socket: Read hands out the input in
// pieces whose sizes follow a small generator seeded by the caller (between 1 and maxPiece
// bytes, with "nothing now" answers in between when asked for), then answers a closed peer
// (-1) or "nothing now" (0) for good; Write keeps everything, in pieces as well.
class MemoryStream : public norvex::DataIO {
public:
   MemoryStream(const std::vector<uint8_t> & input, uint32_t seed, uint32_t maxPiece, bool stalls, bool closeAtEnd)
      : _input(input), _readPos(0), _state(seed | 1u), _maxPiece(maxPiece), _stalls(stalls), _stalled(false),
        _closeAtEnd(closeAtEnd), _zeroRequests(0)
   {}

   norvex::int32 Read(void * buffer, norvex::uint32 size) override
   {
      if (size == 0)
      {
         _zeroRequests++;
         return -1;
      }
      if (_readPos == _input.size()) return _closeAtEnd ? -1 : 0;
      if (_stalls && (_stalled = !_stalled)) return 0;  // every other call has nothing
      size_t n = Piece();
      if (n > size) n = size;
      if (n > _input.size() - _readPos) n = _input.size() - _readPos;
      memcpy(buffer, _input.data() + _readPos, n);
      _readPos += n;
      return (norvex::int32) n;
   }

   norvex::int32 Write(const void * buffer, norvex::uint32 size) override
   {
      if (size == 0)
      {
         _zeroRequests++;
         return -1;
      }
      size_t n = Piece();
      if (n > size) n = size;
      const uint8_t * p = static_cast<const uint8_t *>(buffer);
      _output.insert(_output.end(), p, p + n);
      return (norvex::int32) n;
   }

   norvex::status_t Seek(norvex::int64, int) override { return norvex::B_ERROR; }
   void FlushOutput() override {}
   void Shutdown() override {}
   int GetSelectSocket() const override { return -1; }

   bool InputUsedUp() const { return _readPos == _input.size(); }
   size_t BytesDelivered() const { return _readPos; }
   const std::vector<uint8_t> & Output() const { return _output; }
   // Reads or writes of zero bytes asked for: a gateway never needs one.
   uint32_t ZeroRequests() const { return _zeroRequests; }

private:
   size_t Piece()
   {
      _state ^= _state << 13;
      _state ^= _state >> 17;
      _state ^= _state << 5;
      return 1 + (_state % _maxPiece);
   }

   std::vector<uint8_t> _input;
   size_t _readPos;
   uint32_t _state;
   uint32_t _maxPiece;
   bool _stalls;
   bool _stalled;
   bool _closeAtEnd;
   uint32_t _zeroRequests;
   std::vector<uint8_t> _output;
};

// Sends message through a fresh gateway into memory and reads it back through another, both
// streams working in small pieces; the message read back must flatten to the same bytes.
inline Outcome CheckFrameRoundTrip(const norvex::Ref<norvex::Message> & message, uint32_t seed)
{
   norvex::MessageIOGateway sender;
   MemoryStream * out = new (std::nothrow) MemoryStream(std::vector<uint8_t>(), seed, 977, false, false);
   if (out == nullptr) return Fail("no memory for a stream");
   norvex::Ref<norvex::DataIO> outRef(out);
   sender.SetDataIO(outRef);
   if (sender.AddOutgoingMessage(message) != norvex::B_NO_ERROR) return Fail("a healthy gateway refused a message");
   const std::vector<uint8_t> body = Flat(*message());
   const size_t frameSize = body.size() + norvex::MESSAGE_FRAME_HEADER_SIZE;
   for (size_t i = 0; (i <= frameSize) && sender.HasBytesToOutput(); i++)
   {
      if (sender.DoOutput() < 0) return Fail("writing a frame into memory failed");
   }
   if (sender.HasBytesToOutput() || (out->Output().size() != frameSize)) return Fail("a frame was not written whole");
   if (memcmp(out->Output().data() + norvex::MESSAGE_FRAME_HEADER_SIZE, body.data(), body.size()) != 0)
   {
      return Fail("a frame body is not the flattened message");
   }

   norvex::MessageIOGateway receiver;
   MemoryStream * in = new (std::nothrow) MemoryStream(out->Output(), seed * 31u, 977, false, false);
   if (in == nullptr) return Fail("no memory for a stream");
   norvex::Ref<norvex::DataIO> inRef(in);
   receiver.SetDataIO(inRef);
   for (size_t i = 0; (i <= frameSize) && !receiver.HasIncomingMessagesReady(); i++)
   {
      if (receiver.DoInput() < 0) return Fail("reading back a written frame failed");
   }
   norvex::Ref<norvex::Message> back;
   if (receiver.GetNextIncomingMessage(back) != norvex::B_NO_ERROR) return Fail("a written frame did not read back");
   if ((back() == nullptr) || (back()->what != message()->what) || (Flat(*back()) != body))
   {
      return Fail("a frame read back holds another message");
   }
   if ((out->ZeroRequests() != 0) || (in->ZeroRequests() != 0))
      return Fail("a gateway asked its stream for zero bytes");
   return OUTCOME_ACCEPTED;
}

// MessageIOGateway::DoInput over a stream in memory. The first byte of the input sets how the
// stream delivers the rest: the piece sizes (everything at once, one byte at a time, up to 16,
// up to 4096), whether "nothing now" answers come in between, whether the stream ends as a
// closed peer, and whether DoInput is given a byte limit. The gateway may report no more bytes
// than it read, never more than its limit, and once it fails it stays hosed; each message it
// delivers flattens, and travels through a fresh pair of gateways unchanged. The input counts
// as accepted when the gateway delivered every frame in it and is still healthy.
inline Outcome CheckGatewayDoInput(const uint8_t * data, size_t size)
{
   if (size == 0) return OUTCOME_REFUSED;
   const uint8_t control = data[0];
   static const uint32_t kPieces[] = {0x7FFFFFFF, 1, 16, 4096};
   const bool stalls = (control & 0x04) != 0;
   const bool closeAtEnd = (control & 0x08) != 0;
   const norvex::uint32 limit = (control & 0x10) ? (norvex::uint32)(1 + (control >> 5) * 7) : norvex::NORVEX_NO_LIMIT;
   MemoryStream * stream = new (std::nothrow)
      MemoryStream(Copy(data + 1, size - 1), 0x9E3779B9u ^ control, kPieces[control & 3], stalls, closeAtEnd);
   if (stream == nullptr) return Fail("no memory for a stream");
   norvex::Ref<norvex::DataIO> streamRef(stream);
   norvex::MessageIOGateway gateway;
   gateway.SetDataIO(streamRef);

   size_t reported = 0;
   uint32_t messages = 0;
   bool failed = false;
   // Every call but a stalled one moves at least one byte, so this bounds the loop.
   const size_t maxCalls = 2 * size + 8;
   for (size_t call = 0; call < maxCalls; call++)
   {
      const norvex::int32 r = gateway.DoInput(limit);
      if (r < 0)
      {
         failed = true;
         break;
      }
      if ((norvex::uint32) r > limit) return Fail("DoInput read past its byte limit");
      reported += (size_t) r;
      norvex::Ref<norvex::Message> m;
      while (gateway.GetNextIncomingMessage(m) == norvex::B_NO_ERROR)
      {
         if (m() == nullptr) return Fail("the gateway delivered a null message");
         // A few messages per input are sent round again; the rest are only flattened.
         if ((messages++ < 4) && (CheckFrameRoundTrip(m, control + messages) == OUTCOME_BROKEN)) return OUTCOME_BROKEN;
         (void) Flat(*m());
      }
      if ((r == 0) && stream->InputUsedUp() && !closeAtEnd) break;
   }
   if (reported > stream->BytesDelivered()) return Fail("DoInput reported more bytes than it read");
   if (stream->ZeroRequests() != 0) return Fail("the gateway asked its stream for zero bytes");
   if (failed)
   {
      if (!gateway.IsHosed()) return Fail("DoInput failed without hosing the gateway");
      if (gateway.DoInput(limit) >= 0) return Fail("a hosed gateway read again");
      if (gateway.HasBytesToOutput()) return Fail("a hosed gateway claims bytes to send");
      if (gateway.AddOutgoingMessage(norvex::GetMessageFromPool(1)) == norvex::B_NO_ERROR)
         return Fail("a hosed gateway took a message");
      // A closed peer at the end of well-formed frames is no fault of the input.
      return (closeAtEnd && stream->InputUsedUp() && (messages > 0)) ? OUTCOME_ACCEPTED : OUTCOME_REFUSED;
   }
   if (!stream->InputUsedUp()) return Fail("DoInput stopped reading a stream that still had bytes");
   return (messages > 0) ? OUTCOME_ACCEPTED : OUTCOME_REFUSED;
}

}  // namespace fuzzcheck

#endif
