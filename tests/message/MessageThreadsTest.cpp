// Const reads of messages from many threads at once: copies of a message share its nested
// messages, and every const read (finds, copies out, printing, flattening, name walks) of the
// copies and of the shared nested messages runs in several threads together, while other
// threads take and return pooled messages and buffers and log through callbacks that come and
// go. Meant to be run under ThreadSanitizer as well as plainly; the checks catch corruption.
#include "norvex/log/SysLog.h"
#include "norvex/message/Message.h"

#include "tests/support/CaptureStdout.h"
#include "tests/support/FlatBytes.h"

#include <gtest/gtest.h>

#include <stdarg.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace norvex;

namespace {

const int READERS = 4;
const int READS_PER_READER = 1500;
const int PRINT_EVERY = 50;  // reads between two prints of the shared nested message
const int POOL_ROUNDS = 6000;
const int LOG_ROUNDS = 1000;

// Holds every thread until all have started, so that their work overlaps.
class StartGate {
public:
   StartGate() : _open(false) {}
   void Wait() const
   {
      while (!_open.load()) std::this_thread::yield();
   }
   void Open() { _open = true; }

private:
   std::atomic<bool> _open;
};

// The message every reader reads: a nested message "child", shared by every copy, which holds a
// nested message of its own and values of several types.
Message MakeShared(Ref<Message> & childOut)
{
   Ref<Message> grandchild = GetMessageFromPool(3);
   EXPECT_EQ(B_NO_ERROR, grandchild()->AddString("leaf", "at the bottom"));
   Ref<Message> child = GetMessageFromPool(2);
   EXPECT_EQ(B_NO_ERROR, child()->AddInt32("count", 42));
   EXPECT_EQ(B_NO_ERROR, child()->AddString("name", "a name long enough for the heap"));
   EXPECT_EQ(B_NO_ERROR, child()->AddPoint("where", Point(1.5f, -2.5f)));
   EXPECT_EQ(B_NO_ERROR, child()->AddMessage("deeper", grandchild));
   EXPECT_EQ(B_NO_ERROR, child()->AddMessage("deeper", GetMessageFromPool(4)));
   Message top(1);
   EXPECT_EQ(B_NO_ERROR, top.AddMessage("child", child));
   EXPECT_EQ(B_NO_ERROR, top.AddInt64("stamp", 1234567890123LL));
   childOut = child;
   return top;
}

// One reader's work on its own copy; false at the first value that is not what it should be.
bool ReadEverything(const Message & copy, const std::vector<uint8> & expectedChildBytes, bool print)
{
   Ref<Message> childRef;
   if (copy.FindMessage("child", 0, childRef) != B_NO_ERROR) return false;
   const Message & child = *childRef();

   int32 count = 0;
   const char * name = nullptr;
   String nameCopy;
   Point where;
   if ((child.FindInt32("count", 0, count) != B_NO_ERROR) || (count != 42)) return false;
   if ((child.FindString("name", 0, &name) != B_NO_ERROR) || (strcmp(name, "a name long enough for the heap") != 0))
      return false;
   if ((child.FindString("name", 0, nameCopy) != B_NO_ERROR) || (nameCopy != name)) return false;
   if ((child.FindPoint("where", 0, where) != B_NO_ERROR) || (where.x() != 1.5f)) return false;

   // Copies out: the shared nested message copied whole, and a message nested in it.
   Message childCopy;
   if ((copy.FindMessage("child", 0, childCopy) != B_NO_ERROR) ||
      (testsupport::FlattenOf(childCopy) != expectedChildBytes))
      return false;
   Message deeper;
   if ((child.FindMessage("deeper", 0, deeper) != B_NO_ERROR) || (deeper.what != 3)) return false;
   Ref<Message> pooledCopy = GetMessageFromPool(child);
   if ((pooledCopy() == nullptr) || (testsupport::FlattenOf(*pooledCopy()) != expectedChildBytes)) return false;

   // Sizes, counts and name walks over the const messages.
   if (testsupport::FlattenOf(child) != expectedChildBytes) return false;
   if ((child.CountNames(TYPE_MESSAGE) != 1) || (child.CountNames(TYPE_ANY) != 4)) return false;
   if (child.GetNumValuesInName("deeper", TYPE_MESSAGE) != 2) return false;
   std::string names;
   MessageFieldNameIterator it = child.GetFieldNameIterator();
   for (const char * n; (n = it.GetNextFieldName()) != nullptr;) names += std::string(n) + ",";
   MessageFieldNameIterator messages = child.GetFieldNameIterator(TYPE_MESSAGE);
   if ((messages.PeekNextFieldName() == nullptr) || (strcmp(messages.GetNextFieldName(), "deeper") != 0)) return false;
   for (const char * n : child.FieldNames()) names += std::string(n) + ";";
   if (names != "count,name,where,deeper,count;name;where;deeper;") return false;

   if (print) copy.PrintToStream(true, 0);
   return true;
}

// Counts what it is given; it is added and removed while others log.
class CountingCallback : public LogCallback {
public:
   explicit CountingCallback(std::atomic<int> * count) : _count(count) {}
   void Log(long, int, const char *, va_list) override { (*_count)++; }
   void Flush() override {}

private:
   std::atomic<int> * _count;
};

TEST(MessageThreads, ConstReadsOfCopiesSharingNestedMessagesRunInParallel)
{
   Ref<Message> child;
   const Message top = MakeShared(child);
   const std::vector<uint8> childBytes = testsupport::FlattenOf(*child());
   const int32 childCountBefore = child()->GetRefCount();

   StartGate gate;
   std::atomic<int> failures(0);
   std::atomic<int> prints(0);
   std::atomic<int> logged(0);
   const std::string printed = testsupport::CapturedStdout([&] {
      std::vector<std::thread> threads;
      for (int r = 0; r < READERS; r++)
         threads.emplace_back([&, r] {
            // Each reader makes its own copy of the shared top message (a const read of it),
            // then reads the copy and the nested messages all copies share.
            gate.Wait();
            const Message copy(top);
            for (int i = 0; i < READS_PER_READER; i++)
            {
               const bool print = ((i + r) % PRINT_EVERY) == 0;
               if (!ReadEverything((i % 2) ? copy : top, childBytes, print)) failures++;
               if (print) prints++;
            }
         });
      for (int p = 0; p < 2; p++)
         threads.emplace_back([&] {
            gate.Wait();
            for (int i = 0; i < POOL_ROUNDS; i++)
            {
               Ref<Message> m = GetMessageFromPool(static_cast<uint32>(i));
               Ref<ByteBuffer> b = GetByteBufferFromPool(16, nullptr, true);
               if ((m() == nullptr) || (b() == nullptr) || (m()->AddMessage("m", GetMessageFromPool(7)) != B_NO_ERROR))
                  failures++;
            }
         });
      for (int l = 0; l < 2; l++)
         threads.emplace_back([&] {
            gate.Wait();
            for (int i = 0; i < LOG_ROUNDS; i++)
            {
               Ref<LogCallback> callback(new CountingCallback(&logged));
               if (PutLogCallback(callback) != B_NO_ERROR) failures++;
               (void) LogTime(LOG_DEBUG, "round %i\n", i);  // below the console's threshold
               if (RemoveLogCallback(callback) != B_NO_ERROR) failures++;
            }
         });
      gate.Open();
      for (std::thread & t : threads) t.join();
   });

   EXPECT_EQ(0, failures.load());
   EXPECT_GE(logged.load(), 2 * LOG_ROUNDS);  // each round's line reached at least its own callback
   // Every print came out whole: one header line for the top message, one for the child and one
   // per message nested in it, whatever the interleaving.
   size_t headers = 0;
   for (size_t at = printed.find("Message:  this="); at != std::string::npos;
        at = printed.find("Message:  this=", at + 1))
      headers++;
   EXPECT_EQ(static_cast<size_t>(prints.load()) * 4, headers);
   // Every copy and pooled copy has let go of the shared nested message again.
   EXPECT_EQ(childCountBefore, child()->GetRefCount());
}

}  // namespace
