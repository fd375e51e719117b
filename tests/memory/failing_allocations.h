#pragma once

// This test program replaces operator new, so that a test can make one
// allocation fail: the N-th of at least a given size, counted from the
// moment the test arms it, of the library's worker, or of any thread.

#include <cstddef>

namespace memorytest {

// Fails the nth allocation of at least minimumBytes that the worker makes
// from now on, once. Allocations of other threads (the test's, its peers')
// succeed.
void failWorkerAllocation(std::size_t minimumBytes, int nth = 1);
// The same, whatever thread makes it.
void failAllocation(std::size_t minimumBytes, int nth = 1);
// Whether the armed allocation has failed by now.
bool allocationFailed();

}  // namespace memorytest
