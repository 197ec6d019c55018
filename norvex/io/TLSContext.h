// TLSContext: the certificates, key and trust settings that TLS streams of one role share.
//
// A server context holds a certificate chain and its private key, and optionally the CA that
// client certificates must chain to (then every client must present one). A client context
// verifies servers against the system's trust store or one given CA file, and may carry a
// certificate and key of its own. Both speak TLS 1.2 or 1.3 (1.3 preferred), with OpenSSL's
// default ciphers, no renegotiation and no compression. Verification cannot be switched off:
// there is no setting for it. The context is built once, read-only afterwards, and shared
// through Ref<TLSContext> by every TLSSocketDataIO made from it.
//
// Failures come back as B_ERROR with one line of text naming the file and the cause (the
// platform's or OpenSSL's reason), no line end; running out of memory is also logged.
//
// Threads: building a context belongs to one thread; a built context may be used by streams on
// any thread (OpenSSL locks what it shares).
#ifndef NORVEX_IO_TLSCONTEXT_H
#define NORVEX_IO_TLSCONTEXT_H

#include "norvex/support/Types.h"
#include "norvex/util/RefCount.h"
#include "norvex/util/String.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX, kept out of every public header

namespace norvex {

class TLSContext : public RefCountable {
public:
   // The server side: certChainFile (PEM, the server's certificate first, then any
   // intermediates) and keyFile (PEM, readable by its owner only: see CheckPrivateKeyFile).
   // With optClientCAFile (PEM, one or more CAs) set, a client is served only when it presents
   // a certificate that chains to one of them. An empty Ref and outError on failure.
   static Ref<TLSContext> CreateServer(
      const char * certChainFile, const char * keyFile, const char * optClientCAFile, String & outError);

   // The client side: servers are verified against optCAFile (PEM), or the system's trust
   // store when it is null. optCertFile and optKeyFile (both or neither) give the certificate a
   // server that asks for one gets. An empty Ref and outError on failure.
   static Ref<TLSContext> CreateClient(
      const char * optCAFile, const char * optCertFile, const char * optKeyFile, String & outError);

   ~TLSContext() override;

   bool IsServer() const { return _isServer; }

   // Servers only: whether clients must present a certificate.
   bool RequiresClientCertificates() const { return _requiresClientCertificates; }

   // OpenSSL's context, for the streams; owned by this object.
   ssl_ctx_st * GetNativeContext() const { return _context; }

private:
   TLSContext(ssl_ctx_st * context, bool isServer, bool requiresClientCertificates);
   TLSContext(const TLSContext &) = delete;
   TLSContext & operator=(const TLSContext &) = delete;

   ssl_ctx_st * _context;
   bool _isServer;
   bool _requiresClientCertificates;
};

typedef Ref<TLSContext> TLSContextRef;

// 0 when path names a regular file that no one but its owner may read, write or run
// (mode 0600 or stricter); otherwise -1 with a line such as "key file 'k.pem' is readable by
// others than its owner (mode 0644): chmod 600 it". Both Create functions apply it to the key
// they load, on the descriptor they read the key from; programs may call it earlier to report
// the option by name.
status_t CheckPrivateKeyFile(const char * path, String & outError);

// The reasons OpenSSL has queued for this thread, oldest first, joined by "; ", or fallback
// when there are none. The queue is emptied.
String TakeTLSErrorText(const char * fallback);

// Appends the reason of one OpenSSL error code to text (its number where OpenSSL has no text
// for it), after "; " when text already holds one.
void AppendTLSErrorReason(String & text, unsigned long error);

// Appends length bytes to out as printable ASCII: 0x20 to 0x7E stay as they are, a backslash
// becomes two, every other byte \xNN (two lower-case hex digits). For texts from a peer's
// certificate, which may hold any bytes, before they reach a log line or a node name.
void AppendPrintableText(String & out, const char * bytes, uint32 length);

}  // namespace norvex

#endif
