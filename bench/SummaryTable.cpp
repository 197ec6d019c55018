#include "SummaryTable.h"

#include <fstream>
#include <sstream>
#include <stdio.h>

namespace benchsupport {

namespace {

// SIZE: a count of bytes that the listing script measured (the figure's seconds hold it),
// compared as time is: below 1 means norvex needs less.
enum Measure { TIME, THROUGHPUT, SIZE };

// One case of the table: norvex's benchmark and the peers it is measured against. A target
// bounds norvex's ratio to one peer: for time, norvex / peer must stay at or below the bound;
// for throughput, norvex / peer must reach at least the bound.
struct Peer {
   const char * name;  // benchmark name
   const char * label;  // shown in the table
   double bound;  // 0 when there is no target against this peer
};

struct Case {
   const char * label;
   Measure measure;
   const char * norvex;
   std::vector<Peer> peers;
};

const std::vector<Case> & Cases()
{
   static const std::vector<Case> cases = {
      {"W1 encode", TIME, "W1/encode/norvex",
         {{"W1/encode/msgpack", "msgpack-c", 0}, {"W1/encode/protobuf", "protobuf", 2.0}}},
      {"W1 decode", TIME, "W1/decode/norvex",
         {{"W1/decode/msgpack", "msgpack-c", 2.2}, {"W1/decode/protobuf", "protobuf", 2.0}}},
      {"W1 decode+visit", TIME, "W1/decode+visit/norvex",
         {{"W1/decode+visit/msgpack", "msgpack-c", 0}, {"W1/decode+visit/protobuf", "protobuf", 0}}},
      {"W2 encode", TIME, "W2/encode/norvex",
         {{"W2/encode/msgpack", "msgpack-c", 0}, {"W2/encode/protobuf", "protobuf", 0}}},
      {"W2 decode", TIME, "W2/decode/norvex",
         {{"W2/decode/msgpack", "msgpack-c", 0}, {"W2/decode/protobuf", "protobuf", 0}}},
      {"W2 decode+walk", TIME, "W2/decode+walk/norvex",
         {{"W2/decode+walk/msgpack", "msgpack-c", 0}, {"W2/decode+walk/protobuf", "protobuf", 1.2}}},
      // Names that collide in the ELF hash: decoding them costs what ordinary names cost and
      // grows with their number (each row ten times the one before), where a table keyed by
      // the ELF hash grows quadratically.
      {"Flood 1k names", TIME, "Flood/decode/1000",
         {{"Flood/ordinary/1000", "ordinary names", 0}, {"Flood/keyed-table/1000", "keyed table", 0},
            {"Flood/elf-table/1000", "ELF table", 0}}},
      {"Flood 10k names", TIME, "Flood/decode/10000",
         {{"Flood/ordinary/10000", "ordinary names", 0}, {"Flood/decode/1000", "decode, 1k", 0},
            {"Flood/keyed-table/10000", "keyed table", 0}, {"Flood/elf-table/10000", "ELF table", 0}}},
      {"Flood 100k names", TIME, "Flood/decode/100000",
         {{"Flood/ordinary/100000", "ordinary names", 0}, {"Flood/decode/10000", "decode, 10k", 0}}},
      {"Frame I/O 1 KB", THROUGHPUT, "FrameIO/1KB/gateway", {{"FrameIO/1KB/raw", "raw socket", 0}}},
      {"Frame I/O 64 KB", THROUGHPUT, "FrameIO/64KB/gateway", {{"FrameIO/64KB/raw", "raw socket", 0.5}}},
      // Both ends in one thread: every byte encrypted and decrypted on one core.
      {"Frame I/O 1 KB TLS", THROUGHPUT, "FrameIO/1KB/tls", {{"FrameIO/1KB/gateway", "plaintext", 0}}},
      {"Frame I/O 64 KB TLS", THROUGHPUT, "FrameIO/64KB/tls", {{"FrameIO/64KB/gateway", "plaintext", 0}}},
      {"Listing 1M nodes", TIME, "listing/norvex",
         {{"listing/redis-keys", "redis-cli KEYS '*'", 0.45}, {"listing/redis-scan", "redis-cli --scan", 0},
            {"listing/redis-lean", "lean RESP client", 1.0}}},
      // The same listing over TLS (nodepeek --ca; redis-server --tls-port, redis-cli --tls).
      {"Listing 1M nodes TLS", TIME, "listing/norvex-tls",
         {{"listing/norvex", "plaintext", 1.5}, {"listing/redis-tls-keys", "redis-cli --tls KEYS", 0}}},
      {"Start-up 1M nodes", TIME, "startup/norvex", {{"startup/redis", "redis --pipe", 0}}},
      {"Memory per node", SIZE, "memory/norvex", {{"memory/redis", "redis-server", 0.5}}},
   };
   return cases;
}

// The cases other files add (AddSummaryTimeCase), in the order they were added.
std::vector<Case> & AddedCases()
{
   static std::vector<Case> cases;
   return cases;
}

std::string FormatTime(double seconds)
{
   char text[32];
   if (seconds < 1e-6) snprintf(text, sizeof(text), "%.1f ns", seconds * 1e9);
   else if (seconds < 1e-3) snprintf(text, sizeof(text), "%.2f us", seconds * 1e6);
   else if (seconds < 1.0) snprintf(text, sizeof(text), "%.2f ms", seconds * 1e3);
   else snprintf(text, sizeof(text), "%.3f s", seconds);
   return text;
}

std::string FormatMedian(const Figure & f, Measure measure)
{
   if (measure == TIME) return FormatTime(f.seconds);
   char text[48];
   if (measure == SIZE)
   {
      snprintf(text, sizeof(text), "%.1f B", f.seconds);
      return text;
   }
   snprintf(text, sizeof(text), "%.0f MB/s", f.bytes / f.seconds / 1e6);
   return text;
}

std::string FormatAllocations(const Figure & f)
{
   if (f.allocations < 0) return "-";
   char text[32];
   snprintf(text, sizeof(text), "%.1f", f.allocations);
   return text;
}

}  // namespace

bool AddSummaryTimeCase(const char * label, const char * norvex, const std::vector<SummaryPeer> & peers)
{
   Case c{label, TIME, norvex, {}};
   for (const SummaryPeer & p : peers) c.peers.push_back(Peer{p.name, p.label, p.bound});
   AddedCases().push_back(c);
   return true;
}

bool SummaryReporter::ReportContext(const Context &)
{
   return true;
}

void SummaryReporter::ReportRuns(const std::vector<Run> & runs)
{
   for (const Run & run : runs)
   {
      // The median of the repetitions, or the one run when there are no repetitions.
      const bool median = (run.run_type == Run::RT_Aggregate) && (run.aggregate_name == "median");
      const bool single = (run.run_type == Run::RT_Iteration) && (run.repetitions <= 1);
      if ((median == false) && (single == false)) continue;
      if (run.error_occurred)
      {
         fprintf(stderr, "  %s: failed: %s\n", run.run_name.function_name.c_str(), run.error_message.c_str());
         continue;
      }

      Figure f;
      f.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      const auto allocations = run.counters.find("allocs/op");
      if (allocations != run.counters.end()) f.allocations = allocations->second.value;
      const auto bytes = run.counters.find("bytes/op");
      if (bytes != run.counters.end()) f.bytes = bytes->second.value;
      _figures[run.run_name.function_name] = f;
      fprintf(stderr, "  %-28s %12s   %s allocs/op\n", run.run_name.function_name.c_str(),
         FormatTime(f.seconds).c_str(), FormatAllocations(f).c_str());
   }
}

bool SummaryReporter::AddFiguresFromFile(const std::string & path)
{
   std::ifstream in(path.c_str());
   if (!in) return false;
   std::string line;
   while (std::getline(in, line))
   {
      std::istringstream words(line);
      std::string name;
      Figure f;
      if ((words >> name >> f.seconds) && (f.seconds > 0)) _figures[name] = f;
   }
   return true;
}

void SummaryReporter::PrintTable() const
{
   const char * rule = "------------------------------------------------------------------------------------------";
   printf("\n%-18s %-16s %12s %10s %8s  %s\n", "case", "implementation", "median", "allocs/op", "ratio", "target");
   printf("%s\n", rule);
   std::vector<Case> all = Cases();
   all.insert(all.end(), AddedCases().begin(), AddedCases().end());
   for (const Case & c : all)
   {
      const auto norvex = _figures.find(c.norvex);
      if (norvex == _figures.end())
      {
         printf("%-18s %-16s %12s\n", c.label, "norvex", "(not run)");
         continue;
      }
      printf("%-18s %-16s %12s %10s\n", c.label, "norvex", FormatMedian(norvex->second, c.measure).c_str(),
         FormatAllocations(norvex->second).c_str());
      for (const Peer & p : c.peers)
      {
         const auto peer = _figures.find(p.name);
         if (peer == _figures.end())
         {
            printf("%-18s %-16s %12s\n", "", p.label, "(not run)");
            continue;
         }
         // Time: norvex / peer (below 1 means norvex is faster). Throughput: norvex / peer
         // (above 1 means norvex moves more).
         const bool lessIsBetter = (c.measure != THROUGHPUT);
         const double ratio = lessIsBetter ? (norvex->second.seconds / peer->second.seconds)
                                           : (peer->second.seconds / norvex->second.seconds);
         char target[48] = "";
         if (p.bound > 0)
         {
            const bool met = lessIsBetter ? (ratio <= p.bound) : (ratio >= p.bound);
            snprintf(
               target, sizeof(target), "%s %.2f  %s", lessIsBetter ? "<=" : ">=", p.bound, met ? "met" : "MISSED");
         }
         printf("%-18s %-16s %12s %10s %8.2f  %s\n", "", p.label, FormatMedian(peer->second, c.measure).c_str(),
            FormatAllocations(peer->second).c_str(), ratio, target);
      }
   }
   printf("%s\n", rule);
   printf("ratio: norvex's median over the peer's (time: below 1 is faster; MB/s: above 1 is faster;\n"
          "bytes: below 1 is smaller)\n");
}

}  // namespace benchsupport
