// The server load benchmark: how a bystander fares while nodeserver is attacked, what a
// session costs, and how many queries nodeserver serves with 10,000 clients connected.
//
//    server_load_bench [--seconds N] [--baseline OTHER_NODESERVER] [--no-attacks]
//                      [--attack TEXT] [--repeat N]
//
// Each attack runs against a fresh `nodeserver --generate 1000 100` (100,000 nodes) for N
// seconds (default 10) from 127.0.0.2, while a bystander on 127.0.0.1 asks "/host7/node1*"
// (11 nodes) every tenth of a second over a MessageClient and times each answer, from the
// query sent to the sync reply received. The attacks are those of tests/support/Attacks.h, which
// the end-to-end tests assert on; here the bystander's figures count, and how much the
// server's resident memory grew from the attack's start to its end. With --baseline,
// every attack runs against that build of nodeserver as well (an older one, say), in the same
// run. Then 10,000 clients connect to a fresh `nodeserver --generate 20 10` from 20 addresses:
// resident memory before, with them connected and after each had an answer gives the memory
// per session; all of them asking again as soon as answered, for N seconds, gives the queries
// served per second, and one more answer of 200 nodes each what a session keeps after a larger
// answer. --no-attacks runs only that part. --attack TEXT runs only the attacks whose name
// holds TEXT, and not the 10,000 clients; --repeat N runs each attack N times (each build in
// turn), since a worst answer is one answer and moves with the load.
//
// The figures are printed as a table; bench/README.md quotes a run. Every wait is bounded.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "norvex/system/SetupSystem.h"
#include "tests/support/Attacks.h"
#include "tests/support/ServerHarness.h"

using attacks::Bystander;
using attacks::Clients;
using attacks::kAttackerAddress;

namespace {

struct Attack {
   const char * name;
   // Starts the attack; what it returns stays connected until the attack's time is up.
   std::function<Clients(uint16_t port)> start;
   // Called every tenth of a second while the attack runs (moves the attackers' bytes).
   std::function<void(Clients &)> tick;
};

std::vector<Attack> Attacks()
{
   const auto none = [](Clients &) {};
   return {
      {"no attack", [](uint16_t) { return Clients(); }, none},
      {"1,030 idle connections", [](uint16_t port) { return attacks::IdleConnections(port, 1030, kAttackerAddress); },
         none},
      {"50 x 16 requests of 16,000 empty byte runs, not reading",
         [](uint16_t port) { return attacks::RawItemFlooders(port, 50, 16, 16000, kAttackerAddress); }, none},
      {"50 x 16 requests of 250 empty byte runs, not reading",
         [](uint16_t port) { return attacks::RawItemFlooders(port, 50, 16, 250, kAttackerAddress); }, none},
      {"50 x query /*/*, sync, input ended, reading",
         [](uint16_t port) {
            Clients c;
            for (int i = 0; i < 50; i++)
            {
               c.emplace_back(new e2e::TestClient);
               if ((!c.back()->Connect(port, 0, kAttackerAddress)) ||
                  (!c.back()->SendRaw(attacks::QueryFrame("/*/*") + attacks::SyncRequestFrame())))
               {
                  c.pop_back();
                  continue;
               }
               (void) shutdown(c.back()->Socket(), SHUT_WR);
            }
            return c;
         },
         [](Clients & c) {
            for (auto & client : c) client->Pump();
         }},
      {"20 x query /*/* and 3,000 syncs in one write, not reading",
         [](uint16_t port) {
            std::string bytes = attacks::QueryFrame("/*/*");
            for (int i = 0; i < 3000; i++) bytes += attacks::SyncRequestFrame();
            Clients c;
            for (int i = 0; i < 20; i++)
            {
               c.emplace_back(new e2e::TestClient);
               if (c.back()->Connect(port, 4096, kAttackerAddress))
                  (void) attacks::WriteWhatFits(c.back()->Socket(), bytes, 200);
               else c.pop_back();
            }
            return c;
         },
         none},
      {"20 x query /*/*, never reading",
         [](uint16_t port) { return attacks::NonReaders(port, 20, "/*/*", kAttackerAddress); }, none},
   };
}

// One attack against one build; prints a row. False if the server did not start.
bool RunAttack(const Attack & attack, const std::string & program, const char * label, int seconds)
{
   e2e::ServerProcess server;
   server.SetProgram(program);
   if (!server.Start({"--generate", "1000", "100"})) return false;
   Bystander bystander(server.Port(), attacks::kBystanderPattern, attacks::BystanderAnswer());
   if (!bystander.Start()) return false;
   usleep(200000);
   const long before = server.ResidentKilobytes();
   Clients attackers = attack.start(server.Port());
   const long long end = e2e::NowMillis() + seconds * 1000LL;
   while (e2e::NowMillis() < end)
   {
      attack.tick(attackers);
      usleep(100000);
   }
   const long after = server.ResidentKilobytes();
   bystander.Stop();
   const Bystander::Figures f = bystander.GetFigures();
   printf("%-58s %-9s %8zu %6zu %10.1f %10.1f %10ld\n", attack.name, label, f.answers, f.wrong + f.failed,
      f.medianMillis, f.worstMillis, after - before);
   fflush(stdout);
   attackers.clear();
   server.Stop(SIGTERM);
   return true;
}

void RunTenThousandClients(int seconds)
{
   const int kClients = 10000;
   e2e::EnsureDescriptorLimit(kClients + 200);
   struct rlimit rl;
   if ((getrlimit(RLIMIT_NOFILE, &rl) != 0) || (rl.rlim_cur < (rlim_t) kClients + 200))
   {
      printf(
         "10,000 clients: skipped, the descriptor limit allows %llu open files\n", (unsigned long long) rl.rlim_cur);
      return;
   }
   e2e::ServerProcess server;
   if (!server.Start({"--generate", "20", "10"}))
   {
      printf("10,000 clients: nodeserver did not start\n");
      return;
   }
   std::vector<std::string> answer;
   for (int n = 0; n < 10; n++) answer.push_back("/host3/node" + std::to_string(n));
   const long idle = server.ResidentKilobytes();
   attacks::Crowd crowd;
   if (!crowd.Connect(server.Port(), kClients, 20))
   {
      printf("10,000 clients: could not connect them all\n");
      return;
   }
   usleep(500000);  // let the server accept them all
   const long connected = server.ResidentKilobytes();
   const int exact = crowd.AskAllOnce("/host3/*", answer);
   const long answered = server.ResidentKilobytes();
   const long long start = e2e::NowMillis();
   const uint64_t answers = crowd.AskInLoops("/host3/*", seconds * 1000LL);
   const double elapsed = (double) (e2e::NowMillis() - start) / 1000.0;
   const long after = server.ResidentKilobytes();
   // A larger answer each: every node of the tree, some 9 KB a result message.
   const std::vector<std::string> all = e2e::GeneratedPaths(20, 10);
   const int exactAll = crowd.AskAllOnce("/*/*", all);
   const long afterAll = server.ResidentKilobytes();
   printf("\n10,000 clients from 20 addresses (nodeserver --generate 20 10), %d and %d answered exactly\n", exact,
      exactAll);
   printf("  resident memory: %ld kB without them, %ld kB connected, %ld kB after one answer each, %ld kB after the "
          "loops,\n"
          "  %ld kB after an answer of 200 nodes each\n",
      idle, connected, answered, after, afterAll);
   printf("  memory per session: %.2f kB connected, %.2f kB after a small answer, %.2f kB after the 200 nodes\n",
      (double) (connected - idle) / kClients, (double) (answered - idle) / kClients,
      (double) (afterAll - idle) / kClients);
   printf("  queries served with all 10,000 asking in loops: %.0f per second (%llu in %.1f s)\n",
      (double) answers / elapsed, (unsigned long long) answers, elapsed);
   server.Stop(SIGTERM);
}

}  // namespace

