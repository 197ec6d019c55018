// The benchmark program's entry: runs every registered benchmark (the usual --benchmark_*
// flags apply), collecting each median, then prints the summary table. With
// --listing-results=FILE the end-to-end listing figures written by listing.sh join the table.
#include "SummaryTable.h"

#include "norvex/system/SetupSystem.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

int main(int argc, char ** argv)
{
   norvex::CompleteSetupSystem setup;

   std::string listingResults;
   std::vector<char *> args;
   const char * listingFlag = "--listing-results=";
   for (int i = 0; i < argc; i++)
   {
      if (strncmp(argv[i], listingFlag, strlen(listingFlag)) == 0) listingResults = argv[i] + strlen(listingFlag);
      else args.push_back(argv[i]);
   }
   int count = static_cast<int>(args.size());
   args.push_back(nullptr);
   benchmark::Initialize(&count, args.data());
   if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

   benchsupport::SummaryReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();

   if ((listingResults.empty() == false) && (reporter.AddFiguresFromFile(listingResults) == false))
      fprintf(stderr, "cannot read %s: the listing rows stay empty\n", listingResults.c_str());
   reporter.PrintTable();
   return 0;
}
