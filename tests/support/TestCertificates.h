// Certificates made at test time, in a scratch folder that goes with the object: nothing secret
// is ever committed. Built with OpenSSL's API (EC P-256 keys, SHA-256 signatures), so no
// command-line tool is needed. Every key file is mode 0600.
//
//   ca.pem                     the test CA              ca2.pem   a second, unrelated CA
//   server.pem / server.key    CN=localhost, SAN DNS:localhost, IP:127.0.0.1 (from ca)
//   client.pem / client.key    CN=client one,O=norvex, SAN email:one@example.org,
//                              URI:urn:norvex:one, RID:1.2.3.4 (from ca)
//   utf8.pem / utf8.key        CN=cl\xc3\xafent, "two" (UTF-8, a comma, quotes; from ca)
//   expired.pem / expired.key  as server, but its validity ended yesterday (from ca)
//   other.pem / other.key      CN=other.example, SAN DNS:other.example (from ca)
//   client2.pem / client2.key  CN=stranger (from ca2)
//
// Threads: build one in one thread; the files may then be read from any.
#ifndef NORVEX_TESTS_TESTCERTIFICATES_H
#define NORVEX_TESTS_TESTCERTIFICATES_H

#include <string>

namespace testsupport {

class TestCertificates {
public:
   TestCertificates();  // check Ok()
   ~TestCertificates();

   bool Ok() const { return _error.empty(); }
   const std::string & Error() const { return _error; }

   // The path of one of the files above.
   std::string Path(const char * name) const { return _dir + "/" + name; }
   const std::string & Folder() const { return _dir; }

private:
   TestCertificates(const TestCertificates &) = delete;
   TestCertificates & operator=(const TestCertificates &) = delete;

   std::string _dir;
   std::string _error;
};

}  // namespace testsupport

#endif
