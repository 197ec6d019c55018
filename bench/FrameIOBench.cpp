// Frame I/O: messages of 1 KB and 64 KB (frame size, header included) sent by one
// MessageIOGateway and received by another over a connected loopback TCP pair, beside raw
// send/recv of the same frame bytes on the same two sockets. Both ends run in this thread on
// non-blocking sockets, alternating writes and reads until the frame has arrived, so each
// iteration is one frame's full trip: flatten, write, read, unflatten (gateway) or write and
// read (raw).
#include "BenchSupport.h"

#include "norvex/io/TCPSocketDataIO.h"
#include "norvex/iogateway/MessageIOGateway.h"
#include "norvex/message/Message.h"
#include "norvex/net/SocketHelpers.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <vector>

using namespace norvex;
using benchsupport::AllocationMeter;

namespace {

const uint32 PAYLOAD_WHAT = 0x50594c44;

// The one loopback pair of the process, with a gateway on each end; built at first use.
struct LoopbackPair {
   MessageIOGateway sender;
   MessageIOGateway receiver;
   int senderSocket = -1;
   int receiverSocket = -1;
   bool ready = false;

   LoopbackPair()
   {
      int a, b;
      if (CreateConnectedSocketPair(a, b, false) != B_NO_ERROR) return;
      sender.SetDataIO(Ref<DataIO>(new (std::nothrow) TCPSocketDataIO(a, false)));
      receiver.SetDataIO(Ref<DataIO>(new (std::nothrow) TCPSocketDataIO(b, false)));
      senderSocket = a;
      receiverSocket = b;
      ready = (sender.GetDataIO() != nullptr) && (receiver.GetDataIO() != nullptr);
   }
};

LoopbackPair & Pair()
{
   static LoopbackPair pair;
   return pair;
}

void FrameIOGateway(benchmark::State & state)
{
   const uint32 frameSize = static_cast<uint32>(state.range(0));
   LoopbackPair & pair = Pair();
   const Ref<Message> msg = benchsupport::BuildFramePayload(PAYLOAD_WHAT, frameSize);
   if ((pair.ready == false) || (msg() == nullptr)) return state.SkipWithError("cannot set up the loopback pair");

   AllocationMeter meter;
   for (auto _ : state)
   {
      if (pair.sender.AddOutgoingMessage(msg) != B_NO_ERROR) return state.SkipWithError("cannot queue");
      while (pair.receiver.HasIncomingMessagesReady() == false)
      {
         if (pair.sender.HasBytesToOutput() && (pair.sender.DoOutput() < 0))
            return state.SkipWithError("DoOutput failed");
         if (pair.receiver.DoInput() < 0) return state.SkipWithError("DoInput failed");
      }
      Ref<Message> received;
      if ((pair.receiver.GetNextIncomingMessage(received) != B_NO_ERROR) || (received()->what != PAYLOAD_WHAT))
         return state.SkipWithError("wrong message");
   }
   meter.Report(state);
   benchsupport::ReportBytesPerOperation(state, frameSize);
}

void SetNoDelay(int socket, int on)
{
   (void) setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

void FrameIORaw(benchmark::State & state)
{
   const uint32 frameSize = static_cast<uint32>(state.range(0));
   LoopbackPair & pair = Pair();
   const Ref<Message> msg = benchsupport::BuildFramePayload(PAYLOAD_WHAT, frameSize);
   if ((pair.ready == false) || (msg() == nullptr)) return state.SkipWithError("cannot set up the loopback pair");
   std::vector<uint8> out(frameSize), in(frameSize);
   msg()->Flatten(out.data() + 8);  // the same bytes as the gateway's frame (header aside)

   // A raw writer of whole frames sends each at once rather than wait for Nagle.
   SetNoDelay(pair.senderSocket, 1);
   AllocationMeter meter;
   for (auto _ : state)
   {
      uint32 written = 0, received = 0;
      while (received < frameSize)
      {
         if (written < frameSize)
         {
            const ssize_t w = send(pair.senderSocket, out.data() + written, frameSize - written, 0);
            if (w > 0) written += static_cast<uint32>(w);
            else if ((w < 0) && (errno != EAGAIN) && (errno != EWOULDBLOCK)) return state.SkipWithError("send failed");
         }
         const ssize_t r = recv(pair.receiverSocket, in.data() + received, frameSize - received, 0);
         if (r > 0) received += static_cast<uint32>(r);
         else if ((r == 0) || ((errno != EAGAIN) && (errno != EWOULDBLOCK))) return state.SkipWithError("recv failed");
      }
      benchmark::DoNotOptimize(in.data());
   }
   meter.Report(state);
   SetNoDelay(pair.senderSocket, 0);
   benchsupport::ReportBytesPerOperation(state, frameSize);
}

}  // namespace

BENCHMARK(FrameIOGateway)->Name("FrameIO/1KB/gateway")->Arg(1024)->UseRealTime();
BENCHMARK(FrameIORaw)->Name("FrameIO/1KB/raw")->Arg(1024)->UseRealTime();
BENCHMARK(FrameIOGateway)->Name("FrameIO/64KB/gateway")->Arg(65536)->UseRealTime();
BENCHMARK(FrameIORaw)->Name("FrameIO/64KB/raw")->Arg(65536)->UseRealTime();
