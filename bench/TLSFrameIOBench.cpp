// Frame I/O over TLS: the frames of FrameIOBench.cpp (1 KB and 64 KB, header included) sent by
// one MessageIOGateway and received by another through TLSSocketDataIO on a loopback TCP pair,
// beside the same gateways on plain TCPSocketDataIO (FrameIO/<size>/gateway). Both ends run in
// this thread, so every byte is encrypted and decrypted on one core: an upper bound on what TLS
// costs a server and a client that each do half of it. The handshake (TLS 1.3, EC P-256
// certificates made at start in a scratch folder) is done before timing.
#include "BenchSupport.h"

#include "norvex/io/TLSSocketDataIO.h"
#include "norvex/iogateway/MessageIOGateway.h"
#include "norvex/message/Message.h"
#include "norvex/net/SocketHelpers.h"
#include "tests/support/TestCertificates.h"

#include <string>

using namespace norvex;

namespace {

const uint32 PAYLOAD_WHAT = 0x544c5346;

// The one TLS pair of the process, handshake done, with a gateway on each end.
struct TLSPair {
   testsupport::TestCertificates certs;
   MessageIOGateway sender;
   MessageIOGateway receiver;
   bool ready = false;

   TLSPair()
   {
      if (!certs.Ok()) return;
      String error;
      TLSContextRef serverContext =
         TLSContext::CreateServer(certs.Path("server.pem").c_str(), certs.Path("server.key").c_str(), nullptr, error);
      TLSContextRef clientContext = TLSContext::CreateClient(certs.Path("ca.pem").c_str(), nullptr, nullptr, error);
      int a = -1, b = -1;
      if ((!serverContext) || (!clientContext) || (CreateConnectedSocketPair(a, b, false) != B_NO_ERROR)) return;
      TLSSocketDataIO * client = new (std::nothrow) TLSSocketDataIO(clientContext, a, "localhost");
      TLSSocketDataIO * server = new (std::nothrow) TLSSocketDataIO(serverContext, b, nullptr);
      if ((client == nullptr) || (server == nullptr))
      {
         delete client;
         delete server;
         return;
      }
      sender.SetDataIO(Ref<DataIO>(client));
      receiver.SetDataIO(Ref<DataIO>(server));
      while ((!client->IsHandshakeComplete()) || (!server->IsHandshakeComplete()))
      {
         if ((client->DoHandshake() != B_NO_ERROR) || (server->DoHandshake() != B_NO_ERROR)) return;
      }
      ready = true;
   }
};

TLSPair & Pair()
{
   static TLSPair pair;
   return pair;
}

void FrameIOTLS(benchmark::State & state)
{
   const uint32 frameSize = static_cast<uint32>(state.range(0));
   TLSPair & pair = Pair();
   const Ref<Message> msg = benchsupport::BuildFramePayload(PAYLOAD_WHAT, frameSize);
   if ((pair.ready == false) || (msg() == nullptr)) return state.SkipWithError("cannot set up the TLS pair");

   DataIO * out = pair.sender.GetDataIO();
   benchsupport::AllocationMeter meter;
   for (auto _ : state)
   {
      if (pair.sender.AddOutgoingMessage(msg) != B_NO_ERROR) return state.SkipWithError("cannot queue");
      while (pair.receiver.HasIncomingMessagesReady() == false)
      {
         if ((pair.sender.HasBytesToOutput() || out->WantsWritable()) && (pair.sender.DoOutput() < 0))
            return state.SkipWithError("DoOutput failed");
         if (out->WantsWritable()) out->FlushOutput();  // a record the full socket held back
         if (pair.receiver.DoInput() < 0) return state.SkipWithError("DoInput failed");
      }
      Ref<Message> received;
      if ((pair.receiver.GetNextIncomingMessage(received) != B_NO_ERROR) || (received()->what != PAYLOAD_WHAT))
         return state.SkipWithError("wrong message");
   }
   meter.Report(state);
   benchsupport::ReportBytesPerOperation(state, frameSize);
}

}  // namespace

BENCHMARK(FrameIOTLS)->Name("FrameIO/1KB/tls")->Arg(1024)->UseRealTime();
BENCHMARK(FrameIOTLS)->Name("FrameIO/64KB/tls")->Arg(65536)->UseRealTime();
