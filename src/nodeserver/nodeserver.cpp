// nodeserver: serves a tree of nodes to nodepeek and other clients of the framework.
//
// Start-up order: read the command line; load the tree; listen; write the port file; detach
// (--daemon); log the listening line; serve until SIGINT or SIGTERM. Everything that can fail
// is done before detaching, so that failures show on the terminal with their exit status, and
// when `nodeserver --daemon --port-file F` returns, F already names the port.
#include <stdio.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include "norvex/client/SetupSystem.h"
#include "norvex/log/SysLog.h"
#include "norvex/net/DaemonHelpers.h"
#include "norvex/nodeserver/NodeServer.h"
#include "norvex/nodeserver/NodeTree.h"
#include "norvex/nodeserver/ServerOptions.h"
#include "norvex/server/StopSignals.h"

using namespace norvex;

int main(int argc, char ** argv)
{
   CompleteSetupSystem css;
   // Log lines go out whole as they happen, also when standard output is a file or a pipe.
   setvbuf(stdout, NULL, _IOLBF, 0);

   NodeServerOptions options;
   String error;
   if (ParseNodeServerOptions(argc, argv, options, error) != B_NO_ERROR) {
      fprintf(stderr, "nodeserver: %s\n", error.Cstr());
      return NODESERVER_EXIT_USAGE;
   }
   if (options.help) {
      fputs(GetNodeServerUsage(), stdout);
      return NODESERVER_EXIT_OK;
   }
   if (options.consoleLevel >= 0) (void) SetConsoleLogLevel(options.consoleLevel);
   if (options.fileLevel >= 0) (void) SetFileLogLevel(options.fileLevel);

   // Room for as many clients as select can watch, where the hard limit allows it.
   struct rlimit files;
   if ((getrlimit(RLIMIT_NOFILE, &files) == 0) && (files.rlim_cur < (rlim_t) FD_SETSIZE)) {
      files.rlim_cur = (files.rlim_max < (rlim_t) FD_SETSIZE) ? files.rlim_max : (rlim_t) FD_SETSIZE;
      (void) setrlimit(RLIMIT_NOFILE, &files);
   }

   // From here on a stop signal is a request the loop sees, also while the tree loads.
   if (InstallStopSignalHandlers() != B_NO_ERROR) return NODESERVER_EXIT_FAILURE;

   NodeTree tree;
   for (uint32 i = 0; i < options.nodesFiles.GetNumItems(); i++) {
      if (tree.LoadNodesFile(options.nodesFiles[i]) != B_NO_ERROR) return NODESERVER_EXIT_FAILURE;
   }
   if ((options.generateHosts > 0) && (tree.GenerateNodes(options.generateHosts, options.generateNodes) != B_NO_ERROR)) {
      return NODESERVER_EXIT_FAILURE;
   }
   if (tree.GetNumNodes() == 0) LogTime(LOG_WARNING, "No nodes to serve (see --nodes and --generate)\n");

   NodeServer server(tree);
   if (options.stallLimitSeconds > 0) server.SetOutputStallLimit((uint64) options.stallLimitSeconds * 1000000);
   if (server.Listen(options.port) != B_NO_ERROR) return NODESERVER_EXIT_FAILURE;
   if ((options.portFile != NULL) && (WritePortFile(options.portFile, server.GetPort()) != B_NO_ERROR)) {
      return NODESERVER_EXIT_FAILURE;
   }

   if (options.daemon) {
      // Detaching clears the file-creation mask; the server's own files (the log file) should
      // get the permissions the user's mask gives them, so the mask is put back afterwards.
      const mode_t mask = umask(0);
      umask(mask);
      if (BecomeDaemonProcess(NULL, options.outputFile, true) != B_NO_ERROR) {
         LogTime(LOG_ERROR, "Could not become a daemon process\n");
         return NODESERVER_EXIT_FAILURE;
      }
      umask(mask);
   }

   LogTime(LOG_INFO, "nodeserver listening on port %u (pid %li), %lu nodes\n", (unsigned) server.GetPort(),
           (long) getpid(), (unsigned long) tree.GetNumNodes());

   const status_t ret = server.Run();
   if (options.portFile != NULL) (void) unlink(options.portFile);
   LogTime(LOG_INFO, "nodeserver stopped\n");
   return (ret == B_NO_ERROR) ? NODESERVER_EXIT_OK : NODESERVER_EXIT_FAILURE;
}
