// nodeserver: serves a tree of nodes to nodepeek and other clients of the framework.
//
// Start-up order: read the command line; check that no live server holds the pid file; load
// the tree; listen; write the port file; detach (--daemon); take the pid file; log the
// listening line; serve until SIGINT or SIGTERM. SIGHUP reloads the nodes files between two
// runs of the loop (sessions stay open): the files are read into a fresh tree, and only when
// that succeeds are the differences applied to the served tree, as one change the watchers
// hear of. Everything that can fail is done before detaching, so that failures show on the
// terminal with their exit status, and when `nodeserver --daemon --port-file F --pid-file P`
// returns, F names the port and P the daemon's process id. A stop signal while the tree loads
// ends the load within a fraction of a second and the process with status 0, before anything
// listens or any port file exists. A stop is never lost: a SIGHUP that comes with it or after
// it (before the server has stopped) changes nothing.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "norvex/log/SysLog.h"
#include "norvex/net/DaemonHelpers.h"
#include "norvex/server/StopSignals.h"
#include "norvex/system/SetupSystem.h"
#include "programs/nodeserver/Hub.h"
#include "programs/nodeserver/NodeServer.h"
#include "programs/nodeserver/NodeTree.h"
#include "programs/nodeserver/ServerFiles.h"
#include "programs/nodeserver/ServerOptions.h"

using namespace norvex;

// The tree's loaders ask this while they work. SIGHUP asks for a reload, not a stop, and a
// stop once caught stays caught (the server never serves on after one), whatever follows it.
static bool StopSignalCaught(void *)
{
   return GetCaughtStopSignal() != 0;
}

// Loads the nodes files and the generated nodes of options into tree. -1 as the loaders say.
static status_t LoadTree(NodeTree & tree, const NodeServerOptions & options)
{
   tree.SetCeilings(options.maxNodes, options.maxPathBytes);
   tree.SetStopCheck(StopSignalCaught, nullptr);
   status_t loaded = B_NO_ERROR;
   for (uint32 i = 0; (loaded == B_NO_ERROR) && (i < options.nodesFiles.GetNumItems()); i++)
   {
      loaded = tree.LoadNodesFile(options.nodesFiles[i]);
   }
   if ((loaded == B_NO_ERROR) && (options.generateHosts > 0))
   {
      loaded = tree.GenerateNodes(options.generateHosts, options.generateNodes);
   }
   return loaded;
}

// Reloads the nodes files into hub's tree after SIGHUP. False when a stop signal came meanwhile.
static bool Reload(Hub & hub, const NodeServerOptions & options)
{
   LogTime(LOG_INFO, "Caught SIGHUP; reloading the nodes files\n");
   NodeTree fresh;
   if (LoadTree(fresh, options) != B_NO_ERROR)
   {
      if (fresh.WasLoadStopped()) return false;
      LogTime(LOG_ERROR, "Reload failed; the tree stays as it was\n");
      hub.CountReloadFailure();
      return true;
   }
   if (hub.ApplyReload(fresh) != B_NO_ERROR) hub.CountReloadFailure();
   return true;
}

// The daemon tells the command that started it, through a pipe, that it is ready (its pid file
// written): one byte, or the end of the pipe without one if it failed first.
static const char DAEMON_READY = 'r';

