#include "norvex/io/TLSSocketDataIO.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "norvex/log/SysLog.h"
#include "norvex/net/SocketHelpers.h"
#include "norvex/platform/MonotonicClock.h"
#include "norvex/support/Flattenable.h"

namespace norvex {

static const uint64 TLS_OUTPUT_STALL_LIMIT = 1200000000ull;  // 20 minutes, as for plain sockets

#ifdef MSG_NOSIGNAL
static const int TLS_SEND_FLAGS = MSG_NOSIGNAL;
#else
static const int TLS_SEND_FLAGS = 0;
#endif

// The plaintext Write hands OpenSSL at a time: four full records, whose ciphertext goes to the
// socket in one send. Larger batches would only make the copy kept of an unsent rest larger.
static const uint32 TLS_WRITE_BATCH = 4 * 16384;

// The ciphertext of one OpenSSL call: a batch of records, a handshake flight or an alert.
// OpenSSL writes into it through the stream's output BIO; the stream sends it right after the
// call and keeps (copies) only what the socket does not take, so one area per thread serves
// every stream of that thread, and a stream whose socket keeps up holds no buffer of its own.
//
// The area itself is plain data, valid until its thread is gone, so that a stream shut down
// after the thread's other thread-local objects were destroyed (by one that outlives them, or
// by a static at exit) still has it; a separate object frees the bytes at the thread's end
// and leaves the area empty, to be grown afresh (and then left to the process's end).
struct TLSOutputScratch {
   uint8 * bytes;
   uint32 used;
   uint32 capacity;
   bool released;  // the thread's releaser has run: a new area is not freed at thread end
};
static thread_local TLSOutputScratch _scratch = {nullptr, 0, 0, false};

struct TLSOutputScratchRelease {
   bool armed = false;
   ~TLSOutputScratchRelease()
   {
      delete[] _scratch.bytes;
      _scratch.bytes = nullptr;
      _scratch.used = 0;
      _scratch.capacity = 0;
      _scratch.released = true;
   }
};
static thread_local TLSOutputScratchRelease _scratchRelease;

// Called once what the scratch holds is taken: an area grown after the thread's releaser ran
// is freed here, since nothing else would free it.
static void DropScratchIfReleased()
{
   if (!_scratch.released) return;
   delete[] _scratch.bytes;
   _scratch.bytes = nullptr;
   _scratch.used = 0;
   _scratch.capacity = 0;
}

// Room for a batch and its records' headers and tags (22 bytes each in TLS 1.3), and more.
static const uint32 TLS_SCRATCH_LEAST = TLS_WRITE_BATCH + 1024;

// The output BIO's write: appends to the scratch, growing it when a flight is larger. On out
// of memory it fails (OpenSSL then fails the call) and marks the stream, which reports it.
static int ScratchWrite(BIO * bio, const char * data, int length)
{
   BIO_clear_retry_flags(bio);
   if (length <= 0) return 0;
   const uint32 n = (uint32) length;
   if (n > _scratch.capacity - _scratch.used)
   {
      if (!_scratch.released) _scratchRelease.armed = true;  // made now, so it frees the area
      uint64 wanted = (uint64) _scratch.capacity * 2;
      if (wanted < TLS_SCRATCH_LEAST) wanted = TLS_SCRATCH_LEAST;
      if (wanted < (uint64) _scratch.used + n) wanted = (uint64) _scratch.used + n;
      uint8 * grown = (wanted <= 0x7FFFFFFF) ? new (std::nothrow) uint8[wanted] : nullptr;
      if (grown == nullptr)
      {
         *static_cast<bool *>(BIO_get_data(bio)) = true;
         return -1;
      }
      if (_scratch.used > 0) memcpy(grown, _scratch.bytes, _scratch.used);
      delete[] _scratch.bytes;
      _scratch.bytes = grown;
      _scratch.capacity = (uint32) wanted;
   }
   memcpy(_scratch.bytes + _scratch.used, data, n);
   _scratch.used += n;
   return length;
}

static long ScratchControl(BIO * /*bio*/, int command, long /*number*/, void * /*pointer*/)
{
   // Everything written is taken: a flush has nothing to wait for, and nothing is pending.
   return (command == BIO_CTRL_FLUSH) ? 1 : 0;
}

// The method of the output BIOs, made once per process (never freed: streams may outlive any
// owner one could give it); null when OpenSSL had no memory for it.
static BIO_METHOD * ScratchMethod()
{
   static BIO_METHOD * const method = []() -> BIO_METHOD * {
      BIO_METHOD * m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "norvex TLS output");
      if ((m != nullptr) && ((BIO_meth_set_write(m, ScratchWrite) != 1) || (BIO_meth_set_ctrl(m, ScratchControl) != 1)))
      {
         BIO_meth_free(m);
         m = nullptr;
      }
      return m;
   }();
   return method;
}