int main(int argc, char ** argv)
{
   norvex::CompleteSetupSystem css;
   int seconds = 10;
   std::string baseline;
   bool attacksToo = true;
   const char * only = nullptr;
   int repeat = 1;
   for (int i = 1; i < argc; i++)
   {
      if ((strcmp(argv[i], "--seconds") == 0) && (i + 1 < argc)) seconds = atoi(argv[++i]);
      else if ((strcmp(argv[i], "--baseline") == 0) && (i + 1 < argc)) baseline = argv[++i];
      else if (strcmp(argv[i], "--no-attacks") == 0) attacksToo = false;
      else if ((strcmp(argv[i], "--attack") == 0) && (i + 1 < argc)) only = argv[++i];
      else if ((strcmp(argv[i], "--repeat") == 0) && (i + 1 < argc)) repeat = atoi(argv[++i]);
      else
      {
         fprintf(stderr,
            "usage: server_load_bench [--seconds N] [--baseline OTHER_NODESERVER] [--no-attacks] [--attack TEXT] "
            "[--repeat N]\n");
         return 2;
      }
   }
   if (repeat < 1) repeat = 1;
   if (seconds < 1) seconds = 1;
   // The attackers' descriptors are many.
   e2e::EnsureDescriptorLimit(4096);

   printf("The bystander's answers (query to sync reply) under each attack, %d s each\n\n", seconds);
   printf(
      "%-58s %-9s %8s %6s %10s %10s %10s\n", "attack", "server", "answers", "bad", "median ms", "worst ms", "+RSS kB");
   for (const Attack & a : attacksToo ? Attacks() : std::vector<Attack>())
   {
      if ((only != nullptr) && (strstr(a.name, only) == nullptr)) continue;
      for (int r = 0; r < repeat; r++)
      {
         if (!RunAttack(a, NODESERVER_PATH, "this", seconds)) printf("%-58s %-9s did not start\n", a.name, "this");
         if ((!baseline.empty()) && (!RunAttack(a, baseline, "baseline", seconds)))
         {
            printf("%-58s %-9s did not start\n", a.name, "baseline");
         }
      }
   }
   if (only == nullptr) RunTenThousandClients(seconds);
   return 0;
}
