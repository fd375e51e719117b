/*
 * Turns ZELKIT_STREAM_SEEDS, or the defaults when it is unset or empty, into a list of seeds
 * written as commas and inclusive dash ranges, and builds the command that reruns a single seed.
 */
#include "support/stream_seeds.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace zeltest {

namespace {

uint32_t parseSeed(const std::string& text, const std::string& list) {
  size_t used = 0;
  unsigned long value = 0;
  // stoul's exceptions and trailing text such as "12x" both leave used short of the text's size,
  // so both are rejected as malformed.
  try {
    value = std::stoul(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (text.empty() || used != text.size() || value > UINT32_MAX)
    throw std::invalid_argument("ZELKIT_STREAM_SEEDS: \"" + list + "\" is no list of seeds and ranges");
  return static_cast<uint32_t>(value);
}

std::vector<uint32_t> parseSeeds(const std::string& list) {
  std::vector<uint32_t> seeds;
  std::istringstream items(list);
  for (std::string item; std::getline(items, item, ',');) {
    const size_t dash = item.find('-');
    if (dash == std::string::npos) {
      seeds.push_back(parseSeed(item, list));
      continue;
    }
    const uint32_t first = parseSeed(item.substr(0, dash), list);
    const uint32_t last = parseSeed(item.substr(dash + 1), list);
    // A 64-bit counter lets a range ending at UINT32_MAX stop, and a range whose first seed
    // exceeds its last adds nothing.
    for (uint64_t seed = first; seed <= last; ++seed) seeds.push_back(static_cast<uint32_t>(seed));
  }
  // Empty items such as "3,,4" already throw in parseSeed, and an empty list reaches this point
  // with no seeds.
  if (seeds.empty()) throw std::invalid_argument("ZELKIT_STREAM_SEEDS: \"" + list + "\" names no seed");
  return seeds;
}

}  // namespace

std::vector<uint32_t> streamSeeds(const std::string& defaults) {
  const char* chosen = std::getenv("ZELKIT_STREAM_SEEDS");
  return parseSeeds(chosen != nullptr && *chosen != '\0' ? chosen : defaults);
}

std::string streamHarnessScript() { return std::string(ZELKIT_SOURCE_DIR) + "/tests/support/stream_harness.py"; }

std::string streamReplayCommand(uint32_t seed, const std::string& testName) {
  char program[4096] = {};
  // readlink writes no terminator, so the returned length bounds the name.
  const ssize_t length = ::readlink("/proc/self/exe", program, sizeof program - 1);
  return "ZELKIT_STREAM_SEEDS=" + std::to_string(seed) + " " +
         (length > 0 ? std::string(program, static_cast<size_t>(length)) : "<test program>") + " --gtest_filter='" +
         testName + "'";
}

}  // namespace zeltest
