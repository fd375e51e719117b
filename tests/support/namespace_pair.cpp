/*
 * Builds and removes the two network namespaces with `ip` commands run through the shell,
 * capturing each step's error text so that a failure names its step. Each setter stops at its
 * first failing command, and the destructor deletes both namespaces quietly whether or not they
 * were made.
 */
#include "support/namespace_pair.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zeltest {

namespace {

// "" when the command succeeds, else the command and what it said.
std::string run(const std::string& command) {
  // Appending 2>&1 folds the command's error messages into the text read back.
  FILE* output = ::popen((command + " 2>&1").c_str(), "r");
  if (output == nullptr) return "cannot run \"" + command + "\"";
  std::string said;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, output) != nullptr) said += buffer;
  // pclose gives the command's exit status, which is 0 only on success.
  if (::pclose(output) == 0) return "";
  return "\"" + command + "\" failed (package iproute2; the tests need root): " + said;
}

std::string runAll(std::initializer_list<std::string> steps) {
  for (const std::string& step : steps)
    if (std::string failed = run(step); !failed.empty()) return failed;
  return "";
}

}  // namespace

// The process id in both names keeps test programs that run at the same time from sharing
// namespaces.
NamespacePair::NamespacePair()
    : responder("zkdisc" + std::to_string(::getpid()) + "r"), scanner("zkdisc" + std::to_string(::getpid()) + "s") {}

NamespacePair::~NamespacePair() {
  std::system(("ip netns del " + responder + " 2>/dev/null").c_str());
  std::system(("ip netns del " + scanner + " 2>/dev/null").c_str());
}

std::string NamespacePair::create() const {
  const std::string r = "ip -n " + responder + " ";
  const std::string s = "ip -n " + scanner + " ";
  // Both namespaces are added first because the veth is created inside the responder's namespace
  // and its peer is moved into the scanner's.
  return runAll({
      "ip netns add " + responder,
      "ip netns add " + scanner,
      r + "link add zkr address 02:5a:00:00:00:01 type veth peer name zks netns " + scanner,
      r + "addr add 10.91.0.1/24 dev zkr",
      s + "addr add 10.91.0.2/24 dev zks",
      r + "link set lo up",
      s + "link set lo up",
      r + "link set zkr up",
      s + "link set zks up",
      r + "route add default dev zkr",
      s + "route add default dev zks",
  });
}

std::string NamespacePair::moveScannerOffSubnet() const {
  const std::string s = "ip -n " + scanner + " ";
  // route replace succeeds whether or not the old default route survived the flush.
  return runAll({s + "addr flush dev zks", s + "addr add 10.92.0.2/24 dev zks", s + "route replace default dev zks"});
}

std::string NamespacePair::dropScannerRoute() const { return run("ip -n " + scanner + " addr flush dev zks"); }

std::string enterNamedNamespace(const std::string& name) {
  const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open namespace " + name + ": " + std::strerror(errno);
  const int result = ::setns(fd, CLONE_NEWNET);
  // errno is saved before close, which may change it.
  const int error = errno;
  ::close(fd);
  return result == 0 ? "" : "cannot enter namespace " + name + ": " + std::strerror(error);
}

}  // namespace zeltest