TLSSocketDataIO::TLSSocketDataIO(
   const Ref<TLSContext> & context, int socket, const char * peerHostName, uint64 handshakeLimitMicros)
   : _context(context), _ssl(nullptr), _socket(socket), _initStatus(B_ERROR), _failed(true), _handshakeComplete(false),
     _handshakeWantsWrite(false), _writeWantsRead(false), _readStoppedForInput(false), _outputOutOfMemory(false),
     _handshakeDeadline(NORVEX_TIME_NEVER), _handshakeLimit(handshakeLimitMicros), _pending(nullptr), _pendingStart(0),
     _pendingEnd(0), _sendErrno(0)
{
   if (_socket < 0)
   {
      _errorText = "no socket";
      return;
   }
   if (!_context)
   {
      _errorText = "no TLS context";
      Shutdown();
      return;
   }
   const bool isClient = !_context->IsServer();
   if ((isClient) && ((peerHostName == nullptr) || (peerHostName[0] == '\0')))
   {
      _errorText = "a TLS client needs the server's host name to verify its certificate";
      Shutdown();
      return;
   }
   if (SetSocketBlockingEnabled(_socket, false) != B_NO_ERROR)
   {
      _errorText = "cannot make the socket non-blocking";
      Shutdown();
      return;
   }

   // The stream sends whole batches of records itself; Nagle's algorithm would only hold the
   // last, short record of a batch back until the peer acknowledges the one before.
   const int noDelay = 1;
   (void) setsockopt(_socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));

   ERR_clear_error();
   _ssl = SSL_new(_context->GetNativeContext());
   // OpenSSL reads the socket itself; what it writes goes to the scratch, sent by this stream.
   BIO_METHOD * const method = (_ssl != nullptr) ? ScratchMethod() : nullptr;
   BIO * output = (method != nullptr) ? BIO_new(method) : nullptr;
   if (output != nullptr)
   {
      BIO_set_data(output, &_outputOutOfMemory);
      BIO_set_init(output, 1);
      SSL_set0_wbio(_ssl, output);  // the SSL owns it from here on
   }
   bool ok = (output != nullptr) && (SSL_set_rfd(_ssl, _socket) == 1);
   if ((ok) && (isClient))
   {
      SSL_set_connect_state(_ssl);
      unsigned char address[16];
      const bool isAddress =
         (inet_pton(AF_INET, peerHostName, address) == 1) || (inet_pton(AF_INET6, peerHostName, address) == 1);
      if (isAddress)
      {
         // An address is matched against the certificate's IP names; SNI carries names only.
         ok = (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(_ssl), peerHostName) == 1);
      }
      else
      {
         SSL_set_hostflags(_ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
         ok = (SSL_set_tlsext_host_name(_ssl, peerHostName) == 1) && (SSL_set1_host(_ssl, peerHostName) == 1);
      }
   }
   else if (ok) SSL_set_accept_state(_ssl);
   if (!ok)
   {
      _errorText = "cannot set up the TLS stream: ";
      _errorText += TakeTLSErrorText("out of memory");
      Shutdown();
      return;
   }
   // A client speaks first; a server waits for the client's hello.
   _handshakeWantsWrite = isClient;
   if (_handshakeLimit != NORVEX_TIME_NEVER)
   {
      const uint64 now = GetMonotonicMicros();
      _handshakeDeadline = (_handshakeLimit > NORVEX_TIME_NEVER - now) ? NORVEX_TIME_NEVER : now + _handshakeLimit;
   }
   _failed = false;
   _initStatus = B_NO_ERROR;
}

TLSSocketDataIO::~TLSSocketDataIO()
{
   Shutdown();
}

void TLSSocketDataIO::FailWith(const String & text)
{
   if (!_failed) _errorText = text;
   _failed = true;
}

