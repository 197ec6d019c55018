// nodeserver's TLS options: how they pair up on the command line, and the context their files
// load into (certificates made at test time).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "programs/nodeserver/ServerOptions.h"
#include "tests/programs/nodeserver/ParsedOptions.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TestCertificates.h"

using namespace norvex;
using testsupport::ProgramOptions;
using testsupport::ProgramResult;
using testsupport::RunProgram;
using testsupport::TestCertificates;

namespace {

using Parsed = testsupport::ParsedOptions;

// Shares one set of certificates between the tests of the suite, which only read them. _openKey is
// a copy of server.key that everyone may read, so its mode is the only thing wrong with it when it
// is paired with server.pem.
class ServerTLSOptions : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      _certs = new TestCertificates();
      // A failed ASSERT leaves this function at once, so no key is copied when the certificates
      // could not be made.
      ASSERT_TRUE(_certs->Ok()) << _certs->Error();
      _openKey = _certs->Path("open.key");
      ASSERT_EQ(0, system(("cp " + _certs->Path("server.key") + " " + _openKey).c_str()));
      // cp gives the copy a mode that depends on the source and the umask, so 0644 is set
      // outright; the expected error messages quote that number.
      ASSERT_EQ(0, chmod(_openKey.c_str(), 0644));
   }
   static void TearDownTestSuite()
   {
      delete _certs;
      _certs = nullptr;
   }
   // Dereferences _certs, so it can be called only between SetUpTestSuite and TearDownTestSuite.
   static std::string P(const char * name) { return _certs->Path(name); }

   static TestCertificates * _certs;
   static std::string _openKey;
};

TestCertificates * ServerTLSOptions::_certs = nullptr;
std::string ServerTLSOptions::_openKey;

}  // namespace

TEST_F(ServerTLSOptions, WithoutThemThereIsNoContext)
{
   Parsed p({});
   ASSERT_EQ(B_NO_ERROR, p.status);
   EXPECT_EQ(nullptr, p.options.tlsCertFile);
   EXPECT_EQ(nullptr, p.options.tlsKeyFile);
   EXPECT_EQ(nullptr, p.options.tlsClientCAFile);
   TLSContextRef context;
   String error;
   // Success with an empty context is the answer for a server without TLS, so a caller must look
   // at the context as well as the status.
   EXPECT_EQ(B_NO_ERROR, CreateNodeServerTLSContext(p.options, context, error));
   EXPECT_FALSE(context);
}

TEST_F(ServerTLSOptions, TheFilesLoadIntoAServerContext)
{
   // Run with and without a CA file, because naming one is what makes the context require
   // certificates from clients.
   for (const bool clientCA : {false, true})
   {
      std::vector<std::string> words = {"--tls-cert", P("server.pem"), "--tls-key", P("server.key")};
      if (clientCA) words.insert(words.end(), {"--tls-client-ca", P("ca.pem")});
      Parsed p(words);
      ASSERT_EQ(B_NO_ERROR, p.status) << p.error;
      EXPECT_EQ(P("server.pem"), p.options.tlsCertFile);
      EXPECT_EQ(P("server.key"), p.options.tlsKeyFile);
      TLSContextRef context;
      String error;
      ASSERT_EQ(B_NO_ERROR, CreateNodeServerTLSContext(p.options, context, error)) << error.Cstr();
      ASSERT_TRUE(context);
      EXPECT_TRUE(context->IsServer());
      EXPECT_EQ(clientCA, context->RequiresClientCertificates());
   }
}

TEST_F(ServerTLSOptions, OptionsThatDoNotPairUpAreABadCommandLine)
{
   // The files named here need not exist, since loading is a separate step that this test does not
   // reach. A line with two things wrong gives one error: with a client CA and a key but no
   // certificate, the key's complaint comes first, and a missing value is reported rather than the
   // pairing.
   const struct {
      std::vector<std::string> words;
      const char * error;
   } cases[] = {
      {{"--tls-cert", "c.pem"}, "--tls-cert needs --tls-key"},
      {{"--tls-key", "k.pem"}, "--tls-key needs --tls-cert"},
      {{"--tls-client-ca", "ca.pem"}, "--tls-client-ca needs --tls-cert and --tls-key"},
      {{"--tls-client-ca", "ca.pem", "--tls-key", "k.pem"}, "--tls-key needs --tls-cert"},
      {{"--tls-cert"}, "--tls-cert needs a value"},
      {{"--tls-cert", "c.pem", "--tls-key"}, "--tls-key needs a value"},
   };
   for (const auto & c : cases)
   {
      Parsed p(c.words);
      EXPECT_EQ(B_ERROR, p.status) << c.words[0];
      EXPECT_EQ(c.error, p.error);
   }
}

