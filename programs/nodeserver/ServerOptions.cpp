/*
 * Turns nodeserver's arguments into settings, starting from the defaults the constructor puts in
 * place and overwriting them one option at a time. ParseNodeServerOptions first settles how many
 * values an option takes, then passes the text to small helpers; the wording of a failure goes
 * through Fail. Rules that join several options, and the size of a generated tree, wait until the
 * whole line is read. CreateNodeServerTLSContext comes after a successful parse, since it relies
 * on the pairing of certificate and key enforced there. Nothing is kept between calls: results and
 * errors travel through the arguments.
 */
#include "programs/nodeserver/ServerOptions.h"

#include <stdio.h>
#include <string.h>

#include "norvex/log/SysLog.h"
#include "norvex/net/SocketHelpers.h"
#include "norvex/support/Version.h"
#include "programs/nodeserver/Hub.h"

namespace norvex {

// Null, 0 and -1 stand for "not given" here, and later code tests for them: a null tlsCertFile
// means no TLS, and generateHosts at 0 skips the check of the generated tree.
NodeServerOptions::NodeServerOptions()
   : help(false), version(false), port(NODESERVER_DEFAULT_PORT), bindAddress(NetAddress::FromIPv4(LOCALHOST_IP)),
     portFile(nullptr), pidFile(nullptr), generateHosts(0), generateNodes(0), daemon(false), outputFile(nullptr),
     consoleLevel(-1), fileLevel(-1), stallLimitSeconds(NODESERVER_DEFAULT_STALL_LIMIT_SECONDS),
     idleTimeoutSeconds(NODESERVER_DEFAULT_IDLE_TIMEOUT_SECONDS),
     frameTimeoutSeconds(NODESERVER_DEFAULT_FRAME_TIMEOUT_SECONDS), maxClients(NODESERVER_DEFAULT_MAX_CLIENTS),
     maxClientsPerAddress(NODESERVER_DEFAULT_MAX_CLIENTS_PER_ADDRESS), maxNodes(NODE_TREE_DEFAULT_MAX_NODES),
     maxPathBytes(NODE_TREE_DEFAULT_MAX_PATH_BYTES), maxClientNodes(HUB_DEFAULT_MAX_CLIENT_NODES),
     maxClientPayloadBytes(HUB_DEFAULT_MAX_CLIENT_PAYLOAD_BYTES), maxClientWatches(HUB_DEFAULT_MAX_CLIENT_WATCHES),
     maxPayloadBytes(HUB_DEFAULT_MAX_PAYLOAD_BYTES), tlsCertFile(nullptr), tlsKeyFile(nullptr),
     tlsClientCAFile(nullptr), tlsHandshakeTimeoutSeconds(NODESERVER_DEFAULT_TLS_HANDSHAKE_TIMEOUT_SECONDS)
{}

// The digits of every number below count, summed.
static uint64 SumOfDigits(uint32 count)
{
   // [low, high) is the band of numbers with the same digit count. The first band starts at 0, not
   // 1, because 0 is written with one digit too.
   uint64 sum = 0, low = 0, high = 10;
   // high grows at most to 10^11 for a 32-bit count, so the 64-bit arithmetic cannot wrap.
   for (uint32 digits = 1; low < count; digits++, low = high, high *= 10)
   {
      // The last band is cut off at count. For count 12 the bands give 10 * 1 for 0 to 9 and 2 * 2
      // for 10 and 11, 14 in all.
      sum += (((high < count) ? high : count) - low) * digits;
   }
   return sum;
}

uint64 GetGeneratedNodeCount(uint32 hosts, uint32 nodesPerHost)
{
   // Each host is a node of its own beside its children: 2 hosts with 3 nodes each make 2 + 6 = 8.
   // Widening before the multiplication matters, as a 32-bit product could wrap; in 64 bits even
   // the largest arguments fit.
   return (uint64) hosts + ((uint64) hosts * nodesPerHost);
}

// The fixed text is 5 + 5 + 1 = 11 bytes a pair; the digits of each host number recur once per
// node, and those of each node number once per host. For 2 hosts and 3 nodes that is 66 + 6 + 6 =
// 78, which is six lines such as "/host0/node0" of 12 bytes and a line end.
uint64 GetGeneratedPathBytes(uint32 hosts, uint32 nodesPerHost)
{
   // "/host" i "/node" j and a line end for every pair
   return ((uint64) hosts * nodesPerHost * 11) + (SumOfDigits(hosts) * nodesPerHost) +
      (SumOfDigits(nodesPerHost) * hosts);
}

const char * GetNodeServerUsage()
{
   // Defaults and limits are typed here as plain numbers, not built from the constants, so a
   // change to a constant such as NODESERVER_DEFAULT_MAX_CLIENTS needs the same change in this
   // text.
   return "Usage: nodeserver [options]\n"
          "Serves a tree of nodes to nodepeek and other clients of the framework.\n"
          "\n"
          "  --nodes FILE           load node paths from FILE, one a line (# starts a comment);\n"
          "                         may be given several times\n"
          "  --generate HOSTS NODES add /host<i>/node<j> for i below HOSTS, j below NODES\n"
          "  --max-nodes N          the most nodes the tree may hold, every prefix of a path\n"
          "                         counted (default 10000000)\n"
          "  --max-path-bytes N     the most bytes of node paths the tree is built from: every\n"
          "                         byte read from nodes files, every generated path and its\n"
          "                         line end (default 1073741824)\n"
          "  --port N               listen on TCP port N (default 2960; 0 lets the system choose)\n"
          "  --bind ADDRESS         listen on this IPv4 or IPv6 address only (default\n"
          "                         127.0.0.1, this host; ::1 or [::1] for this host over\n"
          "                         IPv6; 0.0.0.0 for every IPv4 interface, :: for every\n"
          "                         interface of both families: the tree is then served to\n"
          "                         anyone who can reach the port; broadcast and multicast\n"
          "                         addresses are refused)\n"
          "  --port-file FILE       write the port listened on to FILE once listening\n"
          "  --pid-file FILE        write the server's process id to FILE once serving, and\n"
          "                         hold it: another server given FILE does not start\n"
          "  --daemon               detach from the terminal and run in the background\n"
          "  --output FILE          with --daemon: standard output and error go to FILE\n"
          "                         (without it, to /dev/null)\n"
          "  --console-level LEVEL  console log threshold: none, critical, errors, warnings,\n"
          "                         info (default), debug or trace\n"
          "  --file-level LEVEL     log file threshold (default none), same keywords\n"
          "  --max-clients N        serve at most N clients at once (default 16384, fewer if\n"
          "                         the descriptor limit says so)\n"
          "  --max-clients-per-address N\n"
          "                         at most N of them from one address (default 1024)\n"
          "  --idle-timeout SECONDS drop a client that sends nothing and is owed nothing this\n"
          "                         long (default 300; 0: never)\n"
          "  --frame-timeout SECONDS\n"
          "                         drop a client whose request takes longer than this to\n"
          "                         arrive once begun (default 30; 0: never)\n"
          "  --stall-limit SECONDS  drop a client whose output makes no progress this long\n"
          "                         (default 60)\n"
          "  --max-client-nodes N   the most nodes a client may publish in its home\n"
          "                         (default 1000)\n"
          "  --max-client-payload-bytes N\n"
          "                         the most payload bytes a client may publish (default 1048576)\n"
          "  --max-client-watches N the most patterns a client may watch (default 100)\n"
          "  --max-payload-bytes N  the most payload bytes of all clients together\n"
          "                         (default 268435456)\n"
          "  --tls-cert FILE        speak TLS only, showing clients the certificate chain in\n"
          "                         FILE (PEM, the server's certificate first); needs --tls-key\n"
          "  --tls-key FILE         the private key of --tls-cert (PEM); refused when anyone\n"
          "                         but its owner may read it (chmod 600)\n"
          "  --tls-client-ca FILE   with --tls-cert: serve only clients whose certificate\n"
          "                         chains to a CA in FILE (PEM)\n"
          "  --tls-handshake-timeout SECONDS\n"
          "                         drop a client whose TLS handshake is not done this long\n"
          "                         after it connected (default 10)\n"
          "  --version              print the version and exit\n"
          "  --help                 print this text and exit\n"
          "\n"
          "A request may carry at most 64 KB and 256 fields and values; at most 16 requests\n"
          "wait per client. SIGHUP reloads the nodes files (a file that fails to load leaves\n"
          "the tree as it was). SIGINT and SIGTERM stop the server cleanly (exit status 0),\n"
          "also while it loads its nodes. A bad command line gives exit status 2, a failure\n"
          "to start (the ceilings above included) exit status 1.\n";
}

const char * GetNodeServerVersionLine()
{
   // The pieces are joined at compile time, so NORVEX_VERSION_STRING has to be a macro for a
   // string literal, not a variable.
   return "nodeserver (norvex) " NORVEX_VERSION_STRING "\n";
}

// Decimal digits only, at most maxValue. -1 for anything else (signs, blanks, overflow).
static status_t ParseNumber64(const char * text, uint64 maxValue, uint64 & outValue)
{
   // Without this test an empty text would skip the loop and be read as 0.
   if ((text == nullptr) || (text[0] == '\0')) return B_ERROR;
   uint64 value = 0;
   for (const char * p = text; *p != '\0'; p++)
   {
      if ((*p < '0') || (*p > '9')) return B_ERROR;
      value = (value * 10) + (uint64) (*p - '0');
      // Testing after each digit keeps value at or below maxValue before the next multiplication
      // by ten, so a long text is refused before it can wrap. This holds as long as maxValue is
      // below about a tenth of the uint64 range. With maxValue 65535, "70000" passes as 7000 and
      // fails on its last digit.
      if (value > maxValue) return B_ERROR;
   }
   // Written only once the whole text has passed, so a failure leaves the caller's value as it
   // was. Leading zeros are accepted: "007" gives 7.
   outValue = value;
   return B_NO_ERROR;
}

static status_t ParseNumber(const char * text, uint32 maxValue, uint32 & outValue)
{
   uint64 value = 0;
   if (ParseNumber64(text, maxValue, value) != B_NO_ERROR) return B_ERROR;
   // The cast loses nothing, because maxValue is itself a 32-bit number.
   outValue = (uint32) value;
   return B_NO_ERROR;
}

// Joins up to four pieces and returns B_ERROR, so that a caller can report and leave in one
// statement. No piece may point into outError, which is overwritten by the first one before the
// others are read.
static status_t Fail(
   String & outError, const char * a, const char * b = nullptr, const char * c = nullptr, const char * d = nullptr)
{
   outError = a;
   if (b != nullptr) outError += b;
   if (c != nullptr) outError += c;
   if (d != nullptr) outError += d;
   return B_ERROR;
}

static status_t ParseLevel(const char * option, const char * text, int & outLevel, String & outError)
{
   const int level = ParseLogLevelKeyword(text);
   // A negative result means an unknown keyword and is not stored, so -1 in the options keeps its
   // meaning of a level that was not given.
   if (level < 0)
   {
      return Fail(
         outError, option, ": '", text, "' is not a log level (none, critical, errors, warnings, info, debug, trace)");
   }
   outLevel = level;
   return B_NO_ERROR;
}

// A listening address: a dotted IPv4 address of four decimal parts, each 0 to 255, or an IPv6
// address in its text form, bare or in brackets (NetAddress's reading; no names, no scope).
// An address no client can connect to (broadcast, multicast) is refused as well, with why.
static status_t ParseBindAddress(const char * value, NetAddress & outAddress, String & outError)
{
   // Parsed into a local, so that a refused address leaves outAddress unchanged.
   NetAddress address;
   if (address.SetFromText(value) != B_NO_ERROR)
   {
      return Fail(outError, "--bind: '", value,
         "' is not an IP address (such as 127.0.0.1 or ::1; 0.0.0.0 or :: for every interface)");
   }
   // The system lets a TCP socket bind to these, but no client can ever connect to one.
   const uint32 v4 = address.GetIPv4();
   // v4 is given a meaning only together with IsIPv4(), which is why both tests that use it ask
   // for that first.
   if (address.IsIPv4() && (v4 == 0xFFFFFFFFu))
   {
      return Fail(outError, "--bind: '", value, "' is the broadcast address, which no client can connect to");
   }
   // 224.0.0.0/4 (also in its mapped form); ff00::/8 for IPv6.
   if ((address.IsIPv4() && ((v4 >> 28) == 0xE)) || (address.IsIPv6() && (address.GetBytes()[0] == 0xFF)))
   {
      return Fail(outError, "--bind: '", value, "' is a multicast address, which no client can connect to");
   }
   outAddress = address;
   return B_NO_ERROR;
}

// A number of seconds from minimum on, for the option named option.
static status_t ParseSeconds(
   const char * option, const char * value, uint32 minimum, uint32 & outSeconds, String & outError)
{
   uint32 seconds = 0;
   // minimum separates the options where 0 switches the limit off from those that need a real
   // limit: "0" passes for --idle-timeout, called with 0, and fails for --stall-limit, called with
   // 1. Values above 100000000 are refused for both.
   if ((ParseNumber(value, 100000000, seconds) != B_NO_ERROR) || (seconds < minimum))
   {
      return Fail(outError, option, ": '", value,
         (minimum == 0) ? "' is not a whole number of seconds" : "' is not a number of seconds from 1 on");
   }
   outSeconds = seconds;
   return B_NO_ERROR;
}

static status_t ParseCount(const char * option, const char * value, uint32 & outCount, String & outError)
{
   uint32 count = 0;
   // Unlike ParseSeconds this has no variable minimum: a count of 0 is refused for every option
   // that comes through here.
   if ((ParseNumber(value, 100000000, count) != B_NO_ERROR) || (count == 0))
   {
      return Fail(outError, option, ": '", value, "' is not a whole number from 1 on");
   }
   outCount = count;
   return B_NO_ERROR;
}

// The options that take one value.
static bool TakesOneValue(const char * arg)
{
   // This list and the branches of ParseNodeServerOptions must be kept in step. A name with a
   // branch but no entry here is reported as unknown; a name with an entry but no branch would end
   // in the last else there and be read as --generate.
   static const char * const options[] = {"--port", "--bind", "--port-file", "--pid-file", "--nodes", "--output",
      "--console-level", "--file-level", "--stall-limit", "--idle-timeout", "--frame-timeout", "--max-clients",
      "--max-clients-per-address", "--max-nodes", "--max-path-bytes", "--max-client-nodes",
      "--max-client-payload-bytes", "--max-client-watches", "--max-payload-bytes", "--tls-cert", "--tls-key",
      "--tls-client-ca", "--tls-handshake-timeout"};
   for (const char * o : options)
   {
      // The whole word has to match, so "--port-file" is not taken for "--port", and "--port=0" is
      // not recognised.
      if (strcmp(arg, o) == 0) return true;
   }
   return false;
}

// Options that are not on the line keep what outOptions held before, so the caller should pass a
// freshly constructed one. After a failure the options read before the bad one have already been
// stored.
status_t ParseNodeServerOptions(int argc, char ** argv, NodeServerOptions & outOptions, String & outError)
{
   outError = "";
   for (int i = 1; i < argc; i++)
   {
      const char * arg = argv[i];
      // How many values this option takes, so that a missing one is caught in one place.
      int needs = 0;
      // The order of these branches matters: the tests for a leading '-' and for a stray word come
      // last and catch whatever no earlier branch knew.
      if (TakesOneValue(arg)) needs = 1;
      else if (strcmp(arg, "--generate") == 0) needs = 2;
      else if ((strcmp(arg, "--help") == 0) || (strcmp(arg, "-h") == 0))
      {
         // Returning here also skips the checks after the loop, so "--tls-key FILE --help"
         // succeeds although the key lacks its certificate. A bad option standing before --help is
         // still an error.
         outOptions.help = true;
         return B_NO_ERROR;
      }
      else if (strcmp(arg, "--version") == 0)
      {
         outOptions.version = true;
         return B_NO_ERROR;
      }
      else if (strcmp(arg, "--daemon") == 0)
      {
         outOptions.daemon = true;
         // Goes straight to the next argument, since there is no value to read.
         continue;
      }
      else if (arg[0] == '-') return Fail(outError, "unknown option '", arg, "' (see --help)");
      else return Fail(outError, "unexpected argument '", arg, "' (see --help)");

      // The last value would stand at i + needs, which must be below argc. With argc 3, "--port"
      // at index 2 fails as 2 + 1 >= 3, and "--generate 5" at index 1 fails as 1 + 2 >= 3. What
      // the value looks like is not examined: in "--output --daemon" the second word is taken as
      // the file name.
      if (i + needs >= argc)
      {
         return Fail(outError, arg, (needs == 2) ? " needs two values" : " needs a value");
      }
      const char * value = argv[i + 1];
      // From here on i stands on the option's last value: the same text as value for most options,
      // the second number for --generate. The loop's i++ then moves to the next option.
      i += needs;

      if (strcmp(arg, "--port") == 0)
      {
         uint32 port = 0;
         if (ParseNumber(value, 65535, port) != B_NO_ERROR)
         {
            return Fail(outError, "--port: '", value, "' is not a port number (0 to 65535)");
         }
         // The limit of 65535 above makes this cast lossless. 0 is let through, as it asks the
         // system to choose a port.
         outOptions.port = (uint16) port;
      }
      else if (strcmp(arg, "--bind") == 0)
      {
         if (ParseBindAddress(value, outOptions.bindAddress, outError) != B_NO_ERROR) return B_ERROR;
      }
      else if (strcmp(arg, "--port-file") == 0) outOptions.portFile = value;
      else if (strcmp(arg, "--pid-file") == 0) outOptions.pidFile = value;
      else if (strcmp(arg, "--stall-limit") == 0)
      {
         if (ParseSeconds(arg, value, 1, outOptions.stallLimitSeconds, outError) != B_NO_ERROR) return B_ERROR;
      }
      else if (strcmp(arg, "--idle-timeout") == 0)
      {
         // The minimum of 0 lets the user switch this timeout off.
         if (ParseSeconds(arg, value, 0, outOptions.idleTimeoutSeconds, outError) != B_NO_ERROR) return B_ERROR;
      }
      else if (strcmp(arg, "--tls-handshake-timeout") == 0)
      {
         if (ParseSeconds(arg, value, 1, outOptions.tlsHandshakeTimeoutSeconds, outError) != B_NO_ERROR) return B_ERROR;
      }
      else if (strcmp(arg, "--frame-timeout") == 0)
      {
         if (ParseSeconds(arg, value, 0, outOptions.frameTimeoutSeconds, outError) != B_NO_ERROR) return B_ERROR;
      }
      else if (strcmp(arg, "--max-clients") == 0)
      {
         if (ParseCount(arg, value, outOptions.maxClients, outError) != B_NO_ERROR) return B_ERROR;
      }
      else if (strcmp(arg, "--max-clients-per-address") == 0)
      {
         if (ParseCount(arg, value, outOptions.maxClientsPerAddress, outError) != B_NO_ERROR) return B_ERROR;
      }
      else if (strcmp(arg, "--max-nodes") == 0)
      {
         // The number is parsed straight into the option, and 0, which ParseNumber accepts, is
         // turned down separately.
         if ((ParseNumber(value, NODE_TREE_LIMIT_MAX_NODES, outOptions.maxNodes) != B_NO_ERROR) ||
            (outOptions.maxNodes == 0))
         {
            return Fail(outError, "--max-nodes: '", value, "' is not a number of nodes from 1 to 400000000");
         }
      }
      else if (strcmp(arg, "--max-path-bytes") == 0)
      {
         // Read with the 64-bit parser because maxPathBytes is a uint64; ParseNumber could not
         // write to it.
         if ((ParseNumber64(value, NODE_TREE_LIMIT_MAX_PATH_BYTES, outOptions.maxPathBytes) != B_NO_ERROR) ||
            (outOptions.maxPathBytes == 0))
         {
            return Fail(outError, "--max-path-bytes: '", value, "' is not a number of bytes from 1 to 4294967295");
         }
      }
      else if (strcmp(arg, "--max-client-nodes") == 0)
      {
         if (ParseCount(arg, value, outOptions.maxClientNodes, outError) != B_NO_ERROR) return B_ERROR;
      }
      else if (strcmp(arg, "--max-client-watches") == 0)
      {
         if (ParseCount(arg, value, outOptions.maxClientWatches, outError) != B_NO_ERROR) return B_ERROR;
      }
      else if ((strcmp(arg, "--max-client-payload-bytes") == 0) || (strcmp(arg, "--max-payload-bytes") == 0))
      {
         // The two names first differ at index 6, just after "--max-": 'c' in
         // "--max-client-payload-bytes", 'p' in "--max-payload-bytes". Another option sharing this
         // branch would need a different test.
         uint64 & target = (arg[6] == 'c') ? outOptions.maxClientPayloadBytes : outOptions.maxPayloadBytes;
         // 0 is accepted here, unlike for the counts. The cap of 2^48 - 1 leaves ParseNumber64
         // ample room to multiply by ten without wrapping.
         if (ParseNumber64(value, 0xFFFFFFFFFFFFull, target) != B_NO_ERROR)
            return Fail(outError, arg, ": '", value, "' is not a number of bytes");
      }
      else if (strcmp(arg, "--output") == 0) outOptions.outputFile = value;
      else if (strcmp(arg, "--tls-cert") == 0) outOptions.tlsCertFile = value;
      else if (strcmp(arg, "--tls-key") == 0) outOptions.tlsKeyFile = value;
      else if (strcmp(arg, "--tls-client-ca") == 0) outOptions.tlsClientCAFile = value;
      else if (strcmp(arg, "--nodes") == 0)
      {
         if (outOptions.nodesFiles.AddTail(value) != B_NO_ERROR) return Fail(outError, "out of memory");
      }
      else if (strcmp(arg, "--console-level") == 0)
      {
         if (ParseLevel(arg, value, outOptions.consoleLevel, outError) != B_NO_ERROR) return B_ERROR;
      }
      else if (strcmp(arg, "--file-level") == 0)
      {
         if (ParseLevel(arg, value, outOptions.fileLevel, outError) != B_NO_ERROR) return B_ERROR;
      }
      else
      {  // --generate
         uint32 hosts = 0, nodes = 0;
         // value is HOSTS and argv[i] is NODES, i having been moved to the second value. Zero is
         // refused for both, which lets the check after the loop take generateHosts > 0 to mean
         // that --generate was given.
         if ((ParseNumber(value, 0xFFFFFFFFu, hosts) != B_NO_ERROR) || (hosts == 0) ||
            (ParseNumber(argv[i], 0xFFFFFFFFu, nodes) != B_NO_ERROR) || (nodes == 0))
         {
            return Fail(outError, "--generate: HOSTS and NODES must be whole numbers from 1 on");
         }
         // Stored as a pair after both have passed; a second --generate replaces the first instead
         // of adding to it.
         outOptions.generateHosts = hosts;
         outOptions.generateNodes = nodes;
      }
   }
   // This and the following rules run after the loop so that the order of options does not matter:
   // "--output FILE --daemon" is as good as the reverse.
   if ((outOptions.outputFile != nullptr) && (!outOptions.daemon)) return Fail(outError, "--output needs --daemon");
   if ((outOptions.tlsCertFile == nullptr) && (outOptions.tlsKeyFile != nullptr))
   {
      return Fail(outError, "--tls-key needs --tls-cert");
   }
   // Together with the test before it, this leaves the certificate and the key either both set or
   // both null.
   if ((outOptions.tlsCertFile != nullptr) && (outOptions.tlsKeyFile == nullptr))
   {
      return Fail(outError, "--tls-cert needs --tls-key");
   }
   // Testing the certificate alone is enough, because the key is known by now to go with it.
   if ((outOptions.tlsClientCAFile != nullptr) && (outOptions.tlsCertFile == nullptr))
   {
      return Fail(outError, "--tls-client-ca needs --tls-cert and --tls-key");
   }

   // Checked once the ceilings are known, wherever they stand on the line.
   if (outOptions.generateHosts > 0)
   {
      // Counts the generated nodes alone, without those from nodes files. Under a ceiling of
      // 10000000, 1000 hosts of 9999 nodes make exactly 10000000 and pass; 10000 nodes each make
      // 10001000 and fail.
      const uint64 nodes = GetGeneratedNodeCount(outOptions.generateHosts, outOptions.generateNodes);
      const uint64 bytes = GetGeneratedPathBytes(outOptions.generateHosts, outOptions.generateNodes);
      char text[200];
      // The nodes must be tested before the bytes. For huge arguments the byte count can wrap
      // around to a small number, but once the node count is within the 32-bit maxNodes, the
      // number of pairs is too, and the byte count is exact.
      if (nodes > outOptions.maxNodes)
      {
         // The casts make the arguments match %llu and %lu whatever types uint64 and uint32 are on
         // the platform.
         snprintf(text, sizeof(text),
            "--generate: %llu nodes (hosts included) would pass the ceiling of %lu nodes (see --max-nodes)",
            (unsigned long long) nodes, (unsigned long) outOptions.maxNodes);
         return Fail(outError, text);
      }
      if (bytes > outOptions.maxPathBytes)
      {
         snprintf(text, sizeof(text),
            "--generate: %llu path bytes would pass the ceiling of %llu path bytes (see --max-path-bytes)",
            (unsigned long long) bytes, (unsigned long long) outOptions.maxPathBytes);
         return Fail(outError, text);
      }
   }
   return B_NO_ERROR;
}

status_t CreateNodeServerTLSContext(const NodeServerOptions & options, TLSContextRef & outContext, String & outError)
{
   // Emptied first, so that no return but the last leaves a context in outContext.
   outContext.Reset();
   // Success with an empty context is how the caller learns that TLS was not asked for. Past this
   // line tlsKeyFile is set as well, by the pairing rule of the parser.
   if (options.tlsCertFile == nullptr) return B_NO_ERROR;
   String cause;
   // The key file is checked on its own before any context is made, so a refusal here names
   // --tls-key directly.
   if (CheckPrivateKeyFile(options.tlsKeyFile, cause) != B_NO_ERROR) return Fail(outError, "--tls-key: ", cause());
   TLSContextRef context =
      TLSContext::CreateServer(options.tlsCertFile, options.tlsKeyFile, options.tlsClientCAFile, cause);
   if (!context)
   {
      // The context names the file by its role; the option is what the user typed.
      const char * option = "--tls-cert: ";
      // The match is on the opening words of the cause, so it depends on how TLSContext phrases
      // its errors. If that wording changes, the message still carries the cause but names
      // --tls-cert.
      if (cause.StartsWith("key file")) option = "--tls-key: ";
      else if (cause.StartsWith("CA file")) option = "--tls-client-ca: ";
      return Fail(outError, option, cause());
   }
   outContext = context;
   return B_NO_ERROR;
}

}  // namespace norvex