// Reasons whose only likely cause is a peer that does not speak TLS at all.
static bool IsPlaintextPeerReason(int reason)
{
   return (reason == SSL_R_WRONG_VERSION_NUMBER) || (reason == SSL_R_HTTP_REQUEST) ||
      (reason == SSL_R_HTTPS_PROXY_REQUEST) || (reason == SSL_R_PACKET_LENGTH_TOO_LONG) ||
      (reason == SSL_R_UNKNOWN_PROTOCOL) || (reason == SSL_R_RECORD_LENGTH_MISMATCH);
}

// The words a user needs beside OpenSSL's reason, or null.
static const char * HintForReason(int reason)
{
   if (IsPlaintextPeerReason(reason)) return "the peer does not speak TLS";
   switch (reason)
   {
      case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE: return "no client certificate";
      case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED: return "the server requires a client certificate";
      case SSL_R_TLSV1_ALERT_UNKNOWN_CA: return "the peer does not trust our certificate's CA";
      case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED: return "the peer finds our certificate expired";
      case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE: return "the peer rejected our certificate";
      default: return nullptr;
   }
}

status_t TLSSocketDataIO::Fail(int sslResult, const char * during)
{
   const int savedErrno = errno;
   if (_outputOutOfMemory)
   {
      // The call failed because its output could not be kept: that is the cause.
      ERR_clear_error();
      return FailSending(during);
   }
   const int sslError = SSL_get_error(_ssl, sslResult);
   String text = during;
   text += ": ";
   if (sslError == SSL_ERROR_ZERO_RETURN)
   {
      ERR_clear_error();
      FailWith(_handshakeComplete ? String("the peer closed the TLS connection") : (text + "the peer closed it"));
      return B_ERROR;
   }

   String reasons;
   const char * hint = nullptr;
   bool peerVanished = false;  // the connection ended under the protocol: EOF or a reset
   unsigned long e;
   while ((e = ERR_get_error()) != 0)
   {
      AppendTLSErrorReason(reasons, e);
      if ((ERR_GET_LIB(e) == ERR_LIB_SSL) && (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING))
      {
         peerVanished = true;
      }
      else if ((hint == nullptr) && (ERR_GET_LIB(e) == ERR_LIB_SSL)) hint = HintForReason(ERR_GET_REASON(e));
   }
   if (reasons.Length() == 0)
   {
      peerVanished = true;
      if ((sslError == SSL_ERROR_SYSCALL) && (savedErrno != 0)) reasons = strerror(savedErrno);
      else reasons = "the peer closed the connection";
   }
   FailWithReasons(text, reasons, hint, peerVanished);
   return B_ERROR;
}

void TLSSocketDataIO::FailWithReasons(String text, const String & reasons, const char * hint, bool peerVanished)
{
   text += reasons;
   const long verifyResult = SSL_get_verify_result(_ssl);
   if (verifyResult != X509_V_OK)
   {
      text += ": ";
      text += X509_verify_cert_error_string(verifyResult);
   }
   else if (hint != nullptr)
   {
      text += " (";
      text += hint;
      text += ")";
   }
   // A plaintext server drops a TLS client's hello as a bad frame.
   if ((!_handshakeComplete) && (peerVanished)) text += " (does the peer speak TLS?)";
   FailWith(text);
}

status_t TLSSocketDataIO::FailSending(const char * during)
{
   if (_outputOutOfMemory)
   {
      NORVEX_OUT_OF_MEMORY("io/TLSSocketDataIO");
      FailWith(String("out of memory"));
      return B_ERROR;
   }
   // After the handshake the peer may have refused us with an alert and closed: name that.
   if ((_handshakeComplete) && (FailWithPendingAlert() == B_NO_ERROR)) return B_ERROR;
   String text(during);
   text += ": ";
   FailWithReasons(text, String(strerror(_sendErrno)), nullptr, true);
   return B_ERROR;
}

