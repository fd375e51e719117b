#pragma once

// Two network namespaces of a test's own joined by a veth pair: a device's
// (10.91.0.1/24, MAC 02:5a:00:00:00:01) and a scanner's (10.91.0.2/24), each
// with a default route on its end, which covers the broadcast address and
// the multicast range. Removed with the object, whatever the test's outcome.
// Making them needs root and iproute2.

#include <string>

namespace zeltest {

class NamespacePair {
 public:
  NamespacePair();
  ~NamespacePair();
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  // "" on success, else the step that failed and what it said.
  std::string create() const;
  // Puts the scanner's end on another subnet than the device's.
  std::string moveScannerOffSubnet() const;
  // Takes the scanner's address and route away: its broadcasts cannot leave.
  std::string dropScannerRoute() const;

  const std::string responder;
  const std::string scanner;
};

// Moves the calling thread (and what it starts later) into a namespace made
// with `ip netns add`; "" on success, else what failed.
std::string enterNamedNamespace(const std::string& name);

}  // namespace zeltest
