#pragma once

// Seeds of the stream harness, whose outside peer (stream_harness.py) draws
// its schedule from one. CI runs a few; ZELKIT_STREAM_SEEDS picks others:
// "17" replays one, "1-500" runs many, "3,9,40-45" a list.

#include <cstdint>
#include <string>
#include <vector>

namespace zeltest {

// The seeds named by ZELKIT_STREAM_SEEDS, or by defaults when it is unset,
// in the same notation. Throws std::invalid_argument for a malformed list.
std::vector<uint32_t> streamSeeds(const std::string& defaults);

// The path of stream_harness.py.
std::string streamHarnessScript();

// The command that runs the test ("Suite.Name") of this program with this
// seed alone.
std::string streamReplayCommand(uint32_t seed, const std::string& testName);

}  // namespace zeltest
