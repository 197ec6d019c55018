// An in-memory byte stream for gateway tests: it delivers queued input and accepts output a
// chosen number of bytes per call, answers "try again later" (0) when it has nothing, and can
// report a closed peer or a failed write on cue. It records every request it receives, and how
// much output it had accepted at each flush.
#ifndef NORVEX_TESTS_MEMORYDATAIO_H
#define NORVEX_TESTS_MEMORYDATAIO_H

#include <string.h>

#include <string>
#include <vector>

#include "norvex/io/DataIO.h"

namespace testsupport {

class MemoryDataIO : public norvex::DataIO {
public:
   MemoryDataIO() {}

   // Input the stream will deliver, after what is already queued.
   void Feed(const std::string & bytes) { _input += bytes; }

   // Once the queued input is used up, Read reports a closed peer (-1) instead of 0.
   void CloseAfterInput() { _closeAfterInput = true; }

   // At most this many bytes per Read / Write call (0: no limit).
   void SetReadChunk(uint32_t bytes) { _readChunk = bytes; }
   void SetWriteChunk(uint32_t bytes) { _writeChunk = bytes; }

   // Write accepts this many more bytes in total, then answers 0 (would block).
   void SetWriteBudget(uint32_t bytes)
   {
      _writeBudget = bytes;
      _writeBudgetSet = true;
   }
   void ClearWriteBudget() { _writeBudgetSet = false; }

   // The next Write fails with -1.
   void FailNextWrite() { _failNextWrite = true; }

   int32_t Read(void * buffer, uint32_t size) override
   {
      _readRequests.push_back(size);
      if (size == 0) return -1;
      const size_t left = _input.size() - _readPos;
      if (left == 0) return _closeAfterInput ? -1 : 0;
      size_t n = size;
      if (n > left) n = left;
      if ((_readChunk > 0) && (n > _readChunk)) n = _readChunk;
      memcpy(buffer, _input.data() + _readPos, n);
      _readPos += n;
      return (int32_t) n;
   }

   int32_t Write(const void * buffer, uint32_t size) override
   {
      _writeRequests.push_back(size);
      if (size == 0) return -1;
      if (_failNextWrite)
      {
         _failNextWrite = false;
         return -1;
      }
      size_t n = size;
      if ((_writeChunk > 0) && (n > _writeChunk)) n = _writeChunk;
      if (_writeBudgetSet)
      {
         if (n > _writeBudget) n = _writeBudget;
         _writeBudget -= (uint32_t) n;
      }
      _output.append(static_cast<const char *>(buffer), n);
      return (int32_t) n;
   }

   norvex::status_t Seek(int64_t, int) override { return norvex::B_ERROR; }
   void FlushOutput() override { _flushedAt.push_back(_output.size()); }
   void Shutdown() override { _shutdownCount++; }
   int GetSelectSocket() const override { return -1; }

   const std::string & Output() const { return _output; }
   size_t UnreadInput() const { return _input.size() - _readPos; }
   int FlushCount() const { return (int) _flushedAt.size(); }
   const std::vector<size_t> & FlushedAt() const { return _flushedAt; }  // output size at each flush
   int ShutdownCount() const { return _shutdownCount; }
   const std::vector<uint32_t> & ReadRequests() const { return _readRequests; }
   const std::vector<uint32_t> & WriteRequests() const { return _writeRequests; }

private:
   std::string _input;
   size_t _readPos = 0;
   bool _closeAfterInput = false;
   uint32_t _readChunk = 0;
   uint32_t _writeChunk = 0;
   uint32_t _writeBudget = 0;
   bool _writeBudgetSet = false;
   bool _failNextWrite = false;
   std::string _output;
   std::vector<size_t> _flushedAt;
   int _shutdownCount = 0;
   std::vector<uint32_t> _readRequests;
   std::vector<uint32_t> _writeRequests;
};

}  // namespace testsupport

#endif
