#pragma once

// The plan that the stream harness's device (stream_harness.py device) prints
// before it listens: the transport, and groups of requests with the way it
// answers each and the messages it pushes between their fragments (see
// stream_plan.py for the lines).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace streamtest {

struct PlannedRequest {
  uint32_t id = 0;
  uint32_t tag = 0;
  bool sync = false;
  size_t reply = 0;
  bool strict = true;  // delivered whole with error 0; else whole or failed
  std::string how;
};

struct PlannedMessage {
  uint32_t id = 0;
  uint32_t tag = 0;
  size_t size = 0;
  bool strict = true;  // delivered once, whole; else whole, failed or not at all
  std::string how;
};

struct PlannedGroup {
  std::string kind;
  std::vector<PlannedRequest> requests;  // in the order they are sent
  std::vector<PlannedMessage> messages;
  // The strict replies ("r<id>") and messages ("m<id>") in the order their
  // last frames are written.
  std::vector<std::string> order;
};

struct DevicePlan {
  std::string transport;  // plain, tunnel or tls
  std::vector<PlannedGroup> groups;
};

// The plan in the device's output up to its "LISTENING" line; nothing, and
// error set, when a line does not read.
std::optional<DevicePlan> readDevicePlan(const std::string& output, std::string& error);

}  // namespace streamtest