status_t TLSSocketDataIO::FailWithPendingAlert()
{
   // A peer that refused us (our certificate, or the lack of one) sent an alert and closed; a
   // write that meets the closed connection fails with a broken pipe, while the alert, the
   // cause worth naming, waits unread. Peeking takes in records without taking any data.
   ERR_clear_error();
   char scratch[16];
   const int r = SSL_peek(_ssl, scratch, (int) sizeof(scratch));
   _scratch.used = 0;  // whatever the peek would answer goes nowhere: the connection is gone
   DropScratchIfReleased();
   if ((r <= 0) && (SSL_get_error(_ssl, r) == SSL_ERROR_SSL))
   {
      (void) Fail(r, "TLS connection refused");
      return B_NO_ERROR;
   }
   ERR_clear_error();
   return B_ERROR;
}

// Sends bytes as far as the socket takes them: the count sent, or -1 (with errno) on failure.
static int32 SendSome(int socket, const uint8 * bytes, uint32 size)
{
   while (true)
   {
      const ssize_t w = send(socket, bytes, size, TLS_SEND_FLAGS);
      if (w >= 0) return (int32) w;
      if (errno == EINTR) continue;
      return ((errno == EAGAIN) || (errno == EWOULDBLOCK)) ? 0 : -1;
   }
}

status_t TLSSocketDataIO::FlushPending()
{
   if (_pending == nullptr) return B_NO_ERROR;
   const int32 w = SendSome(_socket, _pending + _pendingStart, _pendingEnd - _pendingStart);
   if (w < 0)
   {
      _sendErrno = errno;
      return B_ERROR;
   }
   _pendingStart += (uint32) w;
   if (_pendingStart == _pendingEnd)
   {
      delete[] _pending;
      _pending = nullptr;
      _pendingStart = _pendingEnd = 0;
   }
   return B_NO_ERROR;
}

status_t TLSSocketDataIO::TakeOutput()
{
   struct Done {
      ~Done() { DropScratchIfReleased(); }
   } done;
   if (_outputOutOfMemory)
   {
      _scratch.used = 0;
      return B_ERROR;
   }
   if (_scratch.used == 0) return B_NO_ERROR;
   const uint32 n = _scratch.used;
   _scratch.used = 0;  // taken from here on, whatever happens
   uint32 sent = 0;
   if (_pending == nullptr)
   {
      const int32 w = SendSome(_socket, _scratch.bytes, n);
      if (w < 0)
      {
         _sendErrno = errno;
         return B_ERROR;
      }
      sent = (uint32) w;
      if (sent == n) return B_NO_ERROR;
   }
   // The rest waits behind what waits already, in a copy of exactly its size.
   const uint32 held = _pendingEnd - _pendingStart;
   uint8 * kept = new (std::nothrow) uint8[held + (n - sent)];
   if (kept == nullptr)
   {
      _outputOutOfMemory = true;
      return B_ERROR;
   }
   if (held > 0) memcpy(kept, _pending + _pendingStart, held);
   memcpy(kept + held, _scratch.bytes + sent, n - sent);
   delete[] _pending;
   _pending = kept;
   _pendingStart = 0;
   _pendingEnd = held + (n - sent);
   return B_NO_ERROR;
}

status_t TLSSocketDataIO::DoHandshake()
{
   if (_failed) return B_ERROR;
   if (FlushPending() != B_NO_ERROR)
      return FailSending(_handshakeComplete ? "TLS write failed" : "TLS handshake failed");
   if (_handshakeComplete) return B_NO_ERROR;
   if ((_handshakeDeadline != NORVEX_TIME_NEVER) && (GetMonotonicMicros() >= _handshakeDeadline))
   {
      char text[120];
      snprintf(text, sizeof(text), "TLS handshake not completed within %llu ms (does the peer speak TLS?)",
         (unsigned long long) (_handshakeLimit / 1000));
      FailWith(String(text));
      return B_ERROR;
   }
   if (_pending != nullptr) return B_NO_ERROR;  // the flight so far goes out first
   ERR_clear_error();
   const int r = SSL_do_handshake(_ssl);
   const int savedErrno = errno;
   // The flight (or the alert that ends the handshake) goes out before anything is judged.
   const status_t sent = TakeOutput();
   if (r == 1)
   {
      _handshakeComplete = true;
      _handshakeWantsWrite = false;
   }
   else
   {
      const int sslError = SSL_get_error(_ssl, r);
      if (sslError == SSL_ERROR_WANT_READ) _handshakeWantsWrite = false;
      else if (sslError == SSL_ERROR_WANT_WRITE) _handshakeWantsWrite = true;
      else
      {
         errno = savedErrno;
         return Fail(r, "TLS handshake failed");
      }
   }
   if (sent != B_NO_ERROR) return FailSending(_handshakeComplete ? "TLS write failed" : "TLS handshake failed");
   return B_NO_ERROR;
}

