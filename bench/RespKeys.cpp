// resp_keys: a lean one-shot RESP client, the fastest form of "list every key" a redis user can
// write, so that nodepeek's end-to-end listing is measured against it as well as against
// redis-cli:
//
//   resp_keys HOST PORT
//
// Sends KEYS * once, reads the one reply (an array of bulk strings) through a large buffer and
// prints each key on a line of its own with buffered output. Exit status 0 after a complete
// reply, 1 on any error (connection, a reply that is not an array of bulk strings, a cut).
// Deliberately plain: no pipelining, no reconnect, no other commands.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

// Reads the reply in large pieces; Need() makes sure n bytes are buffered from the cursor on.
class Reader {
public:
   explicit Reader(int fd) : _fd(fd), _buffer(1 << 20), _start(0), _end(0) {}

   bool Need(size_t n)
   {
      if (_end - _start >= n) return true;
      if (_start > 0)
      {
         memmove(_buffer.data(), _buffer.data() + _start, _end - _start);
         _end -= _start;
         _start = 0;
      }
      if (n > _buffer.size()) _buffer.resize(n);
      while (_end < n)
      {
         const ssize_t r = recv(_fd, _buffer.data() + _end, _buffer.size() - _end, 0);
         if (r <= 0) return false;
         _end += (size_t) r;
      }
      return true;
   }

   // A line ending in CRLF: its text (without the CRLF) and length; false at the end of input.
   bool Line(const char ** text, size_t * length)
   {
      size_t scanned = 0;
      while (true)
      {
         const char * base = (const char *) _buffer.data() + _start;
         const void * cr = memchr(base + scanned, '\r', (_end - _start) - scanned);
         if (cr != nullptr)
         {
            const size_t offset = (size_t) ((const char *) cr - base);
            if (!Need(offset + 2)) return false;  // may move the bytes: take the text after it
            *text = (const char *) _buffer.data() + _start;
            *length = offset;
            _start += offset + 2;
            return true;
         }
         scanned = _end - _start;
         if (!Need(scanned + 1)) return false;
      }
   }

   const char * Take(size_t n)
   {
      const char * p = (const char *) _buffer.data() + _start;
      _start += n;
      return p;
   }

private:
   int _fd;
   std::vector<unsigned char> _buffer;
   size_t _start;
   size_t _end;
};

int ConnectTo(const char * host, const char * port)
{
   struct addrinfo hints;
   memset(&hints, 0, sizeof(hints));
   hints.ai_family = AF_INET;
   hints.ai_socktype = SOCK_STREAM;
   struct addrinfo * found = nullptr;
   if (getaddrinfo(host, port, &hints, &found) != 0) return -1;
   const int fd = socket(AF_INET, SOCK_STREAM, 0);
   if ((fd >= 0) && (connect(fd, found->ai_addr, found->ai_addrlen) != 0))
   {
      close(fd);
      freeaddrinfo(found);
      return -1;
   }
   freeaddrinfo(found);
   return fd;
}

}  // namespace

int main(int argc, char ** argv)
{
   if (argc != 3)
   {
      fprintf(stderr, "usage: resp_keys HOST PORT\n");
      return 1;
   }
   const int fd = ConnectTo(argv[1], argv[2]);
   if (fd < 0)
   {
      fprintf(stderr, "resp_keys: cannot connect to %s:%s\n", argv[1], argv[2]);
      return 1;
   }
   static const char request[] = "*2\r\n$4\r\nKEYS\r\n$1\r\n*\r\n";
   if (send(fd, request, sizeof(request) - 1, 0) != (ssize_t) (sizeof(request) - 1)) return 1;

   static char out[1 << 16];
   setvbuf(stdout, out, _IOFBF, sizeof(out));

   Reader reader(fd);
   const char * line;
   size_t length;
   if (!reader.Line(&line, &length) || (length < 2) || (line[0] != '*')) return 1;
   const long count = strtol(line + 1, nullptr, 10);
   for (long i = 0; i < count; i++)
   {
      if (!reader.Line(&line, &length) || (length < 2) || (line[0] != '$')) return 1;
      const long size = strtol(line + 1, nullptr, 10);
      if ((size < 0) || !reader.Need((size_t) size + 2)) return 1;
      const char * key = reader.Take((size_t) size + 2);
      fwrite(key, 1, (size_t) size, stdout);
      putchar('\n');
   }
   close(fd);
   return (fflush(stdout) == 0) ? 0 : 1;
}
