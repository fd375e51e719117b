#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "memory/failing_allocations.h"
#include "server/server_test_util.h"
#include "support/background_process.h"
#include "support/external_tool.h"
#include "support/log_lines.h"
#include "support/tls_credentials.h"

// A server whose worker runs out of memory while its peers send large
// requests: the connection the allocation was for is closed, and the
// server, its worker and the other connections go on.

namespace {

using namespace servertest;
using zeltest::BackgroundProcess;
using zeltest::RawClient;

constexpr uint32_t kEcho = 0x0A010C31;
constexpr int kPeers = 3;

Bytes pattern(size_t size, int seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i + static_cast<size_t>(seed)) * 7 + 3);
  return bytes;
}

std::vector<Bytes> echoRequestFrames(const Bytes& payload, uint8_t transactionId) {
  zeltest::FrameHeader header;
  header.tag = kEcho;
  header.modeByte = zeltest::kModeRequest;
  header.transactionId = transactionId;
  return zeltest::encodeFragments(header, payload);
}

// Logged-in peers hold fragment chains the server keeps, frame by frame,
// until their last frames come; the block one of the frames is to be
// received into cannot be made.
TEST(ServerOutOfMemory, PeersHoldingUnfinishedChains) {
  // Never destroyed: the worker may still call into it as the test ends.
  TestServer& server = *new TestServer();
  server.registerCallback(kEcho, echoPayload);
  const uint16_t port = zeltest::freeLoopbackPort();
  server.start(port);
  constexpr int kFramesEach = 8;
  std::vector<std::unique_ptr<RawClient>> peers;
  std::vector<std::vector<Bytes>> chains;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(rawLogin(*peers.back(), 2));
    chains.push_back(echoRequestFrames(pattern(kFramesEach * zeltest::kMaxFragmentPayload - 100, i), 7));
  }

  // Each chain's block is made at its first frame and grows as more come:
  // the first growth of the second peer's fails, in the middle of the chains.
  memorytest::failWorkerAllocation(60000, kPeers + 2);
  // The peers take turns; the writes of the one closed may fail.
  for (int n = 0; n + 1 < kFramesEach; ++n)
    for (int i = 0; i < kPeers; ++i) peers[i]->write(chains[i][n]);
  ASSERT_TRUE(waitUntil(memorytest::allocationFailed, 10s));
  for (int i = 0; i < kPeers; ++i) peers[i]->write(chains[i].back());

  int echoed = 0;
  for (int i = 0; i < kPeers; ++i) {
    SCOPED_TRACE(i);
    const auto reply = peers[i]->readJoinedPayload(10s);
    if (reply) {
      ++echoed;
      EXPECT_TRUE(*reply == pattern(kFramesEach * zeltest::kMaxFragmentPayload - 100, i));
    } else {
      EXPECT_TRUE(peers[i]->readToEnd(5s)) << "neither answered nor closed";
    }
  }
  EXPECT_EQ(echoed, kPeers - 1);

  RawClient next(port);
  ASSERT_TRUE(rawLogin(next, 2));
  const auto reply = next.call(kEcho, pattern(100, 9));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, pattern(100, 9));
}

// The same inside TLS, the tunnel and a challenge login, with Python's ssl
// module as the peers: the request joined from one of their chains cannot
// be made.
TEST(ServerOutOfMemory, JoinedRequestsInsideTls) {
  ZELKIT_REQUIRE_TOOL("python3");
  zeltest::TlsCredentials credentials;
  ASSERT_EQ(installSslKeys(credentials), 0);
  TestServer& server = *new TestServer();
  server.registerCallback(kEcho, echoPayload);
  const uint16_t httpsPort = zeltest::freeLoopbackPort();
  server.bindHttpPort(httpsPort, true, nullptr);
  server.start(0);
  constexpr size_t kSize = 3 << 20;
  auto echoClient = [&] {
    return std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "python3", zeltest::tlsPeerScript(), "echo", "--port", std::to_string(httpsPort), "--user", "u",
        "--password", "pw", "--sizes", std::to_string(kSize)});
  };
  const std::string whole = "ECHO " + std::to_string(kSize) + " ok " + std::to_string(kSize);

  memorytest::failWorkerAllocation(2 << 20);
  std::vector<std::unique_ptr<BackgroundProcess>> clients;
  for (int i = 0; i < kPeers; ++i) clients.push_back(echoClient());
  int echoed = 0;
  for (auto& client : clients) {
    const auto status = client->waitForExit(60s);
    ASSERT_TRUE(status) << client->output();
    if (client->output().find(whole) != std::string::npos)
      ++echoed;
    else
      EXPECT_NE(*status, 0) << client->output();
  }
  EXPECT_TRUE(memorytest::allocationFailed());
  EXPECT_EQ(echoed, kPeers - 1);

  const auto next = echoClient();
  ASSERT_EQ(next->waitForExit(60s), 0) << next->output();
  EXPECT_NE(next->output().find(whole), std::string::npos) << next->output();
}

// POST bodies on the HTTP port, from curl: the buffer one of them needs
// cannot be made.
std::atomic<int> bodiesWhole{0};

void countWholeBody(zelkit::ZelSessionRef const&, zelkit::ZelHeader&, zelkit::ZelInputStream& request) {
  const Bytes expected = pattern(3 << 20, 5);
  if (request.available() == static_cast<int>(expected.size()) &&
      std::equal(expected.begin(), expected.end(), request.skip(request.available())))
    ++bodiesWhole;
}

TEST(ServerOutOfMemory, PostBodiesOnTheHttpPort) {
  ZELKIT_REQUIRE_TOOL("curl");
  HttpPostServer& server = *new HttpPostServer();
  const uint16_t httpPort = zeltest::freeLoopbackPort();
  server.bindHttpPort(httpPort, false, countWholeBody);
  server.start(0);
  struct RemovedAfterwards {
    std::filesystem::path path;
    ~RemovedAfterwards() { std::filesystem::remove_all(path); }
  } directory{zeltest::temporaryDirectory("out-of-memory")};
  const std::filesystem::path body = directory.path / "body";
  {
    const Bytes bytes = pattern(3 << 20, 5);
    std::ofstream(body, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
  }
  auto post = [&] {
    return std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "curl", "-sS", "--http0.9", "-H", "Expect:", "--data-binary", "@" + body.string(),
        "http://127.0.0.1:" + std::to_string(httpPort) + "/x"});
  };

  memorytest::failWorkerAllocation(2 << 20);
  std::vector<std::unique_ptr<BackgroundProcess>> clients;
  for (int i = 0; i < kPeers; ++i) clients.push_back(post());
  for (auto& client : clients) ASSERT_TRUE(client->waitForExit(60s)) << client->output();
  EXPECT_TRUE(memorytest::allocationFailed());
  EXPECT_EQ(bodiesWhole, kPeers - 1);

  const auto next = post();
  ASSERT_EQ(next->waitForExit(60s), 0) << next->output();
  EXPECT_TRUE(waitUntil([] { return bodiesWhole == kPeers; }));
}

}  // namespace