int32 TLSSocketDataIO::Read(void * buffer, uint32 size)
{
   if ((_failed) || (size == 0)) return -1;
   if (DoHandshake() != B_NO_ERROR) return -1;
   if (!_handshakeComplete) return 0;

   // Record after record, until the buffer is full or the socket has no more: a gateway takes
   // a short count to mean "nothing more for now". A successful read leaves the error queue
   // empty, so it is cleared once, not before every record.
   if (size > 0x7FFFFFFF) size = 0x7FFFFFFF;
   char * bytes = static_cast<char *>(buffer);
   uint32 total = 0;
   _readStoppedForInput = false;
   ERR_clear_error();
   while (total < size)
   {
      const int r = SSL_read(_ssl, bytes + total, (int) (size - total));
      const int savedErrno = errno;
      // A read may answer the peer (a key update) or, failing, send an alert.
      const status_t sent = TakeOutput();
      if (r > 0)
      {
         total += (uint32) r;
         if (sent != B_NO_ERROR)
         {
            (void) FailSending("TLS write failed");
            return (int32) total;  // the caller's bytes; the next call reports the failure
         }
         // Everything the last receive took is handed out: that receive took what the socket
         // held (or filled the read-ahead buffer, and the socket stays readable). Asking the
         // socket again would cost a system call that mostly finds nothing.
         if (SSL_has_pending(_ssl) == 0)
         {
            _readStoppedForInput = true;
            break;
         }
         continue;
      }
      const int sslError = SSL_get_error(_ssl, r);
      if ((sslError == SSL_ERROR_WANT_READ) || (sslError == SSL_ERROR_WANT_WRITE)) _readStoppedForInput = true;
      else
      {
         // The bytes before the failure are the caller's; the next call reports it.
         errno = savedErrno;
         (void) Fail(r, "TLS read failed");
         return (total > 0) ? (int32) total : -1;
      }
      if (sent != B_NO_ERROR)
      {
         (void) FailSending("TLS write failed");
         return (total > 0) ? (int32) total : -1;
      }
      break;
   }
   return (int32) total;
}

int32 TLSSocketDataIO::Write(const void * buffer, uint32 size)
{
   if ((_failed) || (size == 0)) return -1;
   if (DoHandshake() != B_NO_ERROR) return -1;
   if ((!_handshakeComplete) || (_pending != nullptr)) return 0;

   // A batch at a time: each becomes full records, sent with one system call, and only the
   // rest of a batch the socket does not take is copied.
   if (size > 0x7FFFFFFF) size = 0x7FFFFFFF;
   const char * bytes = static_cast<const char *>(buffer);
   uint32 total = 0;
   _writeWantsRead = false;
   while ((total < size) && (_pending == nullptr))
   {
      const uint32 n = norvexMin(size - total, TLS_WRITE_BATCH);
      ERR_clear_error();
      const int w = SSL_write(_ssl, bytes + total, (int) n);
      const int savedErrno = errno;
      const status_t sent = TakeOutput();
      if (w <= 0)
      {
         const int sslError = SSL_get_error(_ssl, w);
         if ((sslError == SSL_ERROR_WANT_READ) || (sslError == SSL_ERROR_WANT_WRITE))
         {
            // Nothing of this batch counts as taken: OpenSSL finishes it when given the same
            // bytes again, as a gateway does with bytes it could not write.
            _writeWantsRead = (sslError == SSL_ERROR_WANT_READ);
            if (sent == B_NO_ERROR) break;
         }
         else
         {
            errno = savedErrno;
            (void) Fail(w, "TLS write failed");
            return (total > 0) ? (int32) total : -1;
         }
      }
      if (sent != B_NO_ERROR)
      {
         // Records that can neither go out nor be kept are lost: the stream fails.
         (void) FailSending("TLS write failed");
         return (total > 0) ? (int32) total : -1;
      }
      if (w <= 0) break;
      total += (uint32) w;
   }
   return (int32) total;
}

void TLSSocketDataIO::FlushOutput()
{
   // No-delay is on: the kept output is all there is to push.
   (void) DoHandshake();
}

