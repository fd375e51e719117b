// Peers that shut down their write side once their requests are out and
// read the answers afterwards, as "send a batch, then drain" scripts do
// (Python, stream_peer.py): the end of their input ends their requests,
// not the answers still queued for them. Peers that then never read, or
// reset, are let go.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/server_test_util.h"
#include "support/background_process.h"
#include "support/external_tool.h"
#include "support/tls_credentials.h"

namespace {

using namespace servertest;
using zeltest::BackgroundProcess;
using zeltest::RawClient;

constexpr uint32_t kEcho = 0x0A010C31;
// Answered with as many pattern bytes as its payload asks, from offset num.
constexpr uint32_t kSized = 0x0A0C0C31;
// An echo whose handler also shortens the connection's live check.
constexpr uint32_t kEchoShortLiveCheck = 0x0A0B0C31;
constexpr int kHttpAnswerBytes = 20000000;
constexpr int kShortLiveCheckMs = 300;

// Bytes (7 k) mod 251 from offset 0, as the peer expects them.
const std::vector<char>& answerPattern() {
  static const std::vector<char>* const bytes = [] {
    auto* pattern = new std::vector<char>(kHttpAnswerBytes);
    for (int k = 0; k < kHttpAnswerBytes; ++k) (*pattern)[k] = static_cast<char>((k % 251) * 7 % 251);
    return pattern;
  }();
  return *bytes;
}

// The HTTP answer: as many pattern bytes as the body asks for, in one send.
void answerAsAsked(zelkit::ZelSessionRef const& session, zelkit::ZelHeader&, zelkit::ZelInputStream& request) {
  const int length = request.available();
  const std::string body(reinterpret_cast<const char*>(request.skip(length)), static_cast<size_t>(length));
  session->send(answerPattern().data(), std::min(std::atoi(body.c_str()), kHttpAnswerBytes), 0);
}

void sizedReply(zelkit::ZelSessionRef const& session, zelkit::ZelHeader& header, zelkit::ZelInputStream& request) {
  const int size = std::min(static_cast<int>(request.readULong()), kHttpAnswerBytes - 251);
  zelkit::ZelOutputStream reply(answerPattern().data() + header.num % 251, size);
  session->respond(header, reply);
}

void echoWithShortLiveCheck(zelkit::ZelSessionRef const& session, zelkit::ZelHeader& header,
                            zelkit::ZelInputStream& request) {
  static_cast<TestSession*>(session.get())->setTimeout(kShortLiveCheckMs);
  echoPayload(session, header, request);
}

zelkit::ZelSession::TransferMode httpMode = zelkit::ZelSession::BlockRequests;

class ModeSession : public TestSession {
 public:
  ModeSession() { setTransferMode(httpMode); }
  int onHttpHeader(int, const char**, int) override { return 200; }
};

class ModeServer : public TestServer {
 public:
  zelkit::ZelSession* createSession() override { return new ModeSession(); }
};

class HalfClosingPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    server.registerCallback(kEcho, echoPayload);
    server.registerCallback(kSized, sizedReply);
    server.registerCallback(kEchoShortLiveCheck, echoWithShortLiveCheck);
    server.bindHttpPort(httpPort, false, answerAsAsked);
    server.bindHttpPort(httpsPort, true, answerAsAsked);
    server.start(zelPort);
  }

  // Never destroyed: the worker may still call into it as the test ends.
  ModeServer& server = *new ModeServer();
  const uint16_t zelPort = zeltest::freeLoopbackPort();
  const uint16_t httpPort = zeltest::freeLoopbackPort();
  const uint16_t httpsPort = zeltest::freeLoopbackPort();
};

TEST_F(HalfClosingPeer, ReadsEveryReplyQueuedBeforeItsEnd) {
  ZELKIT_REQUIRE_TOOL("python3");
  struct Case {
    const char* transport;
    uint16_t port;
    int count;
    bool sized;  // 4-byte requests for 60,000-byte replies: the end comes while most are queued
  };
  const Case cases[] = {{"plain", zelPort, 200, false}, {"tunnel", httpPort, 200, false},
                        {"tls", httpsPort, 200, false}, {"plain", zelPort, 100, true},
                        {"tunnel", httpPort, 100, true}, {"tls", httpsPort, 100, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.transport) + (c.sized ? ", sized replies" : ", echoes"));
    std::vector<std::string> argv = {"python3", zeltest::streamPeerScript(), "half-close", "--port",
                                     std::to_string(c.port), "--transport", c.transport, "--count",
                                     std::to_string(c.count), "--size", "60000"};
    if (c.sized) argv.push_back("--sized");
    BackgroundProcess peer(argv);
    EXPECT_EQ(peer.waitForExit(60s), 0);
    EXPECT_NE(peer.output().find("REPLIES " + std::to_string(c.count) + " in order"), std::string::npos)
        << peer.output();
  }
}

TEST_F(HalfClosingPeer, ReadsAWholeHttpAnswer) {
  ZELKIT_REQUIRE_TOOL("python3");
  struct Case {
    const char* name;
    zelkit::ZelSession::TransferMode mode;
    bool tls;
  };
  const Case cases[] = {{"blocks", zelkit::ZelSession::BlockRequests, false},
                        {"streamed", zelkit::ZelSession::StreamedBody, false},
                        {"blocks over TLS", zelkit::ZelSession::BlockRequests, true},
                        {"streamed over TLS", zelkit::ZelSession::StreamedBody, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httpMode = c.mode;
    std::vector<std::string> argv = {"python3", zeltest::streamPeerScript(), "http-posts", "--port",
                                     std::to_string(c.tls ? httpsPort : httpPort), "--size",
                                     std::to_string(kHttpAnswerBytes), "--half-close"};
    if (c.tls) argv.push_back("--tls");
    BackgroundProcess peer(argv);
    EXPECT_EQ(peer.waitForExit(60s), 0);
    EXPECT_NE(peer.output().find("RECEIVED " + std::to_string(kHttpAnswerBytes + 6) + " bytes, whole"),
              std::string::npos)
        << peer.output();
  }
}

// Past its end of input a peer shows life only by reading: one that stops
// reading, or resets, loses its connection and session.
TEST_F(HalfClosingPeer, ThatStopsReadingOrResetsIsLetGo) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "never reads");
    RawClient client(zelPort);
    ASSERT_TRUE(client.connected());
    // Replies far beyond what the socket buffers hold.
    const Bytes payload(60000, 0x5A);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(client.sendRequest(kEchoShortLiveCheck, payload));
    client.shutdownWrite();
    ASSERT_TRUE(waitUntil([] { return acceptedConnectionCount() == 1; }));
    if (reset) client.reset();
    EXPECT_TRUE(waitUntil([] { return acceptedConnectionCount() == 0 && !anySession(); }, 10s));
  }
}

}  // namespace
