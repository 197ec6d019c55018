// The two workloads every codec of the benchmarks carries, in one place so that each file
// measures exactly the same data: W1, a small record of a command code and eight fields of
// common types (one a nested message), and W2, a query result of 10,000 node paths
// /host<i>/node<j> (100 x 100), each naming an empty nested message.
// Threads: constants and functions of their own; the builders take messages from the pool.
#ifndef NORVEX_BENCH_WORKLOADS_H
#define NORVEX_BENCH_WORKLOADS_H

#include <stdio.h>

#include <string>
#include <vector>

#include "norvex/message/Message.h"
#include "norvex/support/Types.h"

namespace benchsupport {

// ---- W1 ----
const norvex::uint32 SMALL_WHAT = 0x77310001;
const norvex::int32 COUNT = 42;
const norvex::int64 STAMP = 1234567890123LL;
const double RATIO = 0.5;
const float WHERE_X = 1.5f;
const float WHERE_Y = -2.5f;
const norvex::int32 CHILD_VALUE = 7;
const char NAME[] = "sixteen-chars-ab";  // 16
const char TEXT[] = "sixty-four characters of text, enough for a short description.__";  // 64

// W1 as a pooled Message; null when the pool or memory fails.
inline norvex::Ref<norvex::Message> BuildNorvexRecord()
{
   norvex::Ref<norvex::Message> msg = norvex::GetMessageFromPool(SMALL_WHAT);
   norvex::Ref<norvex::Message> child = norvex::GetMessageFromPool();
   if ((msg() == nullptr) || (child() == nullptr) || (child()->AddInt32("value", CHILD_VALUE) != norvex::B_NO_ERROR) ||
      (msg()->AddInt32("count", COUNT) != norvex::B_NO_ERROR) ||
      (msg()->AddInt64("stamp", STAMP) != norvex::B_NO_ERROR) ||
      (msg()->AddDouble("ratio", RATIO) != norvex::B_NO_ERROR) || (msg()->AddBool("ok", true) != norvex::B_NO_ERROR) ||
      (msg()->AddString("name", NAME) != norvex::B_NO_ERROR) ||
      (msg()->AddString("text", TEXT) != norvex::B_NO_ERROR) ||
      (msg()->AddPoint("where", norvex::Point(WHERE_X, WHERE_Y)) != norvex::B_NO_ERROR) ||
      (msg()->AddMessage("child", child) != norvex::B_NO_ERROR))
      return norvex::Ref<norvex::Message>();
   return msg;
}

// ---- W2 ----
const norvex::uint32 RESULT_WHAT = 0x21507232;
const int HOSTS = 100;
const int NODES_PER_HOST = 100;

inline std::vector<std::string> NodePaths()
{
   std::vector<std::string> paths;
   char path[64];
   for (int h = 0; h < HOSTS; h++)
      for (int n = 0; n < NODES_PER_HOST; n++)
      {
         snprintf(path, sizeof(path), "/host%i/node%i", h, n);
         paths.push_back(path);
      }
   return paths;
}

// W2 as a pooled Message; null when the pool or memory fails.
inline norvex::Ref<norvex::Message> BuildNorvexResult()
{
   norvex::Ref<norvex::Message> msg = norvex::GetMessageFromPool(RESULT_WHAT);
   if (msg() == nullptr) return msg;
   for (const std::string & path : NodePaths())
   {
      norvex::Ref<norvex::Message> node = norvex::GetMessageFromPool();
      if ((node() == nullptr) || (msg()->AddMessage(path.c_str(), node) != norvex::B_NO_ERROR))
         return norvex::Ref<norvex::Message>();
   }
   return msg;
}

}  // namespace benchsupport

#endif
