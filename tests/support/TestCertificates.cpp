/*
 * Builds a small set of certificates with OpenSSL in memory and writes them as PEM files into a
 * fresh folder under /tmp. Make creates the key and certificate of one Made and signs last; the
 * constructor calls it for the CAs first, because a leaf needs its issuer's certificate and key.
 * The results pass through a chain of && tests, so the first failure skips the later work and ends
 * as the text in _error. The destructor removes the folder with its contents.
 */
#include "tests/support/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

namespace testsupport {

namespace {

// One certificate and its key; issuer null for a self-signed CA.
struct Made {
   EVP_PKEY * key = nullptr;
   X509 * cert = nullptr;
   // Both free functions accept null, so a Made that Make left half filled or never reached is
   // released the same way.
   ~Made()
   {
      EVP_PKEY_free(key);
      X509_free(cert);
   }
};

bool AddExtension(X509 * cert, X509 * issuer, int nid, const char * value)
{
   X509V3_CTX ctx;
   X509V3_set_ctx_nodb(&ctx);
   // The value "hash" reads the public key of cert and "keyid" reads the key identifier of the
   // issuer, so both must be in place before the call.
   X509V3_set_ctx(&ctx, (issuer != nullptr) ? issuer : cert, cert, nullptr, nullptr, 0);
   X509_EXTENSION * ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
   if (ext == nullptr) return false;
   const bool ok = (X509_add_ext(cert, ext, -1) == 1);
   X509_EXTENSION_free(ext);
   return ok;
}

// subject: "CN" then optionally "O"; altNames in the config syntax ("DNS:a,IP:1.2.3.4") or null.
bool Make(Made & out, const Made * issuer, const char * cn, const char * org, const char * altNames,
   long notBeforeSeconds, long notAfterSeconds, long serial, bool isCA)
{
   out.key = EVP_EC_gen("P-256");
   out.cert = X509_new();
   if ((out.key == nullptr) || (out.cert == nullptr)) return false;
   X509 * c = out.cert;
   // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
   X509_set_version(c, 2);
   ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
   X509_gmtime_adj(X509_getm_notBefore(c), notBeforeSeconds);
   X509_gmtime_adj(X509_getm_notAfter(c), notAfterSeconds);
   X509_set_pubkey(c, out.key);
   X509_NAME * name = X509_get_subject_name(c);
   if (org != nullptr) X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, (const unsigned char *) org, -1, -1, 0);
   X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, (const unsigned char *) cn, -1, -1, 0);
   X509 * issuerCert = (issuer != nullptr) ? issuer->cert : c;
   // For a self-signed CA the issuer name is its own subject, so the subject must be complete
   // before this copy.
   X509_set_issuer_name(c, X509_get_subject_name(issuerCert));
   bool ok = AddExtension(c, issuerCert, NID_subject_key_identifier, "hash");
   if (isCA)
   {
      ok = ok && AddExtension(c, issuerCert, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(c, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
   }
   else
   {
      ok = ok && AddExtension(c, issuerCert, NID_basic_constraints, "CA:FALSE") &&
         AddExtension(c, issuerCert, NID_authority_key_identifier, "keyid") &&
         AddExtension(c, issuerCert, NID_ext_key_usage, "serverAuth,clientAuth");
   }
   if (altNames != nullptr) ok = ok && AddExtension(c, issuerCert, NID_subject_alt_name, altNames);
   // Signing comes last because the signature covers the fields set above; X509_sign returns the
   // signature's length, or 0 on failure.
   EVP_PKEY * signer = (issuer != nullptr) ? issuer->key : out.key;
   return ok && (X509_sign(c, signer, EVP_sha256()) > 0);
}

bool WriteCert(const std::string & path, X509 * cert)
{
   FILE * f = fopen(path.c_str(), "w");
   if (f == nullptr) return false;
   const bool ok = (PEM_write_X509(f, cert) == 1);
   // fclose stands first in the test, so the file is closed even after a failed write, and an
   // error in the final flush counts as failure.
   return (fclose(f) == 0) && ok;
}

bool WriteKey(const std::string & path, EVP_PKEY * key)
{
   FILE * f = fopen(path.c_str(), "w");
   if (f == nullptr) return false;
   // The mode is set on the open file before any key byte is written to it.
   const bool ok =
      (fchmod(fileno(f), 0600) == 0) && (PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
   return (fclose(f) == 0) && ok;
}

const long kDay = 24 * 3600;

}  // namespace

TestCertificates::TestCertificates()
{
   // mkdtemp overwrites the X's, so this must be a writable array. On failure _dir stays empty and
   // the destructor removes nothing.
   char pattern[] = "/tmp/norvex-certs-XXXXXX";
   if (mkdtemp(pattern) == nullptr)
   {
      _error = "mkdtemp failed";
      return;
   }
   _dir = pattern;

   Made ca, ca2, server, client, expired, other, client2, utf8;
   // The last name is split after \xaf because a hex escape takes all hex digits that follow it,
   // and the e of "ent" is one.
   bool ok = Make(ca, nullptr, "norvex test CA", "norvex", nullptr, -kDay, 30 * kDay, 1, true) &&
      Make(ca2, nullptr, "another CA", "elsewhere", nullptr, -kDay, 30 * kDay, 2, true) &&
      Make(server, &ca, "localhost", nullptr, "DNS:localhost,IP:127.0.0.1", -kDay, 30 * kDay, 10, false) &&
      Make(client, &ca, "client one", "norvex", "email:one@example.org,URI:urn:norvex:one,RID:1.2.3.4", -kDay,
         30 * kDay, 11, false) &&
      Make(expired, &ca, "localhost", nullptr, "DNS:localhost,IP:127.0.0.1", -10 * kDay, -kDay, 12, false) &&
      Make(other, &ca, "other.example", nullptr, "DNS:other.example", -kDay, 30 * kDay, 13, false) &&
      Make(client2, &ca2, "stranger", nullptr, nullptr, -kDay, 30 * kDay, 20, false) &&
      Make(utf8, &ca,
         "cl\xc3\xaf"
         "ent, \"two\"",
         nullptr, nullptr, -kDay, 30 * kDay, 14, false);
   ok = ok && WriteCert(Path("ca.pem"), ca.cert) && WriteCert(Path("ca2.pem"), ca2.cert);
   // References, because copying a Made would free its key and certificate twice.
   const struct {
      const char * name;
      const Made & made;
   } leaves[] = {{"server", server}, {"client", client}, {"expired", expired}, {"other", other}, {"client2", client2},
      {"utf8", utf8}};
   for (const auto & leaf : leaves)
   {
      ok =
         ok && WriteCert(Path(leaf.name) + ".pem", leaf.made.cert) && WriteKey(Path(leaf.name) + ".key", leaf.made.key);
   }
   if (!ok) _error = "could not make the test certificates in " + _dir;
}

TestCertificates::~TestCertificates()
{
   if (!_dir.empty())
   {
      std::error_code ignored;
      std::filesystem::remove_all(_dir, ignored);
   }
}

}  // namespace testsupport
