/*
 * Reads the device's printed plan line by line. A TRANSPORT line sets the transport, each GROUP
 * line opens a group that the REQUEST, MESSAGE and ORDER lines after it fill, and the first
 * LISTENING line ends the plan. A blank line, an unknown word, or a request, message or order line
 * before the first group makes the read fail.
 */
#include "client/zel_client/device_plan.h"

#include <sstream>

namespace streamtest {

namespace {

// True only for "strict" or "lenient"; any other word, or none, marks the line unreadable.
bool readStrictness(std::istringstream& in, bool& strict) {
  std::string word;
  in >> word;
  strict = word == "strict";
  return word == "strict" || word == "lenient";
}

std::string rest(std::istringstream& in) {
  std::string text;
  std::getline(in >> std::ws, text);
  return text;
}

bool readRequest(std::istringstream& in, PlannedRequest& request) {
  std::string mode;
  in >> request.id >> std::hex >> request.tag >> std::dec >> mode >> request.reply;
  request.sync = mode == "sync";
  if (!in || (mode != "sync" && mode != "async") || !readStrictness(in, request.strict)) return false;
  request.how = rest(in);
  return true;
}

bool readMessage(std::istringstream& in, PlannedMessage& message) {
  in >> message.id >> std::hex >> message.tag >> std::dec >> message.size;
  if (!in || !readStrictness(in, message.strict)) return false;
  message.how = rest(in);
  return true;
}

}  // namespace

std::optional<DevicePlan> readDevicePlan(const std::string& output, std::string& error) {
  DevicePlan plan;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    bool read = true;
    if (word == "LISTENING") {
      // A LISTENING line without a transport or a group ends reading without a plan, which is then
      // reported as the missing-plan error below.
      if (plan.transport.empty() || plan.groups.empty()) break;
      return plan;
    } else if (word == "TRANSPORT") {
      in >> plan.transport;
    } else if (word == "GROUP") {
      plan.groups.emplace_back();
      in >> plan.groups.back().kind;
    } else if (plan.groups.empty()) {
      read = false;
    } else if (word == "REQUEST") {
      read = readRequest(in, plan.groups.back().requests.emplace_back());
    } else if (word == "MESSAGE") {
      read = readMessage(in, plan.groups.back().messages.emplace_back());
    } else if (word == "ORDER") {
      for (std::string token; in >> token;) plan.groups.back().order.push_back(token);
    } else {
      read = false;
    }
    if (!read) {
      error = "unreadable plan line: " + line;
      return std::nullopt;
    }
  }
  // An error the caller already put in error is kept.
  if (error.empty()) error = "no plan before LISTENING in:\n" + output;
  return std::nullopt;
}

}  // namespace streamtest
