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

// The most plaintext one TLS record carries; Write hands OpenSSL no more at a time, so a
// record held back by a full socket fits the copy kept of it.
static const uint32 TLS_MAX_RECORD_PLAINTEXT = 16384;

TLSSocketDataIO::TLSSocketDataIO(
   const Ref<TLSContext> & context, int socket, const char * peerHostName, uint64 handshakeLimitMicros)
   : _context(context), _ssl(nullptr), _socket(socket), _initStatus(B_ERROR), _failed(true), _handshakeComplete(false),
     _handshakeWantsWrite(false), _readWantsWrite(false), _readStoppedForInput(false), _heldRecordWantsRead(false),
     _handshakeDeadline(NORVEX_TIME_NEVER), _handshakeLimit(handshakeLimitMicros), _heldBytes(nullptr), _heldSize(0)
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

   ERR_clear_error();
   _ssl = SSL_new(_context->GetNativeContext());
   bool ok = (_ssl != nullptr) && (SSL_set_fd(_ssl, _socket) == 1);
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
   delete[] _heldBytes;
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
      const char * reason = ERR_reason_error_string(e);
      char code[40];
      if (reason == nullptr)
      {
         snprintf(code, sizeof(code), "error %lx", e);
         reason = code;
      }
      if (reasons.Length() > 0) reasons += "; ";
      reasons += reason;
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
   return B_ERROR;
}

status_t TLSSocketDataIO::FailWithPendingAlert()
{
   // A peer that refused us (our certificate, or the lack of one) sent an alert and closed; a
   // write that meets the closed connection fails with a broken pipe, while the alert, the
   // cause worth naming, waits unread. Peeking takes in records without taking any data.
   const int savedErrno = errno;
   ERR_clear_error();
   char scratch[16];
   const int r = SSL_peek(_ssl, scratch, (int) sizeof(scratch));
   if ((r <= 0) && (SSL_get_error(_ssl, r) == SSL_ERROR_SSL))
   {
      (void) Fail(r, "TLS connection refused");
      return B_NO_ERROR;
   }
   ERR_clear_error();
   errno = savedErrno;
   return B_ERROR;
}

status_t TLSSocketDataIO::FlushHeldRecord()
{
   if (_heldSize == 0) return B_NO_ERROR;
   ERR_clear_error();
   const int w = SSL_write(_ssl, _heldBytes, (int) _heldSize);
   if (w > 0)
   {
      _heldSize = 0;
      _heldRecordWantsRead = false;
      return B_NO_ERROR;
   }
   const int sslError = SSL_get_error(_ssl, w);
   if ((sslError == SSL_ERROR_WANT_WRITE) || (sslError == SSL_ERROR_WANT_READ))
   {
      _heldRecordWantsRead = (sslError == SSL_ERROR_WANT_READ);
      return B_NO_ERROR;
   }
   return Fail(w, "TLS write failed");
}

status_t TLSSocketDataIO::DoHandshake()
{
   if (_failed) return B_ERROR;
   if (!_handshakeComplete)
   {
      if ((_handshakeDeadline != NORVEX_TIME_NEVER) && (GetMonotonicMicros() >= _handshakeDeadline))
      {
         char text[120];
         snprintf(text, sizeof(text), "TLS handshake not completed within %llu ms (does the peer speak TLS?)",
            (unsigned long long) (_handshakeLimit / 1000));
         FailWith(String(text));
         return B_ERROR;
      }
      ERR_clear_error();
      const int r = SSL_do_handshake(_ssl);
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
         else return Fail(r, "TLS handshake failed");
         return B_NO_ERROR;
      }
   }
   return FlushHeldRecord();
}

