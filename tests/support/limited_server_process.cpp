/*
 * Forks a child that lowers its own descriptor limit, runs the set-up, writes 'r' on one pipe and
 * then waits on the other. The parent closing that second pipe is what lets the child exit, and
 * the parent reads the child's state from /proc.
 */
#include "support/limited_server_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace zeltest {

LimitedServerProcess::LimitedServerProcess(rlim_t descriptorLimit, const std::function<void()>& setUp) {
  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    const rlimit limit{descriptorLimit, descriptorLimit};
    // Both the soft and the hard limit drop, so the server cannot raise its own limit back.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    setUp();
    const char ready = 'r';
    if (::write(fromChild[1], &ready, 1) != 1) ::_exit(3);
    char ignored;
    // Returns only once the parent closes its end, and whatever the set-up started keeps running
    // in the meantime.
    while (::read(toChild[0], &ignored, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  toChild_ = toChild[1];
  fromChild_ = fromChild[0];
}

LimitedServerProcess::~LimitedServerProcess() {
  if (toChild_ >= 0) ::close(toChild_);
  if (fromChild_ >= 0) ::close(fromChild_);
  if (pid_ <= 0) return;
  // Up to 100 checks 50 ms apart, about five seconds, before the child is killed.
  for (int waited = 0; waited < 100; ++waited) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool LimitedServerProcess::ready() {
  if (pid_ <= 0) return false;
  char word = 0;
  // A child that dies before writing closes its pipe, so read returns 0 and this returns false.
  return ::read(fromChild_, &word, 1) == 1 && word == 'r';
}

int LimitedServerProcess::openDescriptors() const {
  DIR* directory = ::opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
  if (directory == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(directory))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(directory);
  return count;
}

double LimitedServerProcess::cpuSeconds() const {
  std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0;
  unsigned long long system = 0;
  // Counting starts at 3, the state field, and fields 14 and 15 are user and system time in clock
  // ticks: 150 plus 50 ticks at 100 per second give 2.0 seconds.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) user = std::stoull(field);
    if (number == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace zeltest
