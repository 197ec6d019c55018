// SummaryTable: collects the median of every benchmark as it finishes and prints the one table
// that `make bench` ends with: each case, each implementation's median, its allocations per
// operation, norvex's ratio to each peer, and the targets.
//
// Benchmarks are keyed by their registered name, "<case>/<implementation>"; figures measured
// outside the benchmark binary (the end-to-end listing script) are added by name as well.
// Threads: used from the benchmark runner's thread only.
#ifndef NORVEX_BENCH_SUMMARYTABLE_H
#define NORVEX_BENCH_SUMMARYTABLE_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace benchsupport {

struct Figure {
   double seconds = 0.0;  // median time of one operation (a byte count for size cases)
   double allocations = -1;  // heap allocations per operation; negative when not measured
   double bytes = 0.0;  // bytes moved per operation, for throughput cases
};

// A time case that a benchmark file adds to the table, behind the built-in ones: norvex's
// benchmark and the peers it is measured against, each with the bound norvex / peer must stay
// at or below (0: no target). Called at static initialisation; returns true, for that use.
struct SummaryPeer {
   const char * name;  // benchmark name
   const char * label;  // shown in the table
   double bound;
};
bool AddSummaryTimeCase(const char * label, const char * norvex, const std::vector<SummaryPeer> & peers);

class SummaryReporter : public benchmark::BenchmarkReporter {
public:
   bool ReportContext(const Context & context) override;
   void ReportRuns(const std::vector<Run> & runs) override;

   // Adds figures read from a file of "<name> <seconds>" lines; false if it cannot be read.
   bool AddFiguresFromFile(const std::string & path);

   // Prints the table to standard output.
   void PrintTable() const;

private:
   std::map<std::string, Figure> _figures;
};

}  // namespace benchsupport

#endif
