// TLSSocketDataIO: a DataIO that speaks TLS over a connected TCP socket it owns.
//
// The socket runs non-blocking. Read and Write keep the DataIO convention (bytes moved; 0 for
// "try again later"; -1 for a closed or failed connection), so MessageIOGateway and
// MessageViewIOGateway use the stream as they use TCPSocketDataIO. The handshake is driven by
// the same calls (Read, Write, FlushOutput or DoHandshake, whichever comes first): until it is
// done they move no application bytes and return 0. It must end before the handshake deadline
// set at construction; a call after that fails, so a peer that never finishes the handshake is
// dropped by the first call the loop makes at the deadline.
//
// Event loops: follow the readiness methods of DataIO (WantsWritable, IsWriteWaitingForInput,
// HasBufferedInput), wake at GetHandshakeDeadline() at the latest while it is not
// NORVEX_TIME_NEVER, and call FlushOutput() (or DoHandshake()) then DoInput/DoOutput on every
// wake-up. A TLS write that finds the socket full keeps the ciphertext it could not send and
// reports the bytes as taken, like a kernel buffer would; WantsWritable() stays true until
// that output is out.
//
// OpenSSL reads the socket itself (read-ahead: one receive takes what the socket holds, up to
// its read buffer: four records for a client context, one for a server's); what
// it writes (records, handshake flights, alerts) goes to a scratch area of the calling thread
// and is sent by the stream after each call, so a batch of records costs one system call and
// a stream holds output of its own only while its socket is full. Writes never raise SIGPIPE.
//
// Out of memory is logged (the framework's report) and fails the stream with "out of memory".
// Every failure leaves a line in GetErrorText() naming the cause (OpenSSL's reason, the
// certificate verification result, a peer that does not speak TLS, the handshake deadline).
//
// Threads: no lock; one thread at a time (OpenSSL's error queue is the calling thread's).
#ifndef NORVEX_IO_TLSSOCKETDATAIO_H
#define NORVEX_IO_TLSSOCKETDATAIO_H

#include "norvex/io/DataIO.h"
#include "norvex/io/TLSContext.h"
#include "norvex/util/Queue.h"
#include "norvex/util/String.h"

struct ssl_st;  // OpenSSL's SSL

namespace norvex {

// How long a handshake may take unless the caller says otherwise: 10 seconds, ample for a
// round trip or two across the world, short enough that idle half-open peers cost little.
static const uint64 TLS_DEFAULT_HANDSHAKE_LIMIT_MICROS = 10000000ull;

// A peer's certificate identity, as printable ASCII: the subject in the RFC 2253 form
// ("CN=client,O=norvex", escaped as RFC 2253 says: "CN=a\, b"), its common name alone as
// AppendPrintableText gives it (empty when there is none), and each subject alternative name
// as "DNS:name", "IP:address", "email:address" or "URI:uri" (others as "other"), in
// certificate order. The texts come from the peer: use them as names only after checking them.
struct TLSPeerIdentity {
   String subject;
   String commonName;
   Queue<String> subjectAltNames;
};

class TLSSocketDataIO : public DataIO {
public:
   // Takes ownership of socket (also when construction fails) and makes it non-blocking, with
   // TCP no-delay on (the stream batches records itself). The
   // role is the context's. A client verifies that the server's certificate is for
   // peerHostName, a DNS name (also sent as SNI) or a dotted IPv4 / IPv6 address; a client
   // without one fails. A server ignores peerHostName. The handshake must end within
   // handshakeLimitMicros of now (NORVEX_TIME_NEVER: no limit). Check GetInitStatus().
   TLSSocketDataIO(const Ref<TLSContext> & context, int socket, const char * peerHostName,
      uint64 handshakeLimitMicros = TLS_DEFAULT_HANDSHAKE_LIMIT_MICROS);
   ~TLSSocketDataIO() override;

   // 0 when the stream was set up; -1 (GetErrorText says why; the stream is closed) otherwise.
   status_t GetInitStatus() const { return _initStatus; }

   // At most size bytes of application data, per the DataIO convention: the records one
   // receive takes (read-ahead), and more while a record is left unfinished, so a short count
   // means the socket had no more at the last receive, as for a plain socket's recv. A request for
   // zero bytes returns -1 at once. A peer's close_notify, a connection closed without one and
   // any protocol failure give -1 (after the bytes read before it), with the cause in
   // GetErrorText().
   int32 Read(void * buffer, uint32 size) override;

   // Sends size bytes in batches of up to 64 KB, each as full records of 16 KB (the last one
   // shorter) in one send, as many batches as the socket takes, and one more that it does not
   // take whole: the rest of that batch's ciphertext is kept, its bytes count as written and go
   // out later (WantsWritable). 0 while the handshake or kept output is unfinished: nothing
   // was taken. Hand over many small frames in one call: each call makes at least one record.
   // A batch OpenSSL stops for want of the peer's bytes (IsWriteWaitingForInput) is not taken:
   // give the same bytes again.
   int32 Write(const void * buffer, uint32 size) override;