int32 TLSSocketDataIO::Read(void * buffer, uint32 size)
{
   if ((_failed) || (size == 0)) return -1;
   if (DoHandshake() != B_NO_ERROR) return -1;
   if (!_handshakeComplete) return 0;

   // Record after record, until the buffer is full or the socket has no more: a gateway takes
   // a short count to mean "nothing more for now".
   if (size > 0x7FFFFFFF) size = 0x7FFFFFFF;
   char * bytes = static_cast<char *>(buffer);
   uint32 total = 0;
   _readWantsWrite = false;
   _readStoppedForInput = false;
   while (total < size)
   {
      ERR_clear_error();
      const int r = SSL_read(_ssl, bytes + total, (int) (size - total));
      if (r > 0)
      {
         total += (uint32) r;
         continue;
      }
      const int sslError = SSL_get_error(_ssl, r);
      if (sslError == SSL_ERROR_WANT_WRITE) _readWantsWrite = true;
      else if (sslError == SSL_ERROR_WANT_READ) _readStoppedForInput = true;
      else
      {
         // The bytes before the failure are the caller's; the next call reports it.
         (void) Fail(r, "TLS read failed");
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
   if ((!_handshakeComplete) || (_heldSize > 0)) return 0;

   // One record at a time, so that a record the socket cannot take fits the copy kept of it.
   if (size > 0x7FFFFFFF) size = 0x7FFFFFFF;
   const char * bytes = static_cast<const char *>(buffer);
   uint32 total = 0;
   while (total < size)
   {
      const uint32 n = norvexMin(size - total, TLS_MAX_RECORD_PLAINTEXT);
      ERR_clear_error();
      const int w = SSL_write(_ssl, bytes + total, (int) n);
      if (w > 0)
      {
         total += (uint32) w;
         continue;
      }
      const int sslError = SSL_get_error(_ssl, w);
      if ((sslError != SSL_ERROR_WANT_WRITE) && (sslError != SSL_ERROR_WANT_READ))
      {
         if ((sslError != SSL_ERROR_SYSCALL) || (FailWithPendingAlert() != B_NO_ERROR))
            (void) Fail(w, "TLS write failed");
         return (total > 0) ? (int32) total : -1;
      }
      // OpenSSL has begun the record and must be given the same bytes again to finish it.
      // Keep them and count them as written: the caller moves on, FlushHeldRecord finishes it.
      if (_heldBytes == nullptr)
      {
         _heldBytes = new (std::nothrow) char[TLS_MAX_RECORD_PLAINTEXT];
         if (_heldBytes == nullptr)
         {
            NORVEX_OUT_OF_MEMORY("io/TLSSocketDataIO");
            FailWith(String("out of memory"));
            return (total > 0) ? (int32) total : -1;
         }
      }
      memcpy(_heldBytes, bytes + total, n);
      _heldSize = n;
      _heldRecordWantsRead = (sslError == SSL_ERROR_WANT_READ);
      total += n;
      break;
   }
   return (int32) total;
}

void TLSSocketDataIO::FlushOutput()
{
   if ((DoHandshake() != B_NO_ERROR) || (!_handshakeComplete)) return;
   // A small record written behind another one still unacknowledged waits for Nagle's
   // algorithm (for the peer's delayed acknowledgement) unless pushed out like this.
   int noDelay = 1;
   (void) setsockopt(_socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
   noDelay = 0;
   (void) setsockopt(_socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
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
      if ((_handshakeComplete) && (!_failed))
      {
         ERR_clear_error();
         (void) SSL_shutdown(_ssl);
      }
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
   _heldSize = 0;
}

bool TLSSocketDataIO::WantsWritable() const
{
   if (_failed) return false;
   if (!_handshakeComplete) return _handshakeWantsWrite;
   return ((_heldSize > 0) && (!_heldRecordWantsRead)) || (_readWantsWrite);
}

bool TLSSocketDataIO::IsWriteWaitingForInput() const
{
   if (_failed) return false;
   if (!_handshakeComplete) return !_handshakeWantsWrite;
   return (_heldSize > 0) && (_heldRecordWantsRead);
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
