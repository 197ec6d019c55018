/*
 * Checks how nodeset's command line is split into host, port, nodes and options, without starting
 * the program or opening a connection. Tables of argument lists go through Parse to
 * ParseNodeSetCommandLine, and the structure it returns is compared with the expected fields or
 * with the exact text of the problem. Parse keeps its pointer array in one static vector that the
 * next call refills, so each result is checked before another list is parsed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "programs/nodeset/NodeSet.h"

using namespace norvex;

namespace {

// Parses "nodeset" followed by args; the texts live as long as args.
NodeSetCommandLine Parse(std::vector<std::string> & args)
{
   // Static, so that the array is still there after the return: the result hands out nodes as a
   // char **, which may point into it. The strings themselves belong to args, so callers keep args
   // in a named vector while they look at the result.
   static std::vector<char *> argv;
   argv = {const_cast<char *>("nodeset")};
   for (std::string & a : args) argv.push_back(&a[0]);
   return ParseNodeSetCommandLine((int) argv.size(), argv.data());
}

std::string Joined(char ** texts, int count)
{
   std::string out;
   for (int i = 0; i < count; i++) out += (i > 0 ? " " : "") + std::string(texts[i]);
   return out;
}

}  // namespace

TEST(NodeSetCommandLine, HostAndPortAreKnownByTheirForm)
{
   // The first argument is a host if it has no = and something follows it; the second is a port if
   // it is a number and something follows that. So web-01 2961 ready gives port 2961, while web-01
   // 2961 alone makes 2961 a node, and a=1 b has no host. A 0 is consumed as well but leaves the
   // default 2960.
   const struct {
      std::vector<std::string> args;
      const char * host;
      uint16 port;
      std::string nodes;
   } cases[] = {
      {{"a=1"}, "localhost", 2960, "a=1"},
      {{"ready"}, "localhost", 2960, "ready"},
      {{"a=1", "b"}, "localhost", 2960, "a=1 b"},
      {{"web-01", "ready"}, "web-01", 2960, "ready"},
      {{"web-01", "2961", "ready", "up=1"}, "web-01", 2961, "ready up=1"},
      {{"::1", "2961", "ready"}, "::1", 2961, "ready"},  // an IPv6 literal is a host like any other
      {{"::1", "ready"}, "::1", 2960, "ready"},
      {{"web-01", "2961"}, "web-01", 2960, "2961"},  // nothing after the digits: a node
      {{"web-01", "29x", "n"}, "web-01", 2960, "29x n"},
      {{"h", "0", "n"}, "h", 2960, "n"},
      {{"-q", "--", "-odd", "n=-1"}, "-odd", 2960, "n=-1"},
      {{"path/deeper=a=b"}, "localhost", 2960, "path/deeper=a=b"},
   };
   for (const auto & c : cases)
   {
      // A copy, because Parse needs writable strings and the table is const.
      std::vector<std::string> args = c.args;
      const NodeSetCommandLine cl = Parse(args);
      ASSERT_EQ(NODESET_RUN, cl.command) << cl.problem;
      EXPECT_STREQ(c.host, cl.host) << c.args[0];
      EXPECT_EQ(c.port, cl.port) << c.args[0];
      EXPECT_EQ(c.nodes, Joined(cl.nodes, cl.numNodes)) << c.args[0];
   }
}

TEST(NodeSetCommandLine, OptionsAndTheirFaults)
{
   std::vector<std::string> args = {"-t", "2.5", "--remove", "old*", "--remove=x", "-q", "n"};
   NodeSetCommandLine cl = Parse(args);
   ASSERT_EQ(NODESET_RUN, cl.command) << cl.problem;
   EXPECT_EQ(2500000u, cl.timeoutMicros);
   EXPECT_TRUE(cl.quiet);
   ASSERT_EQ(2, cl.numRemoves);
   EXPECT_STREQ("old*", cl.removes[0]);
   EXPECT_STREQ("x", cl.removes[1]);

   // -h comes first, so --bogus after it is not complained about. In h =v the h is already the
   // host, which leaves =v as a node without a name.
   const struct {
      std::vector<std::string> args;
      NodeSetCommand command;
      std::string problem;
   } cases[] = {
      {{"-h", "--bogus"}, NODESET_HELP, ""},
      {{"--version"}, NODESET_VERSION, ""},
      {{}, NODESET_BAD_COMMAND_LINE, "nodeset: no node to set (nodeset --help shows how)\n"},
      {{"-q"}, NODESET_BAD_COMMAND_LINE, "nodeset: no node to set (nodeset --help shows how)\n"},
      {{"--bogus", "n"}, NODESET_BAD_COMMAND_LINE,
         "nodeset: unknown option '--bogus' (nodeset --help lists the options)\n"},
      {{"--remove"}, NODESET_BAD_COMMAND_LINE, "nodeset: option '--remove' needs a value\n"},
      {{"--quiet=1", "n"}, NODESET_BAD_COMMAND_LINE, "nodeset: option '--quiet' takes no value\n"},
      {{"-t", "0", "n"}, NODESET_BAD_COMMAND_LINE, "nodeset: bad number of seconds '0' (a number above 0 is needed)\n"},
      {{"h", "=v"}, NODESET_BAD_COMMAND_LINE, "nodeset: no name in '=v'\n"},
      {{"a=1", ""}, NODESET_BAD_COMMAND_LINE, "nodeset: no name in ''\n"},
   };
   for (const auto & c : cases)
   {
      std::vector<std::string> a = c.args;
      cl = Parse(a);
      EXPECT_EQ(c.command, cl.command) << (c.args.empty() ? "" : c.args[0]);
      EXPECT_EQ(c.problem, cl.problem) << (c.args.empty() ? "" : c.args[0]);
   }

   std::vector<std::string> many;
   // The <= gives one --remove more than NODESET_MAX_REMOVES, the smallest number that must be
   // refused.
   for (int i = 0; i <= NODESET_MAX_REMOVES; i++) many.insert(many.end(), {"--remove", "p"});
   many.push_back("n");
   EXPECT_EQ("nodeset: too many --remove options\n", std::string(Parse(many).problem));
}

TEST(NodeSetCommandLine, TLSOptionsAreNodePeeks)
{
   std::vector<std::string> plain = {"h", "n"};
   EXPECT_FALSE(Parse(plain).tls.tls);
   std::vector<std::string> flag = {"--tls", "h", "n"};
   EXPECT_TRUE(Parse(flag).tls.tls);
   // No --tls here: the certificate options turn TLS on by themselves. --cert and --key must come
   // together, as the faults below show.
   std::vector<std::string> files = {"--ca=c.pem", "--cert", "me.pem", "--key", "me.key", "-q", "h", "n"};
   const NodeSetCommandLine cl = Parse(files);
   ASSERT_EQ(NODESET_RUN, cl.command) << cl.problem;
   EXPECT_TRUE(cl.tls.tls && cl.quiet);
   EXPECT_STREQ("c.pem", cl.tls.caFile);
   EXPECT_STREQ("me.pem", cl.tls.certFile);
   EXPECT_STREQ("me.key", cl.tls.keyFile);

   const struct {
      std::vector<std::string> args;
      const char * problem;
   } faults[] = {
      {{"--cert", "me.pem", "n"}, "nodeset: --cert needs --key\n"},
      {{"--key", "me.key", "n"}, "nodeset: --key needs --cert\n"},
      {{"--tls=yes", "n"}, "nodeset: option '--tls' takes no value\n"},
      {{"--ca"}, "nodeset: option '--ca' needs a value\n"},
   };
   for (const auto & f : faults)
   {
      std::vector<std::string> args = f.args;
      const NodeSetCommandLine bad = Parse(args);
      EXPECT_EQ(NODESET_BAD_COMMAND_LINE, bad.command) << f.problem;
      EXPECT_STREQ(f.problem, bad.problem);
   }
}
