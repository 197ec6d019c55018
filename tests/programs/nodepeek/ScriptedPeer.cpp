// ScriptedPeer: a stand-in server for end-to-end client tests. It listens on a free loopback
// port, prints "port N" on standard output, accepts one connection and plays the steps given
// on its command line, in order:
//
//    await-query     read until the client has sent two complete frames (query, sync request)
//    await-frame     read until the client has sent one more complete frame (a hub request)
//    send:HEX        write the bytes in one send
//    bytewise:HEX    write the bytes one send per byte, pausing briefly between them
//    close           shut the connection down and close it
//    await-close     read until the client closes the connection
//
// When the steps are done it reads on until the client closes (unless it closed first), then
// prints "received HEX" with every byte the client sent and exits 0. Any step that cannot be
// done, or a wait longer than ten seconds, prints "error TEXT" and exits 2.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "norvex/net/SocketHelpers.h"
#include "norvex/support/Flattenable.h"
#include "norvex/system/SetupSystem.h"
#include "tests/support/HexText.h"

using namespace norvex;

static const int _waitMillis = 10000;

static void Fail(const char * text)
{
   printf("error %s\n", text);
   fflush(stdout);
   exit(2);
}

// The bytes of a step's hex text; bad text ends the run.
static std::string StepBytes(const char * hex)
{
   const char * error = nullptr;
   const std::string bytes = testsupport::FromHex(hex, &error);
   if (error != nullptr) Fail(error);
   return bytes;
}

static bool WaitReadable(int fd)
{
   struct pollfd p = {fd, POLLIN, 0};
   return poll(&p, 1, _waitMillis) > 0;
}

// Reads what is there into received; false once the client has closed (or the read failed).
static bool ReadSome(int fd, std::string & received)
{
   if (!WaitReadable(fd)) Fail("timed out waiting for the client");
   char buf[4096];
   const ssize_t n = recv(fd, buf, sizeof(buf), 0);
   if (n <= 0) return false;
   received.append(buf, (size_t) n);
   return true;
}

// The number of complete frames at the start of bytes.
static int CountFrames(const std::string & bytes)
{
   int frames = 0;
   size_t offset = 0;
   while (bytes.size() - offset >= 8)
   {
      const uint64 frameSize = 8 + (uint64) ReadLE32(bytes.data() + offset);
      if (bytes.size() - offset < frameSize) break;
      offset += (size_t) frameSize;
      frames++;
   }
   return frames;
}

static void SendAll(int fd, const std::string & bytes)
{
   size_t sent = 0;
   while (sent < bytes.size())
   {
      const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, 0);
      if (n <= 0) return;  // the client has gone; a case may expect that
      sent += (size_t) n;
   }
}

int main(int argc, char ** argv)
{
   CompleteSetupSystem css;

   uint16 port = 0;
   const int listener = CreateAcceptingSocket(0, 1, &port, LOCALHOST_IP);
   if ((listener < 0) || (port == 0)) Fail("cannot listen");
   printf("port %u\n", (unsigned) port);
   fflush(stdout);

   if (!WaitReadable(listener)) Fail("no client connected");
   int fd = Accept(listener);
   if (fd < 0) Fail("accept failed");
   CloseSocket(listener);
   const int one = 1;
   (void) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

   std::string received;
   int framesAwaited = 0;
   bool clientOpen = true;
   for (int i = 1; i < argc; i++)
   {
      const std::string step = argv[i];
      if (step == "await-query")
      {
         while (CountFrames(received) < 2)
         {
            if (!ReadSome(fd, received)) Fail("client closed before its query was complete");
         }
      }
      else if (step == "await-frame")
      {
         const int wanted = framesAwaited = std::max(framesAwaited, CountFrames(received)) + 1;
         while (CountFrames(received) < wanted)
         {
            if (!ReadSome(fd, received)) Fail("client closed before its request was complete");
         }
      }
      else if (step.compare(0, 5, "send:") == 0) SendAll(fd, StepBytes(step.c_str() + 5));
      else if (step.compare(0, 9, "bytewise:") == 0)
      {
         const std::string bytes = StepBytes(step.c_str() + 9);
         for (char c : bytes)
         {
            SendAll(fd, std::string(1, c));
            usleep(2000);
         }
      }
      else if (step == "close")
      {
         shutdown(fd, SHUT_RDWR);
         close(fd);
         fd = -1;
         break;
      }
      else if (step == "await-close")
      {
         while ((clientOpen) && (ReadSome(fd, received)))
         {}
         clientOpen = false;
      }
      else Fail("unknown step");
   }

   if (fd >= 0)
   {
      while ((clientOpen) && (ReadSome(fd, received)))
      {}
      close(fd);
   }
   printf("received %s\n", testsupport::ToHex(received).c_str());
   fflush(stdout);
   return 0;
}
