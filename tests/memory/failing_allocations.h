#pragma once

// This test program replaces operator new, so that a test can make one
// allocation of the library's worker fail: the N-th of at least a given
// size, counted from the moment the test arms it. Allocations of other
// threads (the test's, its peers') always succeed.

#include <cstddef>

namespace memorytest {

// Fails the nth allocation of at least minimumBytes that the worker makes
// from now on, once.
void failWorkerAllocation(std::size_t minimumBytes, int nth = 1);
// Whether the armed allocation has failed by now.
bool workerAllocationFailed();

}  // namespace memorytest
