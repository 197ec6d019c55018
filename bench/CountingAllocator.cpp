// Interposes the C library's allocation entry points and forwards them to glibc's own
// implementations, counting each call. free is not interposed: the memory still comes from
// glibc's allocator, so its free releases it.
#include "CountingAllocator.h"

#include <atomic>
#include <stddef.h>

extern "C" {
void * __libc_malloc(size_t size);
void * __libc_calloc(size_t count, size_t size);
void * __libc_realloc(void * pointer, size_t size);
}

namespace {
std::atomic<uint64_t> _allocationCount(0);
}

extern "C" void * malloc(size_t size) noexcept
{
   _allocationCount.fetch_add(1, std::memory_order_relaxed);
   return __libc_malloc(size);
}

extern "C" void * calloc(size_t count, size_t size) noexcept
{
   _allocationCount.fetch_add(1, std::memory_order_relaxed);
   return __libc_calloc(count, size);
}

extern "C" void * realloc(void * pointer, size_t size) noexcept
{
   _allocationCount.fetch_add(1, std::memory_order_relaxed);
   return __libc_realloc(pointer, size);
}

namespace benchsupport {

uint64_t HeapAllocationCount()
{
   return _allocationCount.load(std::memory_order_relaxed);
}

}  // namespace benchsupport
