#include "norvex/io/TLSContext.h"

#include <errno.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "norvex/log/SysLog.h"
namespace norvex {

TLSContext::TLSContext(ssl_ctx_st * context, bool isServer, bool requiresClientCertificates)
   : _context(context), _isServer(isServer), _requiresClientCertificates(requiresClientCertificates)
{}

TLSContext::~TLSContext()
{
   SSL_CTX_free(_context);
}

void AppendPrintableText(String & out, const char * bytes, uint32 length)
{
   static const char hex[] = "0123456789abcdef";
   for (uint32 i = 0; i < length; i++)
   {
      const unsigned char c = (unsigned char) bytes[i];
      if (c == '\\') out += "\\\\";
      else if ((c >= 0x20) && (c <= 0x7E)) out += (char) c;
      else
      {
         out += "\\x";
         out += hex[c >> 4];
         out += hex[c & 0x0F];
      }
   }
}

void AppendTLSErrorReason(String & text, unsigned long error)
{
   const char * reason = ERR_reason_error_string(error);
   char code[40];
   if (reason == nullptr)
   {
      snprintf(code, sizeof(code), "error %lx", error);
      reason = code;
   }
   if (text.Length() > 0) text += "; ";
   text += reason;
}

String TakeTLSErrorText(const char * fallback)
{
   String ret;
   unsigned long e;
   while ((e = ERR_get_error()) != 0) AppendTLSErrorReason(ret, e);
   if (ret.Length() == 0) ret = fallback;
   return ret;
}

static status_t Fail(String & outError, const char * what, const char * path, const char * cause)
{
   outError = what;
   outError += " '";
   AppendPrintableText(outError, path, (uint32) strlen(path));
   outError += "': ";
   outError += cause;
   return B_ERROR;
}

// The check of CheckPrivateKeyFile on an open descriptor, so that the file judged is the file read.
static status_t CheckPrivateKeyDescriptor(int fd, const char * path, String & outError)
{
   struct stat st;
   if (fstat(fd, &st) != 0) return Fail(outError, "key file", path, strerror(errno));
   if (!S_ISREG(st.st_mode)) return Fail(outError, "key file", path, "not a regular file");
   if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
   {
      char text[120];
      snprintf(text, sizeof(text), "' is readable by others than its owner (mode %04o): chmod 600 it",
         (unsigned int) (st.st_mode & 07777));
      outError = "key file '";
      AppendPrintableText(outError, path, (uint32) strlen(path));
      outError += text;
      return B_ERROR;
   }
   return B_NO_ERROR;
}

status_t CheckPrivateKeyFile(const char * path, String & outError)
{
   if (path == nullptr) return Fail(outError, "key file", "", "no file named");
   FILE * f = fopen(path, "rb");
   if (f == nullptr) return Fail(outError, "key file", path, strerror(errno));
   const status_t ret = CheckPrivateKeyDescriptor(fileno(f), path, outError);
   fclose(f);
   return ret;
}

// Opens path for reading, or fails naming it (what: "certificate file", "CA file", ...).
static FILE * OpenForReading(const char * what, const char * path, String & outError)
{
   FILE * f = fopen(path, "rb");
   if (f == nullptr) (void) Fail(outError, what, path, strerror(errno));
   return f;
}

// The certificate chain (leaf first) from certFile and its key from keyFile, into context.
static status_t LoadIdentity(SSL_CTX * context, const char * certFile, const char * keyFile, String & outError)
{
   FILE * f = OpenForReading("certificate file", certFile, outError);
   if (f == nullptr) return B_ERROR;
   fclose(f);  // opened only to report a missing or unreadable file in the platform's words
   ERR_clear_error();
   if (SSL_CTX_use_certificate_chain_file(context, certFile) != 1)
   {
      return Fail(outError, "certificate file", certFile, TakeTLSErrorText("no PEM certificate in it").Cstr());
   }

   f = OpenForReading("key file", keyFile, outError);
   if (f == nullptr) return B_ERROR;
   if (CheckPrivateKeyDescriptor(fileno(f), keyFile, outError) != B_NO_ERROR)
   {
      fclose(f);
      return B_ERROR;
   }
   ERR_clear_error();
   EVP_PKEY * key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
   fclose(f);
   if (key == nullptr)
   {
      return Fail(outError, "key file", keyFile, TakeTLSErrorText("no PEM private key in it").Cstr());
   }
   const int used = SSL_CTX_use_PrivateKey(context, key);
   EVP_PKEY_free(key);
   if ((used != 1) || (SSL_CTX_check_private_key(context) != 1))
   {
      ERR_clear_error();
      outError = "key file '";
      AppendPrintableText(outError, keyFile, (uint32) strlen(keyFile));
      outError += "' does not belong to the certificate in '";
      AppendPrintableText(outError, certFile, (uint32) strlen(certFile));
      outError += "'";
      return B_ERROR;
   }
   return B_NO_ERROR;
}

static status_t LoadTrustedCAs(SSL_CTX * context, const char * caFile, String & outError)
{
   FILE * f = OpenForReading("CA file", caFile, outError);
   if (f == nullptr) return B_ERROR;
   fclose(f);
   ERR_clear_error();
   if (SSL_CTX_load_verify_locations(context, caFile, nullptr) != 1)
   {
      return Fail(outError, "CA file", caFile, TakeTLSErrorText("no PEM certificate in it").Cstr());
   }
   return B_NO_ERROR;
}

// What a client's stream takes from its socket in one receive, at most: four full records
// and their headers and tags.
static const size_t TLS_CLIENT_READ_BUFFER = 4 * (16384 + 256);

// A context of the given method with the settings both roles share.
static SSL_CTX * NewContext(const SSL_METHOD * method, String & outError)
{
   ERR_clear_error();
   SSL_CTX * context = SSL_CTX_new(method);
   if (context == nullptr)
   {
      outError = "cannot create a TLS context: ";
      outError += TakeTLSErrorText("out of memory");
      return nullptr;
   }
   // 1.2 at least; the highest both sides know (1.3 here) is what OpenSSL picks by itself.
   (void) SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
   SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
   // Write may be retried with the bytes at another address (see TLSSocketDataIO).
   SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
   // Take whatever the socket holds in one receive, not a record header and then its body:
   // the stream reports what this leaves in OpenSSL's buffer (HasBufferedInput).
   SSL_CTX_set_read_ahead(context, 1);
   return context;
}

Ref<TLSContext> TLSContext::CreateServer(
   const char * certChainFile, const char * keyFile, const char * optClientCAFile, String & outError)
{
   if ((certChainFile == nullptr) || (keyFile == nullptr))
   {
      outError = "a TLS server needs a certificate file and a key file";
      return Ref<TLSContext>();
   }
   SSL_CTX * context = NewContext(TLS_server_method(), outError);
   if (context == nullptr) return Ref<TLSContext>();
   // Clients do not resume sessions: tickets would cost every handshake a write for nothing.
   (void) SSL_CTX_set_num_tickets(context, 0);

   bool ok = (LoadIdentity(context, certChainFile, keyFile, outError) == B_NO_ERROR);
   if ((ok) && (optClientCAFile != nullptr))
   {
      ok = (LoadTrustedCAs(context, optClientCAFile, outError) == B_NO_ERROR);
      if (ok)
      {
         // The names clients are told to pick a certificate by.
         STACK_OF(X509_NAME) * names = SSL_load_client_CA_file(optClientCAFile);
         if (names != nullptr) SSL_CTX_set_client_CA_list(context, names);
         SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      }
   }
   ERR_clear_error();
   if (!ok)
   {
      SSL_CTX_free(context);
      return Ref<TLSContext>();
   }
   TLSContext * ret = new (std::nothrow) TLSContext(context, true, optClientCAFile != nullptr);
   if (ret == nullptr)
   {
      SSL_CTX_free(context);
      NORVEX_OUT_OF_MEMORY("io/TLSContext");
      outError = "out of memory";
      return Ref<TLSContext>();
   }
   return Ref<TLSContext>(ret);
}

Ref<TLSContext> TLSContext::CreateClient(
   const char * optCAFile, const char * optCertFile, const char * optKeyFile, String & outError)
{
   if ((optCertFile == nullptr) != (optKeyFile == nullptr))
   {
      outError = "a client certificate needs its key, and a key its certificate";
      return Ref<TLSContext>();
   }
   SSL_CTX * context = NewContext(TLS_client_method(), outError);
   if (context == nullptr) return Ref<TLSContext>();
   // A client mostly reads (a listing is megabytes of answers): one receive takes several
   // records, not one. Servers keep the default, so that each session's buffer stays small.
   SSL_CTX_set_default_read_buffer_len(context, TLS_CLIENT_READ_BUFFER);

   bool ok = true;
   if (optCAFile != nullptr) ok = (LoadTrustedCAs(context, optCAFile, outError) == B_NO_ERROR);
   else
   {
      ERR_clear_error();
      if (SSL_CTX_set_default_verify_paths(context) != 1)
      {
         outError = "cannot load the system's trusted certificates: ";
         outError += TakeTLSErrorText("unknown reason");
         ok = false;
      }
   }
   if ((ok) && (optCertFile != nullptr)) ok = (LoadIdentity(context, optCertFile, optKeyFile, outError) == B_NO_ERROR);
   // Every server is verified; the host name is checked per stream (TLSSocketDataIO).
   SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
   ERR_clear_error();
   if (!ok)
   {
      SSL_CTX_free(context);
      return Ref<TLSContext>();
   }
   TLSContext * ret = new (std::nothrow) TLSContext(context, false, false);
   if (ret == nullptr)
   {
      SSL_CTX_free(context);
      NORVEX_OUT_OF_MEMORY("io/TLSContext");
      outError = "out of memory";
      return Ref<TLSContext>();
   }
   return Ref<TLSContext>(ret);
}

}  // namespace norvex