// Detaches; returns 0 in the daemon, with readyPipe the end to report readiness on. The
// calling process waits for that report and exits with 0 (ready) or 1 (the daemon failed).
// Without an output file, standard output and error go to /dev/null, so that a caller
// collecting them ($(...), a pipe) is not kept waiting by the daemon.
static status_t Detach(const char * outputFile, int & outReadyPipe)
{
   int fds[2];
   if (pipe(fds) != 0)
   {
      LogTime(LOG_ERROR, "Could not become a daemon process: no pipe\n");
      return B_ERROR;
   }
   (void) fcntl(fds[0], F_SETFD, FD_CLOEXEC);
   (void) fcntl(fds[1], F_SETFD, FD_CLOEXEC);
   // Detaching clears the file-creation mask; the server's own files (the log file) should
   // get the permissions the user's mask gives them, so the mask is put back afterwards.
   const mode_t mask = umask(0);
   umask(mask);
   bool isParent = false;
   if (SpawnDaemonProcess(isParent, nullptr, (outputFile != nullptr) ? outputFile : "/dev/null", true) != B_NO_ERROR)
   {
      LogTime(LOG_ERROR, "Could not become a daemon process\n");
      return B_ERROR;
   }
   if (isParent)
   {
      close(fds[1]);
      char byte = 0;
      ssize_t n;
      while (((n = read(fds[0], &byte, 1)) < 0) && (errno == EINTR))
      {}
      exit(((n == 1) && (byte == DAEMON_READY)) ? NODESERVER_EXIT_OK : NODESERVER_EXIT_FAILURE);
   }
   close(fds[0]);
   umask(mask);
   outReadyPipe = fds[1];
   return B_NO_ERROR;
}

