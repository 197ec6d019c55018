#include "tests/support/FailingAllocator.h"

#include <atomic>
#include <new>

namespace testsupport {

// Atomic, since the allocations of every thread are counted: each one takes its own number,
// and only the allocation that takes the armed number fails.
static std::atomic<uint64_t> _count(0);
static std::atomic<uint64_t> _failAt(0);  // value of _count that fails; 0 when disarmed
static std::atomic<bool> _delivered(false);
static std::atomic<uint64_t> _bytesRequested(0);
static std::atomic<uint64_t> _refuseOver(0);  // 0: no size is refused

void FailNthAllocation(uint64_t n)
{
   _failAt = (n == 0) ? 0 : _count + n;
   _delivered = false;
}

uint64_t NothrowAllocationCount()
{
   return _count;
}
bool AllocationFailureDelivered()
{
   return _delivered;
}

uint64_t NothrowBytesRequested()
{
   return _bytesRequested;
}

void RefuseAllocationsOver(uint64_t bytes)
{
   _refuseOver = bytes;
}

static bool ShouldFail(std::size_t size)
{
   const uint64_t mine = ++_count;
   _bytesRequested += size;
   const uint64_t ceiling = _refuseOver.load();
   if ((ceiling != 0) && (size > ceiling)) return true;
   uint64_t armed = _failAt.load();
   if ((armed == 0) || (mine != armed) || (!_failAt.compare_exchange_strong(armed, 0))) return false;
   _delivered = true;
   return true;
}

}  // namespace testsupport

// The throwing forms stay the runtime's (or the sanitizer's), so new/delete pairing is checked
// as usual; a real exhaustion in a test is a test failure anyway.
void * operator new(std::size_t size, const std::nothrow_t &) noexcept
{
   return testsupport::ShouldFail(size) ? nullptr : ::operator new(size);
}

void * operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
   return testsupport::ShouldFail(size) ? nullptr : ::operator new[](size);
}
