/*
 * Feeds command lines to the nodeserver option parser through ParsedOptions and checks what comes
 * back: a status, the filled options and a line of error text. Some tests pin the defaults and
 * accepted values, others the exact wording of refusals. A Parsed is built afresh for each command
 * line, so options never carry over from one case to the next. The refusal table and the test of
 * accepted generations belong together: ceilings passed in the first are met exactly in the
 * second.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "norvex/log/SysLog.h"
#include "norvex/net/SocketHelpers.h"
#include "programs/nodeserver/ServerOptions.h"
#include "tests/programs/nodeserver/ParsedOptions.h"

using namespace norvex;

namespace {

using Parsed = testsupport::ParsedOptions;

}  // namespace

TEST(ServerOptions, DefaultsWithoutArguments)
{
   Parsed p({});
   // A failed parse stops the test here, since the fields below would then say nothing about the
   // defaults.
   ASSERT_EQ(B_NO_ERROR, p.status);
   const NodeServerOptions & o = p.options;
   const std::string & error = p.error;
   EXPECT_FALSE(o.help);
   EXPECT_EQ(2960, o.port);
   EXPECT_EQ(nullptr, o.portFile);
   EXPECT_EQ(0u, o.nodesFiles.GetNumItems());
   EXPECT_EQ(0u, o.generateHosts);
   EXPECT_EQ(0u, o.generateNodes);
   EXPECT_FALSE(o.daemon);
   EXPECT_EQ(nullptr, o.outputFile);
   EXPECT_EQ(-1, o.consoleLevel);
   EXPECT_EQ(-1, o.fileLevel);
   EXPECT_EQ(60u, o.stallLimitSeconds);
   EXPECT_FALSE(o.version);
   EXPECT_EQ(NetAddress::FromIPv4(LOCALHOST_IP), o.bindAddress);  // this host only, unless asked
   EXPECT_EQ(nullptr, o.pidFile);
   EXPECT_EQ(300u, o.idleTimeoutSeconds);
   EXPECT_EQ(30u, o.frameTimeoutSeconds);
   EXPECT_EQ(16384u, o.maxClients);
   EXPECT_EQ(1024u, o.maxClientsPerAddress);
   EXPECT_EQ(10000000u, o.maxNodes);
   // This is 1024 * 1024 * 1024, a quarter of the 4294967296 that --max-path-bytes refuses as one
   // too many.
   EXPECT_EQ(1073741824u, o.maxPathBytes);
   EXPECT_EQ("", error);
}

TEST(ServerOptions, EveryOptionIsRead)
{
   // --nodes and --port are each given twice: the files collect in the order given, while the
   // second port replaces the first. Several values sit at the end of their range, such as port
   // 65535, 400000000 nodes and 4294967295 path bytes, and must not be refused. --output passes
   // because --daemon is there too, and 3 hosts of 4 nodes make 3 + 3 * 4 = 15 nodes, far below
   // the ceiling.
   Parsed p({"--port", "0", "--port-file", "p.txt", "--nodes", "a.txt", "--generate", "3", "4", "--nodes", "b.txt",
      "--daemon", "--output", "out.log", "--console-level", "debug", "--file-level", "trace", "--port", "65535",
      "--stall-limit", "30", "--bind", "0.0.0.0", "--pid-file", "pid.txt", "--idle-timeout", "0", "--frame-timeout",
      "7", "--max-clients", "10000", "--max-clients-per-address", "20", "--max-nodes", "400000000", "--max-path-bytes",
      "4294967295"});
   ASSERT_EQ(B_NO_ERROR, p.status) << p.error;
   const NodeServerOptions & o = p.options;
   EXPECT_EQ(65535, o.port);  // the later value wins
   EXPECT_STREQ("p.txt", o.portFile);
   ASSERT_EQ(2u, o.nodesFiles.GetNumItems());
   EXPECT_STREQ("a.txt", o.nodesFiles[0]);
   EXPECT_STREQ("b.txt", o.nodesFiles[1]);
   EXPECT_EQ(3u, o.generateHosts);
   EXPECT_EQ(4u, o.generateNodes);
   EXPECT_TRUE(o.daemon);
   EXPECT_STREQ("out.log", o.outputFile);
   EXPECT_EQ(LOG_DEBUG, o.consoleLevel);
   EXPECT_EQ(LOG_TRACE, o.fileLevel);
   EXPECT_EQ(30u, o.stallLimitSeconds);
   EXPECT_EQ(400000000u, o.maxNodes);
   EXPECT_EQ(4294967295u, o.maxPathBytes);
   EXPECT_EQ(NetAddress::FromIPv4(0), o.bindAddress);
   EXPECT_STREQ("pid.txt", o.pidFile);
   EXPECT_EQ(0u, o.idleTimeoutSeconds);  // never
   EXPECT_EQ(7u, o.frameTimeoutSeconds);
   EXPECT_EQ(10000u, o.maxClients);
   EXPECT_EQ(20u, o.maxClientsPerAddress);
   // Either family; an IPv6 address bare or in brackets, a mapped IPv4 address as that address.
   const struct {
      const char * text;
      const char * address;
   } bound[] = {{"10.1.2.3", "10.1.2.3"}, {"::1", "::1"}, {"[::1]", "::1"}, {"::", "::"},
      {"2001:db8::7", "2001:db8::7"}, {"::ffff:10.1.2.3", "10.1.2.3"},
      // The neighbours of the refused multicast ranges and broadcast address parse as any other.
      {"223.255.255.255", "223.255.255.255"}, {"240.0.0.0", "240.0.0.0"}, {"255.255.255.254", "255.255.255.254"},
      {"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}};
   for (const auto & b : bound)
   {
      Parsed p({"--bind", b.text});
      ASSERT_EQ(B_NO_ERROR, p.status) << b.text << ": " << p.error;
      EXPECT_STREQ(b.address, p.options.bindAddress.ToString().Cstr()) << b.text;
   }
}

TEST(ServerOptions, HelpAndVersionStopReadingTheRest)
{
   for (const char * word : {"--help", "-h", "--version"})
   {
      // --bogus would be refused as an unknown option if it were reached, so success shows that
      // reading ended at the word before it.
      Parsed p({"--port", "5", word, "--bogus"});
      EXPECT_EQ(B_NO_ERROR, p.status);
      // This check and the next are opposites: --help and -h set help alone, --version sets
      // version alone.
      EXPECT_EQ(strcmp(word, "--version") != 0, p.options.help) << word;
      EXPECT_EQ(strcmp(word, "--version") == 0, p.options.version) << word;
   }
}

TEST(ServerOptions, BadCommandLinesGiveOneLineOfError)
{
   const std::string kNotAnAddress =
      "is not an IP address (such as 127.0.0.1 or ::1; 0.0.0.0 or :: for every interface)";
   // Generated nodes count as HOSTS + HOSTS * NODES: 1000 and 10000 give 10001000, which is 1000
   // past the default ceiling. The row with 109 puts --max-nodes after --generate, and its 110
   // nodes would pass under the default, so the ceiling must be applied after the later option is
   // read. One host with one node costs 13 path bytes, one more than the 12 allowed there.
   const struct {
      std::vector<std::string> words;
      // Compared whole, so a change of wording in the parser needs the same change in this table.
      std::string error;
   } cases[] = {
      {{"--bogus"}, "unknown option '--bogus' (see --help)"},
      {{"-p", "5"}, "unknown option '-p' (see --help)"},
      {{"stray"}, "unexpected argument 'stray' (see --help)"},
      {{"--port"}, "--port needs a value"},
      {{"--nodes"}, "--nodes needs a value"},
      {{"--generate", "3"}, "--generate needs two values"},
      {{"--port", "65536"}, "--port: '65536' is not a port number (0 to 65535)"},
      {{"--port", "-1"}, "--port: '-1' is not a port number (0 to 65535)"},
      {{"--port", "+80"}, "--port: '+80' is not a port number (0 to 65535)"},
      {{"--port", ""}, "--port: '' is not a port number (0 to 65535)"},
      {{"--port", "80x"}, "--port: '80x' is not a port number (0 to 65535)"},
      {{"--port", "99999999999999999999"}, "--port: '99999999999999999999' is not a port number (0 to 65535)"},
      {{"--console-level", "loud"},
         "--console-level: 'loud' is not a log level (none, critical, errors, warnings, info, debug, trace)"},
      {{"--file-level", "INFO"},
         "--file-level: 'INFO' is not a log level (none, critical, errors, warnings, info, debug, trace)"},
      {{"--generate", "0", "5"}, "--generate: HOSTS and NODES must be whole numbers from 1 on"},
      {{"--generate", "5", "x"}, "--generate: HOSTS and NODES must be whole numbers from 1 on"},
      {{"--generate", "5", "4294967296"}, "--generate: HOSTS and NODES must be whole numbers from 1 on"},
      {{"--generate", "10000", "10000"},
         "--generate: 100010000 nodes (hosts included) would pass the ceiling of 10000000 nodes (see --max-nodes)"},
      {{"--generate", "1000", "10000"},
         "--generate: 10001000 nodes (hosts included) would pass the ceiling of 10000000 nodes (see --max-nodes)"},
      {{"--generate", "10000000", "1"},
         "--generate: 20000000 nodes (hosts included) would pass the ceiling of 10000000 nodes (see --max-nodes)"},
      {{"--generate", "10", "10", "--max-nodes", "109"},
         "--generate: 110 nodes (hosts included) would pass the ceiling of 109 nodes (see --max-nodes)"},
      {{"--generate", "1", "1", "--max-path-bytes", "12"},
         "--generate: 13 path bytes would pass the ceiling of 12 path bytes (see --max-path-bytes)"},
      {{"--max-nodes", "0"}, "--max-nodes: '0' is not a number of nodes from 1 to 400000000"},
      {{"--max-nodes", "400000001"}, "--max-nodes: '400000001' is not a number of nodes from 1 to 400000000"},
      {{"--max-nodes", "1e6"}, "--max-nodes: '1e6' is not a number of nodes from 1 to 400000000"},
      {{"--max-path-bytes", "0"}, "--max-path-bytes: '0' is not a number of bytes from 1 to 4294967295"},
      {{"--max-path-bytes", "4294967296"},
         "--max-path-bytes: '4294967296' is not a number of bytes from 1 to 4294967295"},
      {{"--max-path-bytes"}, "--max-path-bytes needs a value"},
      {{"--output", "x.log"}, "--output needs --daemon"},
      {{"--stall-limit", "0"}, "--stall-limit: '0' is not a number of seconds from 1 on"},
      {{"--stall-limit", "1.5"}, "--stall-limit: '1.5' is not a number of seconds from 1 on"},
      {{"--idle-timeout", "-1"}, "--idle-timeout: '-1' is not a whole number of seconds"},
      {{"--frame-timeout", "soon"}, "--frame-timeout: 'soon' is not a whole number of seconds"},
      {{"--max-clients", "0"}, "--max-clients: '0' is not a whole number from 1 on"},
      {{"--max-clients-per-address", "1e3"}, "--max-clients-per-address: '1e3' is not a whole number from 1 on"},
      {{"--pid-file"}, "--pid-file needs a value"},
      {{"--bind", "localhost"}, "--bind: 'localhost' " + kNotAnAddress},
      {{"--bind", "10.0.0"}, "--bind: '10.0.0' " + kNotAnAddress},
      {{"--bind", "10.0.0.256"}, "--bind: '10.0.0.256' " + kNotAnAddress},
      {{"--bind", "::1%lo"}, "--bind: '::1%lo' " + kNotAnAddress},
      {{"--bind", "[::1"}, "--bind: '[::1' " + kNotAnAddress},
      {{"--bind", "1:2:3:4:5:6:7:8:9"}, "--bind: '1:2:3:4:5:6:7:8:9' " + kNotAnAddress},
      {{"--bind", ""}, "--bind: '' " + kNotAnAddress},
      {{"--bind", "255.255.255.255"},
         "--bind: '255.255.255.255' is the broadcast address, which no client can connect to"},
      {{"--bind", "224.0.0.1"}, "--bind: '224.0.0.1' is a multicast address, which no client can connect to"},
      {{"--bind", "239.255.255.255"},
         "--bind: '239.255.255.255' is a multicast address, which no client can connect to"},
      {{"--bind", "::ffff:224.0.0.1"},
         "--bind: '::ffff:224.0.0.1' is a multicast address, which no client can connect to"},
      {{"--bind", "ff02::1"}, "--bind: 'ff02::1' is a multicast address, which no client can connect to"},
      {{"--bind", "[ff00::]"}, "--bind: '[ff00::]' is a multicast address, which no client can connect to"},
      {{"--bind", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
         "--bind: 'ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff' is a multicast address, which no client can connect to"},
   };
   for (const auto & c : cases)
   {
      Parsed p(c.words);
      // The first word labels a failure, so each row needs at least one word.
      EXPECT_EQ(B_ERROR, p.status) << c.words[0];
      EXPECT_EQ(c.error, p.error);
   }
}

TEST(ServerOptions, EveryLevelTheErrorNamesIsAccepted)
{
   Parsed bad({"--console-level", "loud"});
   // Keeps what follows the opening parenthesis, where the message lists the levels. Without a
   // parenthesis find gives npos, npos + 1 wraps to 0, and the whole message is searched instead.
   const std::string list = bad.error.substr(bad.error.find('(') + 1);
   // The level constants must rise by one from LOG_NONE in the order of the keywords, so "none"
   // gives LOG_NONE and "trace" LOG_NONE + 6. A new level needs its keyword at the matching place
   // in this list.
   int level = LOG_NONE;
   for (const char * keyword : {"none", "critical", "errors", "warnings", "info", "debug", "trace"})
   {
      EXPECT_NE(std::string::npos, list.find(keyword)) << keyword;
      Parsed p({"--console-level", keyword});
      ASSERT_EQ(B_NO_ERROR, p.status) << keyword << ": " << p.error;
      EXPECT_EQ(level++, p.options.consoleLevel);
   }
}

TEST(ServerOptions, AGenerationUpToTheCeilingsIsAccepted)
{
   // Each row meets a ceiling exactly, which shows that the ceiling itself is allowed: 1000 + 1000
   // * 9999 = 10000000 and 10 + 10 * 10 = 110. The two rows with 110 differ only in the order of
   // their options, which must not matter.
   const std::vector<std::vector<std::string>> accepted = {
      {"--generate", "1000", "9999"},  // 10000000 nodes, hosts included
      {"--max-nodes", "110", "--generate", "10", "10"},  // the ceiling before or after
      {"--generate", "10", "10", "--max-nodes", "110"},
      {"--generate", "1", "1", "--max-path-bytes", "13"},  // "/host0/node0" and its line end
   };
   for (const auto & words : accepted)
   {
      Parsed p(words);
      EXPECT_EQ(B_NO_ERROR, p.status) << p.error;
   }
}
