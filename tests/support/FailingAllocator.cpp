#include "support/FailingAllocator.h"

#include <atomic>
#include <new>

namespace testsupport {

// Atomic, so that suites whose threads allocate at once (and ThreadSanitizer) see an exact
// count; a failure is armed and awaited by one thread.
static std::atomic<uint64_t> _count(0);
static std::atomic<uint64_t> _failAt(0);  // value of _count that fails; 0 when disarmed
static std::atomic<bool> _delivered(false);

void FailNthAllocation(uint64_t n)
{
   _failAt = (n == 0) ? 0 : _count + n;
   _delivered = false;
}

uint64_t NothrowAllocationCount() { return _count; }
bool AllocationFailureDelivered() { return _delivered; }

static bool ShouldFail()
{
   const uint64_t count = ++_count;
   uint64_t failAt = _failAt.load();
   if ((failAt != 0) && (count == failAt) && (_failAt.compare_exchange_strong(failAt, 0)))
   {
      _delivered = true;
      return true;
   }
   return false;
}

}  // namespace testsupport

// The throwing forms stay the runtime's (or the sanitizer's), so new/delete pairing is checked
// as usual; a real exhaustion in a test is a test failure anyway.
void * operator new(std::size_t size, const std::nothrow_t &) noexcept
{
   return testsupport::ShouldFail() ? nullptr : ::operator new(size);
}

void * operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
   return testsupport::ShouldFail() ? nullptr : ::operator new[](size);
}