int main(int argc, char ** argv)
{
   CompleteSetupSystem css;
   // Log lines go out whole as they happen, also when standard output is a file or a pipe.
   setvbuf(stdout, nullptr, _IOLBF, 0);

   NodeServerOptions options;
   String error;
   if (ParseNodeServerOptions(argc, argv, options, error) != B_NO_ERROR)
   {
      fprintf(stderr, "nodeserver: %s\n", error.Cstr());
      return NODESERVER_EXIT_USAGE;
   }
   if (options.help)
   {
      fputs(GetNodeServerUsage(), stdout);
      return NODESERVER_EXIT_OK;
   }
   if (options.version)
   {
      fputs(GetNodeServerVersionLine(), stdout);
      return NODESERVER_EXIT_OK;
   }
   // The TLS files are read and checked before anything else starts.
   TLSContextRef tlsContext;
   if (CreateNodeServerTLSContext(options, tlsContext, error) != B_NO_ERROR)
   {
      fprintf(stderr, "nodeserver: %s\n", error.Cstr());
      return NODESERVER_EXIT_FAILURE;
   }
   if (options.consoleLevel >= 0) (void) SetConsoleLogLevel(options.consoleLevel);
   if (options.fileLevel >= 0) (void) SetFileLogLevel(options.fileLevel);

   // Room for as many clients as asked for, as far as the hard limit allows; the server
   // serves fewer if it must, and says so.
   (void) RaiseDescriptorLimit(options.maxClients + SERVER_RESERVED_DESCRIPTORS);

   // From here on a stop signal is a request the loop sees, also while the tree loads.
   if (InstallStopSignalHandlers() != B_NO_ERROR) return NODESERVER_EXIT_FAILURE;

   // A pid file another server holds ends the start here, on the terminal, before the tree
   // is loaded or the other server's port file is touched.
   if ((options.pidFile != nullptr) && (PidFile::CheckAvailable(options.pidFile) != B_NO_ERROR))
   {
      return NODESERVER_EXIT_FAILURE;
   }

   NodeTree tree;
   const status_t loaded = LoadTree(tree, options);
   if ((loaded != B_NO_ERROR) && (!tree.WasLoadStopped())) return NODESERVER_EXIT_FAILURE;
   // Also a stop that came after the loaders last looked: nothing listens yet.
   if ((loaded != B_NO_ERROR) || (GetCaughtStopSignal() != 0))
   {
      LogTime(LOG_INFO, "Caught %s while loading the tree; stopping\n", GetStopSignalName(GetCaughtStopSignal()));
      LogTime(LOG_INFO, "nodeserver stopped\n");
      return NODESERVER_EXIT_OK;
   }
   if (tree.GetNumNodes() == 0) LogTime(LOG_WARNING, "No nodes to serve (see --nodes and --generate)\n");

   Hub hub(tree);
   HubQuotas quotas;
   quotas.maxClientNodes = options.maxClientNodes;
   quotas.maxClientPayloadBytes = options.maxClientPayloadBytes;
   quotas.maxClientWatches = options.maxClientWatches;
   quotas.maxPayloadBytes = options.maxPayloadBytes;
   hub.SetQuotas(quotas);
   NodeServer server(hub);
   server.SetOutputStallLimit((uint64) options.stallLimitSeconds * 1000000);
   server.SetIdleTimeout(
      (options.idleTimeoutSeconds > 0) ? (uint64) options.idleTimeoutSeconds * 1000000 : NORVEX_TIME_NEVER);
   server.SetFrameTimeout(
      (options.frameTimeoutSeconds > 0) ? (uint64) options.frameTimeoutSeconds * 1000000 : NORVEX_TIME_NEVER);
   server.SetMaxSessions(options.maxClients);
   server.SetMaxSessionsPerAddress(options.maxClientsPerAddress);
   // With the TLS options every client speaks TLS; never is one served in the clear.
   if (tlsContext && (server.SetTLSContext(tlsContext) != B_NO_ERROR)) return NODESERVER_EXIT_FAILURE;
   server.SetTLSHandshakeTimeout((uint64) options.tlsHandshakeTimeoutSeconds * 1000000);
   if (server.Listen(options.port, options.bindAddress) != B_NO_ERROR) return NODESERVER_EXIT_FAILURE;
   if ((options.portFile != nullptr) && (WritePortFile(options.portFile, server.GetPort()) != B_NO_ERROR))
   {
      return NODESERVER_EXIT_FAILURE;
   }

   int readyPipe = -1;
   if (options.daemon)
   {
      if (Detach(options.outputFile, readyPipe) != B_NO_ERROR) return NODESERVER_EXIT_FAILURE;
      // Detaching ignores hang-ups; here SIGHUP is a reload request.
      if (InstallStopSignalHandlers() != B_NO_ERROR) return NODESERVER_EXIT_FAILURE;
   }
   PidFile pidFile;  // held while serving
   if ((options.pidFile != nullptr) && (pidFile.Take(options.pidFile, (uint64) getpid()) != B_NO_ERROR))
   {
      if (options.portFile != nullptr) (void) unlink(options.portFile);
      return NODESERVER_EXIT_FAILURE;
   }
   if (readyPipe >= 0)
   {
      const char ready = DAEMON_READY;
      if (write(readyPipe, &ready, 1) != 1)
      {}  // the starter has gone: nothing to tell
      close(readyPipe);
   }

   LogTime(LOG_INFO, "nodeserver listening on port %u (pid %li), %lu nodes\n", (unsigned) server.GetPort(),
      (long) getpid(), (unsigned long) tree.GetNumNodes());
   if (tlsContext)
   {
      LogTime(LOG_INFO, "Clients speak TLS%s\n",
         tlsContext()->RequiresClientCertificates() ? ", each with a certificate from the client CA" : "");
   }

   // The server counts signals from its construction on, and the loop looks for a stop caught
   // before each run, so a stop that comes at any moment is seen (also one that came while
   // reloading, or after the loaders last looked).
   status_t ret = B_NO_ERROR;
   while (GetCaughtStopSignal() == 0)
   {
      ret = server.Run();
      if ((ret != B_NO_ERROR) || (server.GetStopSignal() != SIGHUP)) break;
      if (!Reload(hub, options)) break;
   }
   const int stopSignal = (GetCaughtStopSignal() != 0) ? GetCaughtStopSignal() : server.GetStopSignal();
   if (ret == B_NO_ERROR)
   {
      LogTime(LOG_INFO, "Caught %s; stopping with %lu clients connected\n", GetStopSignalName(stopSignal),
         (unsigned long) server.GetNumSessions());
   }
   server.EndAllSessions(SESSION_END_SERVER_STOPPED);
   if (options.portFile != nullptr) (void) unlink(options.portFile);
   pidFile.RemoveIfOurs();
   LogTime(LOG_INFO, "nodeserver stopped\n");
   return (ret == B_NO_ERROR) ? NODESERVER_EXIT_OK : NODESERVER_EXIT_FAILURE;
}
