// nodepeek: lists the nodes a message server holds.
#include <stdio.h>
#include <stdlib.h>

#include "norvex/support/Version.h"
#include "norvex/system/SetupSystem.h"
#include "programs/nodepeek/NodePeek.h"

using namespace norvex;

// The usage text or the version is all that is asked for; it too must reach its reader.
static int PrintAndEnd(const char * text)
{
   fputs(text, stdout);
   if (FlushStandardOutput() == B_NO_ERROR) return NODEPEEK_EXIT_COMPLETE;
   ReportStandardOutputFailure();
   return NODEPEEK_EXIT_OUTPUT_FAILED;
}

int main(int argc, char ** argv)
{
   CompleteSetupSystem css;
   const NodePeekCommandLine commandLine = ParseNodePeekCommandLine(argc, argv);
   switch (commandLine.command)
   {
      case NODEPEEK_HELP: return PrintAndEnd(GetNodePeekUsage());
      case NODEPEEK_VERSION: return PrintAndEnd("nodepeek (norvex) " NORVEX_VERSION_STRING "\n");
      case NODEPEEK_BAD_COMMAND_LINE: fputs(commandLine.problem, stderr); return NODEPEEK_EXIT_USAGE;
      case NODEPEEK_RUN: break;
   }

   // Without a connection the process ends at once, printing nothing of its own.
   const int status = RunNodePeek(commandLine);
   if (status == NODEPEEK_EXIT_NO_CONNECTION) exit(status);
   return status;
}