status_t TLSSocketDataIO::Seek(int64 /*offset*/, int /*whence*/)
{
   return B_ERROR;
}

uint64 TLSSocketDataIO::GetOutputStallLimit() const
{
   return TLS_OUTPUT_STALL_LIMIT;
}

void TLSSocketDataIO::Shutdown()
{
   if (_ssl != nullptr)
   {
      // close_notify, best effort: the socket is non-blocking and nothing waits for the answer.
      // Behind output still waiting it would only cut a record short, so it goes only alone.
      if ((_handshakeComplete) && (!_failed) && (_pending == nullptr))
      {
         ERR_clear_error();
         (void) SSL_shutdown(_ssl);
         if ((!_outputOutOfMemory) && (_scratch.used > 0)) (void) SendSome(_socket, _scratch.bytes, _scratch.used);
      }
      _scratch.used = 0;
      DropScratchIfReleased();
      ERR_clear_error();
      SSL_free(_ssl);
      _ssl = nullptr;
   }
   if (_socket >= 0)
   {
      (void) shutdown(_socket, SHUT_RDWR);
      CloseSocket(_socket);
      _socket = -1;
   }
   if (!_failed) _errorText = "the stream was shut down";
   _failed = true;
   delete[] _pending;
   _pending = nullptr;
   _pendingStart = _pendingEnd = 0;
}

bool TLSSocketDataIO::WantsWritable() const
{
   if (_failed) return false;
   if (_pending != nullptr) return true;
   return (!_handshakeComplete) && (_handshakeWantsWrite);
}

bool TLSSocketDataIO::IsWriteWaitingForInput() const
{
   if ((_failed) || (_pending != nullptr)) return false;
   return (!_handshakeComplete) ? (!_handshakeWantsWrite) : _writeWantsRead;
}

bool TLSSocketDataIO::HasBufferedInput() const
{
   if ((_failed) || (!_handshakeComplete)) return false;
   if (SSL_pending(_ssl) > 0) return true;  // decrypted, not yet read
   // Read ahead: bytes taken from the socket, not yet decrypted. After a read that ran out of
   // input they are at most part of a record, which needs the socket anyway: reporting them
   // would make a loop spin. Otherwise (the handshake's last flight came with application
   // data, or the caller's buffer filled) they may be whole records.
   return (!_readStoppedForInput) && (SSL_has_pending(_ssl) == 1);
}

const char * TLSSocketDataIO::GetProtocolVersion() const
{
   return ((_ssl != nullptr) && (_handshakeComplete)) ? SSL_get_version(_ssl) : "";
}

// The text of an ASN.1 string, made printable.
static void AppendASN1Text(String & out, const ASN1_STRING * s)
{
   if (s == nullptr) return;
   AppendPrintableText(out, (const char *) ASN1_STRING_get0_data(s), (uint32) ASN1_STRING_length(s));
}

static void AppendAltName(String & out, const GENERAL_NAME * name)
{
   switch (name->type)
   {
      case GEN_DNS:
         out = "DNS:";
         AppendASN1Text(out, name->d.dNSName);
         break;
      case GEN_EMAIL:
         out = "email:";
         AppendASN1Text(out, name->d.rfc822Name);
         break;
      case GEN_URI:
         out = "URI:";
         AppendASN1Text(out, name->d.uniformResourceIdentifier);
         break;
      case GEN_IPADD: {
         out = "IP:";
         const ASN1_OCTET_STRING * ip = name->d.iPAddress;
         const int length = ASN1_STRING_length(ip);
         char text[INET6_ADDRSTRLEN];
         const int family = (length == 4) ? AF_INET : ((length == 16) ? AF_INET6 : -1);
         if ((family > 0) && (inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof(text)) != nullptr)) out += text;
         else out += "?";  // neither 4 nor 16 bytes: no address
         break;
      }
      default: out = "other"; break;
   }
}

