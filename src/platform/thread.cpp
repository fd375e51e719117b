/*
 * Starts detached threads, hands out small per-thread ids and lowers the calling thread's nice
 * value. startThread passes entry and argument through a heap block that the new thread copies and
 * frees before running entry; if creation fails, the starter frees it instead. Ids come from one
 * process-wide atomic counter and are cached in the thread-local on first request.
 */
#include "platform/thread.h"

#include <atomic>
#include <cerrno>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace zelkit::platform {

namespace {

struct ThreadStart {
  ThreadEntry entry;
  void* argument;
};

void* runThread(void* start) {
  // The block is copied before it is deleted, so it is freed even when entry never returns.
  const ThreadStart what = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  what.entry(what.argument);
  return nullptr;
}

}  // namespace

bool startThread(ThreadEntry entry, void* argument) {
  auto* start = new ThreadStart{entry, argument};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int result = pthread_create(&thread, &attributes, runThread, start);
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    delete start;
    return false;
  }
  return true;
}

constinit thread_local uint32_t threadIdOfThisThread = 0;

uint32_t assignCurrentThreadId() {
  static std::atomic<uint32_t> lastId{0};
  // The counter starts at 0 and is incremented first, so the first id handed out is 1.
  threadIdOfThisThread = ++lastId;
  return threadIdOfThisThread;
}

uint32_t currentProcessId() { return static_cast<uint32_t>(getpid()); }

bool raiseCurrentThreadPriority() {
  // On Linux a nice value belongs to the thread whose id is given.
  const auto thread = static_cast<id_t>(gettid());
  // getpriority can legitimately return -1, so errno is cleared first and only -1 with errno set
  // counts as failure.
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, thread);
  if (current == -1 && errno != 0) return false;
  // For example, a nice value of 0 becomes -2; a refusal by setpriority is reported as false.
  return setpriority(PRIO_PROCESS, thread, current - 2) == 0;
}

}  // namespace zelkit::platform
