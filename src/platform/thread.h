#pragma once

#include <cstdint>

namespace zelkit::platform {

using ThreadEntry = void (*)(void* argument);

// Starts a detached thread running entry(argument); false when it could not start.
bool startThread(ThreadEntry entry, void* argument);

// The calling thread's id once it has asked for it, else 0; constant
// initialised, so a read is a plain load with no call.
extern constinit thread_local uint32_t threadIdOfThisThread;
// Gives the calling thread its id.
uint32_t assignCurrentThreadId();

// A small id of the calling thread, unique in the process and never 0.
// Locks and send decisions ask for it on every request.
inline uint32_t currentThreadId() {
  const uint32_t id = threadIdOfThisThread;
  return id != 0 ? id : assignCurrentThreadId();
}

uint32_t currentProcessId();

// Best effort: raises the calling thread two steps above the normal level
// (a nice value two lower), staying a normal time-shared thread; false when
// the system refused.
bool raiseCurrentThreadPriority();

}  // namespace zelkit::platform