status_t TLSSocketDataIO::GetPeerIdentity(TLSPeerIdentity & outIdentity) const
{
   if ((_ssl == nullptr) || (!_handshakeComplete)) return B_ERROR;
   X509 * cert = SSL_get0_peer_certificate(_ssl);
   if (cert == nullptr) return B_ERROR;

   outIdentity.subject = "";
   outIdentity.commonName = "";
   outIdentity.subjectAltNames.Clear();
   const X509_NAME * subject = X509_get_subject_name(cert);
   BIO * bio = BIO_new(BIO_s_mem());
   if (bio == nullptr) return B_ERROR;
   if (X509_NAME_print_ex(bio, subject, 0, XN_FLAG_RFC2253) >= 0)
   {
      char * data = nullptr;
      const long length = BIO_get_mem_data(bio, &data);
      // The RFC 2253 text escapes what needs it (with backslashes, kept as they are); any byte
      // it still lets through outside printable ASCII becomes \xNN.
      for (long i = 0; (data != nullptr) && (i < length); i++)
      {
         if (data[i] == '\\') outIdentity.subject += '\\';
         else AppendPrintableText(outIdentity.subject, data + i, 1);
      }
   }
   BIO_free(bio);

   const int cnIndex = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
   if (cnIndex >= 0)
   {
      AppendASN1Text(outIdentity.commonName, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, cnIndex)));
   }

   GENERAL_NAMES * names = (GENERAL_NAMES *) X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr);
   status_t ret = B_NO_ERROR;
   if (names != nullptr)
   {
      for (int i = 0; i < sk_GENERAL_NAME_num(names); i++)
      {
         String text;
         AppendAltName(text, sk_GENERAL_NAME_value(names, i));
         if (outIdentity.subjectAltNames.AddTail(text) != B_NO_ERROR)
         {
            ret = B_ERROR;
            break;
         }
      }
      GENERAL_NAMES_free(names);
   }
   ERR_clear_error();
   return ret;
}

Ref<TLSSocketDataIO> ConnectTLS(
   const Ref<TLSContext> & context, const char * hostName, uint16 port, uint64 timeLimitMicros, String & outError)
{
   if ((!context) || (context->IsServer()))
   {
      outError = "ConnectTLS needs a client context";
      return Ref<TLSSocketDataIO>();
   }
   const uint64 start = GetMonotonicMicros();
   bool timedOut = false;
   ConnectFailureInfo failure;
   const int socket = ConnectToHost(hostName, port, nullptr, false, timeLimitMicros, &failure);
   timedOut = failure.timedOut;
   if (socket < 0)
   {
      char text[40];
      snprintf(text, sizeof(text), ":%u%s", (unsigned int) port, timedOut ? " (timed out)" : "");
      outError = "cannot connect to ";
      if (hostName != nullptr) AppendPrintableText(outError, hostName, (uint32) strlen(hostName));
      outError += text;
      return Ref<TLSSocketDataIO>();
   }
   uint64 left = NORVEX_TIME_NEVER;
   if (timeLimitMicros != NORVEX_TIME_NEVER)
   {
      const uint64 spent = GetMonotonicMicros() - start;
      left = (spent < timeLimitMicros) ? (timeLimitMicros - spent) : 0;
   }
   TLSSocketDataIO * io = new (std::nothrow) TLSSocketDataIO(context, socket, hostName, left);
   if (io == nullptr)
   {
      CloseSocket(socket);
      NORVEX_OUT_OF_MEMORY("io/TLSSocketDataIO");
      outError = "out of memory";
      return Ref<TLSSocketDataIO>();
   }
   Ref<TLSSocketDataIO> ret(io);
   if (CompleteTLSHandshake(*io) == B_NO_ERROR) return ret;
   outError = io->GetErrorText();
   return Ref<TLSSocketDataIO>();
}

status_t CompleteTLSHandshake(TLSSocketDataIO & io)
{
   while (true)
   {
      if (io.DoHandshake() != B_NO_ERROR) return B_ERROR;
      if (io.IsHandshakeComplete()) return B_NO_ERROR;
      struct pollfd p;
      p.fd = io.GetSelectSocket();
      p.events = io.WantsWritable() ? POLLOUT : POLLIN;
      p.revents = 0;
      const uint64 deadline = io.GetHandshakeDeadline();
      const uint64 now = GetMonotonicMicros();
      const int timeout = GetPollTimeoutMillis(
         (deadline == NORVEX_TIME_NEVER) ? NORVEX_TIME_NEVER : ((deadline > now) ? deadline - now : 0));
      if ((poll(&p, 1, timeout) < 0) && (errno != EINTR))
      {
         String text("poll failed: ");
         text += strerror(errno);
         io.FailWith(text);
         return B_ERROR;
      }
   }
}

}  // namespace norvex
