// The memory large messages took comes back once the traffic has gone
// quiet: after a few housekeeping passes (counted by a timer that fires at
// each, not timed) the process is about as large as it was before them, on
// the side of a client and on the side of a server.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/server_test_util.h"
#include "support/background_process.h"
#include "support/external_tool.h"
#include "support/tls_credentials.h"
#include "zelkit/client.h"
#include "zelkit/system.h"

namespace {

using namespace servertest;
using zeltest::RawClient;

constexpr uint32_t kEcho = 0x0A010C31;  // tls_peer.py's device and the server below answer it with the payload
constexpr size_t kLarge = 16 << 20;
// What may stay: the connections' buffers, the small packets kept, the
// heap's own bookkeeping.
constexpr long kLeftOver = 8L << 20;

uint8_t patternByte(size_t i) { return static_cast<uint8_t>(i * 7 + i / 251); }

// Housekeeping passes, counted by a timer due at every one of them.
class PassCounter {
 public:
  PassCounter() {
    zelkit::ZelOutputStream none;
    zelkit::System::setTimer(1, 1, &PassCounter::onPass, this, none);
  }
  ~PassCounter() {
    zelkit::ZelOutputStream none;
    zelkit::System::setTimer(0, 0, &PassCounter::onPass, this, none);
  }
  // Waits for that many more passes; the time-out only bounds a stuck worker.
  bool waitFor(int passes) {
    const int target = passes_ + passes;
    return waitUntil([&] { return passes_ >= target; }, 60s);
  }

 private:
  static void onPass(void* counter, zelkit::ZelHeader&, zelkit::ZelInputStream&) {
    ++static_cast<PassCounter*>(counter)->passes_;
  }
  std::atomic<int> passes_{0};
};

// Resident size once the traffic before has been quiet for a few passes.
long residentWhenQuiet(PassCounter& passes) {
  EXPECT_TRUE(passes.waitFor(5));
  return residentBytes();
}

// The sanitizers' allocators keep freed memory by design.
constexpr bool kUnderSanitizers =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// The payload is written straight into the request and compared where the
// reply holds it: the test itself holds no large buffer of its own.
bool largeEcho(zelkit::ZelClient& client, size_t size) {
  zelkit::ZelOutputStream request;
  uint8_t* payload = request.reserve(static_cast<int>(size));
  for (size_t i = 0; i < size; ++i) payload[i] = patternByte(i);
  zelkit::ZelInputStream reply;
  client.sendRequest(60000, kEcho, request, reply);
  reply.wait();
  if (reply.available() != static_cast<int>(size)) return false;
  const unsigned char* echoed = reply.skip(static_cast<int>(size));
  for (size_t i = 0; i < size; ++i)
    if (echoed[i] != patternByte(i)) return false;
  return true;
}

TEST(ResidentMemory, ClientAfterALargeEcho) {
  if (kUnderSanitizers) GTEST_SKIP() << "the sanitizers' allocator keeps freed memory";
  ZELKIT_REQUIRE_TOOL("python3");
  zeltest::TlsCredentials credentials;
  zeltest::BackgroundProcess device({"python3", zeltest::tlsPeerScript(), "device", "--cert",
                                     credentials.certificatePath, "--key", credentials.keyPath, "--plain"});
  const auto listening = device.waitForLine("LISTENING ", 10s);
  ASSERT_TRUE(listening);
  zelkit::ZelClient client(("zelp://u:pw@127.0.0.1:" + listening->substr(listening->find(' ') + 1)).c_str(), 0, 0);
  PassCounter passes;
  ASSERT_TRUE(largeEcho(client, 100));
  const long before = residentWhenQuiet(passes);

  ASSERT_TRUE(largeEcho(client, kLarge));
  const long after = residentWhenQuiet(passes);
  EXPECT_LE(after - before, kLeftOver) << before << " bytes before, " << after << " after";
}

Bytes pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = patternByte(i);
  return bytes;
}

// A peer echoes a large request, and peers leave chains they never finish
// behind when they go.
TEST(ResidentMemory, ServerAfterALargeEchoAndAbandonedChains) {
  if (kUnderSanitizers) GTEST_SKIP() << "the sanitizers' allocator keeps freed memory";
  // Never destroyed: the worker may still call into it as the test ends.
  TestServer& server = *new TestServer();
  server.registerCallback(kEcho, echoPayload);
  const uint16_t port = zeltest::freeLoopbackPort();
  server.start(port);
  PassCounter passes;
  RawClient client(port);
  ASSERT_TRUE(rawLogin(client, 2));
  ASSERT_TRUE(client.call(kEcho, pattern(100)));
  zeltest::FrameHeader header;
  header.tag = kEcho;
  header.modeByte = zeltest::kModeRequest;
  header.transactionId = 9;
  std::vector<Bytes> frames = zeltest::encodeFragments(header, pattern(kLarge));
  const long before = residentWhenQuiet(passes);

  for (const Bytes& frame : frames) ASSERT_TRUE(client.write(frame));
  Bytes echoed;
  while (echoed.size() < kLarge) {
    const auto reply = client.readFrame(20s);
    ASSERT_TRUE(reply);
    echoed.insert(echoed.end(), reply->payload.begin(), reply->payload.end());
  }
  EXPECT_TRUE(echoed == pattern(kLarge));
  for (int peer = 0; peer < 2; ++peer) {
    RawClient leaving(port);
    ASSERT_TRUE(rawLogin(leaving, 2));
    for (size_t n = 0; n + 1 < frames.size(); ++n) ASSERT_TRUE(leaving.write(frames[n]));
    // Then bytes that are no frame: the server closes once it has read the
    // frames before them.
    ASSERT_TRUE(leaving.write(Bytes{'g', 'o', 'n', 'e'}));
    ASSERT_TRUE(leaving.readToEnd(20s));
  }
  echoed = Bytes();
  frames = std::vector<Bytes>();
  const long after = residentWhenQuiet(passes);
  EXPECT_LE(after - before, kLeftOver) << before << " bytes before, " << after << " after";
}

}  // namespace
