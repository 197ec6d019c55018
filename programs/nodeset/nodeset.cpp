// nodeset: publishes nodes under its home on a node hub while it runs.
#include <stdio.h>
#include <stdlib.h>

#include "norvex/support/Version.h"
#include "norvex/system/SetupSystem.h"
#include "programs/nodepeek/NodePeek.h"
#include "programs/nodeset/NodeSet.h"

using namespace norvex;

// The usage text or the version is all that is asked for; it too must reach its reader.
static int PrintAndEnd(const char * text)
{
   fputs(text, stdout);
   if (FlushStandardOutput() == B_NO_ERROR) return NODESET_EXIT_DONE;
   ReportStandardOutputFailure("nodeset");
   return NODESET_EXIT_OUTPUT_FAILED;
}

int main(int argc, char ** argv)
{
   CompleteSetupSystem css;
   const NodeSetCommandLine commandLine = ParseNodeSetCommandLine(argc, argv);
   switch (commandLine.command)
   {
      case NODESET_HELP: return PrintAndEnd(GetNodeSetUsage());
      case NODESET_VERSION: return PrintAndEnd("nodeset (norvex) " NORVEX_VERSION_STRING "\n");
      case NODESET_BAD_COMMAND_LINE: fputs(commandLine.problem, stderr); return NODESET_EXIT_USAGE;
      case NODESET_RUN: break;
   }

   // Without a connection the process ends at once, printing nothing of its own.
   const int status = RunNodeSet(commandLine);
   if (status == NODESET_EXIT_NO_CONNECTION) exit(status);
   return status;
}
