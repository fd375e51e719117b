// A device behind a slow link (Python, plain, tunnelled or TLS, reading a
// few KiB at a time): a large request to it outlasts the live check's interval and
// time-out together, and still succeeds while the device takes its bytes,
// even when the link stalls for a while; a device that stops taking them
// is closed by the live check, long before the request's own time-out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/engine_test_util.h"
#include "security/tls_connection/tls_device_util.h"
#include "support/external_tool.h"
#include "zelkit/client.h"
#include "zelkit/exceptions.h"

namespace {

using namespace tlstest;
using enginetest::Recorder;

constexpr int kRequestBytes = 4 << 20;
constexpr int kRequestTimeoutMs = 60000;

zeltest::Bytes pattern(size_t size) {
  zeltest::Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

// The echo of the payload, and the error its request ended with.
struct Outcome {
  int errorCode = -1;  // -1: no outcome within the time
  zeltest::Bytes echoed;
};

Outcome echo(zelkit::ZelClient& client, const zeltest::Bytes& payload, int timeoutMs) {
  zelkit::ZelOutputStream out;
  out.write(payload.data(), static_cast<int>(payload.size()));
  Recorder replies;
  client.sendRequest(timeoutMs, kTagEcho, out, Recorder::callback, &replies);
  const auto reply = replies.waitFor(kTagEcho, std::chrono::milliseconds(timeoutMs + 10000));
  if (!reply) return {};
  return {reply->errorCode, reply->payload};
}

struct Case {
  const char* name;
  const char* scheme;  // zelp, http (the tunnel) or https
  std::vector<std::string> deviceOptions;
  int defaultTimeoutMs;  // the live check's time-out
  bool succeeds;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class SlowDevice : public ::testing::TestWithParam<Case> {};

// 16 KiB every 16 ms: about 1 MB/s, so 4 MiB take 4 s; the live check
// (interval 1 s) would end the connection after 3.4 s at the latest.
const Case kCases[] = {
    {"TlsReadingSteadily", "https", {"--read-pace", "16384,16"}, 1000, true},
    {"TunnelReadingSteadily", "http", {"--read-pace", "16384,16"}, 1000, true},
    // The link stalls for 3.4 s after 1 MiB: the live check goes out in the
    // stall, behind the request, and runs out of time after it.
    {"PlainStallingForAWhile", "zelp", {"--read-pace", "16384,16", "--read-pause", "1048576,3400"}, 3000, true},
    {"PlainNoLongerReading", "zelp", {"--read-pause", "262144,600000"}, 1000, false},
};

TEST_P(SlowDevice, LargeRequestLivesWhileTheDeviceTakesItsBytes) {
  ZELKIT_REQUIRE_TOOL("python3");
  const Case& c = GetParam();
  std::vector<std::string> options = c.deviceOptions;
  options.insert(options.end(), {"--rcvbuf", "16384"});
  const std::string scheme = c.scheme;
  if (scheme != "https") options.push_back("--plain");
  PythonDevice device(0, options);
  const std::string url = scheme + "://u:pw@127.0.0.1:" + std::to_string(device.port());
  zelkit::ZelClient client(url.c_str(), 0, 0);
  const zeltest::Bytes small = pattern(16);
  ASSERT_EQ(echo(client, small, 20000).echoed, small) << "the device does not answer";
  zelkit::ZelClient::setDefaultTimeout(c.defaultTimeoutMs);
  client.setLiveCheckInterval(1);

  const zeltest::Bytes payload = pattern(kRequestBytes);
  const Outcome outcome = echo(client, payload, kRequestTimeoutMs);
  if (c.succeeds) {
    EXPECT_EQ(outcome.errorCode, 0);
    EXPECT_TRUE(outcome.echoed == payload) << outcome.echoed.size() << " bytes back";
  } else {
    // Closed by the live check, not timed out.
    EXPECT_EQ(outcome.errorCode, zelkit::ConnectionReset);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, SlowDevice, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
