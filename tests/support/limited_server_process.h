#pragma once

// A server in a child process with a lowered descriptor limit, so that the
// test's own sockets do not count against it. The child runs the set-up
// given (which starts the server), then serves until the object goes.

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>

namespace zeltest {

class LimitedServerProcess {
 public:
  // Call it before the test starts threads of the library: the child is a fork.
  LimitedServerProcess(rlim_t descriptorLimit, const std::function<void()>& setUp);
  ~LimitedServerProcess();
  LimitedServerProcess(const LimitedServerProcess&) = delete;
  LimitedServerProcess& operator=(const LimitedServerProcess&) = delete;

  // Waits until the set-up has run; false when the child failed.
  bool ready();
  // The descriptors the child holds.
  int openDescriptors() const;
  // The CPU time the child used so far, in seconds (user and system, all
  // its threads).
  double cpuSeconds() const;

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

}  // namespace zeltest
