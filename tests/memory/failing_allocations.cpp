/*
 * Replaces the global operator new and delete with versions over malloc and free, one of which can
 * be made to throw std::bad_alloc on request. A test arms it through failWorkerAllocation or
 * failAllocation, which set a size threshold, a countdown and a thread filter. Each later
 * allocation that passes the threshold and the filter decrements the countdown, and the one that
 * reaches zero fails, disarms the trap and sets the flag that allocationFailed reports. The
 * nothrow forms turn that throw into a null return.
 */
#include "memory/failing_allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/engine/core.h"

namespace memorytest {

namespace {

// arm stores armed last, with release, so a thread that reads it true with acquire also sees the
// new threshold, countdown and workerOnly.
std::atomic<bool> armed{false};
std::atomic<bool> workerOnly{true};
std::atomic<bool> failed{false};
std::atomic<std::size_t> threshold{0};
std::atomic<int> countdown{0};

// Only once armed is the engine asked whose thread this is: before, the
// engine itself may be what is being allocated.
bool failsNow(std::size_t bytes) {
  if (!armed.load(std::memory_order_acquire) || bytes < threshold.load(std::memory_order_relaxed)) return false;
  if (workerOnly.load(std::memory_order_relaxed) && !zelkit::detail::core().onWorkerThread()) return false;
  // fetch_sub returns the previous value, so with nth 3 the qualifying allocations see 3, 2 and
  // then 1, and only the third fails. Concurrent callers each get a distinct value, so only one of
  // them sees 1.
  if (countdown.fetch_sub(1) != 1) return false;
  armed.store(false, std::memory_order_release);
  failed.store(true, std::memory_order_release);
  return true;
}

void* allocate(std::size_t bytes) {
  if (failsNow(bytes)) throw std::bad_alloc();
  // malloc(0) may return null, so a zero-byte request asks for one byte and a successful new of
  // size zero does not throw.
  if (void* memory = std::malloc(bytes != 0 ? bytes : 1)) return memory;
  throw std::bad_alloc();
}

void* allocateOrNull(std::size_t bytes) noexcept {
  try {
    return allocate(bytes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void arm(std::size_t minimumBytes, int nth, bool onWorkerOnly) {
  // failed is cleared before the trap is armed, so allocationFailed reports only a failure of this
  // arming.
  failed.store(false);
  threshold.store(minimumBytes);
  countdown.store(nth);
  workerOnly.store(onWorkerOnly);
  armed.store(true, std::memory_order_release);
}

}  // namespace

void failWorkerAllocation(std::size_t minimumBytes, int nth) { arm(minimumBytes, nth, true); }

void failAllocation(std::size_t minimumBytes, int nth) { arm(minimumBytes, nth, false); }

bool allocationFailed() { return failed.load(std::memory_order_acquire); }

}  // namespace memorytest

// Every form the library and the standard library use, over malloc and
// free, so that the sanitizers see matching pairs.
void* operator new(std::size_t bytes) { return memorytest::allocate(bytes); }
void* operator new[](std::size_t bytes) { return memorytest::allocate(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return memorytest::allocateOrNull(bytes); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return memorytest::allocateOrNull(bytes); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