TEST_F(ServerTLSOptions, AFileThatWillNotLoadIsNamedWithItsOption)
{
   const std::string missing = _certs->Folder() + "/missing.pem";
   const struct {
      std::string cert, key, ca;
      std::string error;  // the whole line, or its beginning when it ends in OpenSSL's words
      // False for the row that gives a key file as the certificate: OpenSSL's words may differ
      // between its releases, so only the text before them is compared.
      bool whole;
   } cases[] = {
      {P("server.pem"), _openKey, "",
         "--tls-key: key file '" + _openKey + "' is readable by others than its owner (mode 0644): chmod 600 it", true},
      {P("server.pem"), missing, "", "--tls-key: key file '" + missing + "': No such file or directory", true},
      {missing, P("server.key"), "", "--tls-cert: certificate file '" + missing + "': No such file or directory", true},
      {P("server.pem"), P("other.key"), "",
         "--tls-key: key file '" + P("other.key") + "' does not belong to the certificate in '" + P("server.pem") + "'",
         true},
      {P("server.pem"), P("server.key"), missing,
         "--tls-client-ca: CA file '" + missing + "': No such file or directory", true},
      {P("server.key"), P("server.key"), "", "--tls-cert: certificate file '" + P("server.key") + "': ", false},
   };
   for (const auto & c : cases)
   {
      std::vector<std::string> words = {"--tls-cert", c.cert, "--tls-key", c.key};
      if (!c.ca.empty()) words.insert(words.end(), {"--tls-client-ca", c.ca});
      Parsed p(words);
      // Parsing succeeds even when a named file is missing; the failure must come from
      // CreateNodeServerTLSContext below.
      ASSERT_EQ(B_NO_ERROR, p.status) << p.error;
      TLSContextRef context;
      String error;
      EXPECT_EQ(B_ERROR, CreateNodeServerTLSContext(p.options, context, error));
      EXPECT_FALSE(context);
      // In the other branch, find giving 0 means the message begins with the expected text; a
      // match further on, or none, fails.
      if (c.whole) EXPECT_EQ(c.error, std::string(error.Cstr()));
      else EXPECT_EQ(0u, std::string(error.Cstr()).find(c.error)) << error.Cstr();
   }
}

// The program: a key others may read stops it before it starts, with exit status 1.
TEST_F(ServerTLSOptions, NodeServerRefusesAKeyOthersMayRead)
{
   ProgramOptions o;
   o.captureStderr = true;
   // A server that accepted the key would keep running, so the run is limited to 60 seconds.
   o.hangGuardMillis = 60000;
   const ProgramResult r =
      RunProgram({NODESERVER_PATH, "--port", "0", "--tls-cert", P("server.pem"), "--tls-key", _openKey}, o);
   EXPECT_EQ(1, r.exitStatus);
   // The line the loading test expects for the same key, with the program's name in front and a
   // line end after it.
   EXPECT_EQ("nodeserver: --tls-key: key file '" + _openKey +
         "' is readable by others than its owner (mode 0644): chmod 600 it\n",
      r.err);
   EXPECT_EQ("", r.out);

   const ProgramResult help = RunProgram({NODESERVER_PATH, "--help"}, o);
   for (const char * option : {"--tls-cert FILE", "--tls-key FILE", "--tls-client-ca FILE"})
   {
      EXPECT_NE(std::string::npos, help.out.find(option)) << option;
   }
}

TEST_F(ServerTLSOptions, TheHandshakeTimeoutIsWholeSecondsAboveZero)
{
   EXPECT_EQ(10u, Parsed({}).options.tlsHandshakeTimeoutSeconds);
   Parsed three({"--tls-handshake-timeout", "3"});
   ASSERT_EQ(B_NO_ERROR, three.status) << three.error;
   EXPECT_EQ(3u, three.options.tlsHandshakeTimeoutSeconds);
   // Zero is refused here, although --idle-timeout takes it.
   for (const char * bad : {"0", "-1", "x"})
   {
      Parsed p({"--tls-handshake-timeout", bad});
      EXPECT_EQ(B_ERROR, p.status) << bad;
      // Looks only for the option's name, so the rest of the wording may change without breaking
      // this test.
      EXPECT_NE(std::string::npos, p.error.find("--tls-handshake-timeout")) << p.error;
   }
}