   // Streams have no position: -1.
   status_t Seek(int64 offset, int whence) override;

   // The socket stream's limit: 1,200,000,000 microseconds (20 minutes).
   uint64 GetOutputStallLimit() const override;

   // Sends the kept output, then takes the next handshake step, as far as the socket allows
   // (as DoHandshake; with no-delay on, the stack holds nothing back). A failure is kept: the
   // next Read or Write returns -1.
   void FlushOutput() override;

   // Sends close_notify if it can without waiting (not behind kept output, which is dropped),
   // then shuts the socket down and closes it. Later calls do nothing.
   void Shutdown() override;

   int GetSelectSocket() const override { return _socket; }

   bool WantsWritable() const override;
   bool IsWriteWaitingForInput() const override;
   bool HasBufferedInput() const override;

   // Sends kept output, then advances the handshake, without moving application
   // bytes: 0 while all is well (done or still under way: see IsHandshakeComplete), -1 once the
   // stream has failed (GetErrorText says why). Past the deadline an unfinished handshake fails.
   status_t DoHandshake();

   bool IsHandshakeComplete() const { return _handshakeComplete; }

   // The monotonic time (GetMonotonicMicros) by which the handshake must be done;
   // NORVEX_TIME_NEVER once it is, or when there is no limit.
   uint64 GetHandshakeDeadline() const { return _handshakeComplete ? NORVEX_TIME_NEVER : _handshakeDeadline; }

   // Why the stream failed (one line, no line end): empty while it works, "the stream was shut
   // down" after a Shutdown that ended a working stream.
   const String & GetErrorText() const { return _errorText; }

   // The verified certificate of the peer, once the handshake is complete: 0 and outIdentity
   // filled, or -1 when there is none (a server that asked for no client certificate).
   status_t GetPeerIdentity(TLSPeerIdentity & outIdentity) const;

   // The protocol agreed on ("TLSv1.3"), or "" before the handshake is complete.
   const char * GetProtocolVersion() const;

private:
   friend status_t CompleteTLSHandshake(TLSSocketDataIO & io);
   TLSSocketDataIO(const TLSSocketDataIO &) = delete;
   TLSSocketDataIO & operator=(const TLSSocketDataIO &) = delete;

   // Fails the stream after the OpenSSL call that returned sslResult (errno as it left it).
   status_t Fail(int sslResult, const char * during);
   void FailWithReasons(String text, const String & reasons, const char * hint, bool peerVanished);
   // After output could not be sent (_sendErrno) or kept (out of memory): fails the stream.
   status_t FailSending(const char * during);
   // After a write failed on the socket: fails the stream with the peer's alert waiting in it
   // (0), or changes nothing when there is none (-1).
   status_t FailWithPendingAlert();
   void FailWith(const String & text);
   // Sends kept output as far as the socket takes it; -1 (with _sendErrno) on a failed send.
   status_t FlushPending();
   // After every OpenSSL call: sends what it wrote to the scratch, or keeps what the socket
   // does not take (behind output kept already). -1 on a failed send (_sendErrno) or out of
   // memory (_outputOutOfMemory); the scratch is empty afterwards either way.
   status_t TakeOutput();

   Ref<TLSContext> _context;
   ssl_st * _ssl;
   int _socket;
   status_t _initStatus;
   bool _failed;
   bool _handshakeComplete;
   bool _handshakeWantsWrite;  // the handshake must write before it can go on (a client's hello)
   bool _writeWantsRead;  // the last Write stopped until the peer has sent more
   bool _readStoppedForInput;  // the last Read ended for want of bytes from the socket
   bool _outputOutOfMemory;  // output of OpenSSL's could not be held: the stream fails
   uint64 _handshakeDeadline;
   uint64 _handshakeLimit;
   uint8 * _pending;  // owned: ciphertext the socket did not take yet, [_pendingStart, _pendingEnd)
   uint32 _pendingStart;
   uint32 _pendingEnd;
   int _sendErrno;  // of the last failed send
   String _errorText;
};

// Runs io's handshake to its end, waiting on its socket (blocking) between steps, until it is
// done (0) or fails or passes the stream's handshake deadline (-1; io.GetErrorText() says why).
status_t CompleteTLSHandshake(TLSSocketDataIO & io);

// The blocking way in for a client: connects to hostName:port (IPv4 or IPv6, a name or a
// literal, as net/SocketHelpers.h's ConnectToHost), runs the handshake with
// context (a client context) and verifies the server's certificate and host name, all within
// timeLimitMicros. Returns the stream (non-blocking, handshake done), or an empty Ref with one
// line in outError ("cannot connect to host:port", or the TLS failure). Logs only when memory
// runs out.
Ref<TLSSocketDataIO> ConnectTLS(
   const Ref<TLSContext> & context, const char * hostName, uint16 port, uint64 timeLimitMicros, String & outError);

}  // namespace norvex

#endif
