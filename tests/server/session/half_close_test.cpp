// Peers that shut down their write side once their requests are out and
// read the answers afterwards, as "send a batch, then drain" scripts do
// (Python, stream_peer.py): the end of their input ends their requests,
// not the answers still queued for them. Peers that then never read, or
// reset, are let go.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "server/server_test_util.h"
#include "support/background_process.h"
#include "support/external_tool.h"
#include "support/tls_credentials.h"

namespace {

using namespace servertest;
using zeltest::BackgroundProcess;

constexpr uint32_t kEcho = 0x0A010C31;
// Answered with as many pattern bytes as its payload asks, from offset num.
constexpr uint32_t kSized = 0x0A0C0C31;
constexpr int kHttpAnswerBytes = 20000000;
constexpr int kShortLiveCheckMs = 300;

// A live-check interval the request asks its handler to set; 0 leaves it.
void setLiveCheck(zelkit::ZelSessionRef const& session, int milliseconds) {
  if (milliseconds > 0) static_cast<TestSession*>(session.get())->setTimeout(milliseconds);
}
// Bytes (7 k) mod 251 from offset 0, as the peer expects them.
const std::vector<char>& answerPattern() {
  static const std::vector<char>* const bytes = [] {
    auto* pattern = new std::vector<char>(kHttpAnswerBytes);
    for (int k = 0; k < kHttpAnswerBytes; ++k) (*pattern)[k] = static_cast<char>((k % 251) * 7 % 251);
    return pattern;
  }();
  return *bytes;
}

// The HTTP answer: as many pattern bytes as the body ("<size> [<live check>]")
// asks for, in one send.
void answerAsAsked(zelkit::ZelSessionRef const& session, zelkit::ZelHeader&, zelkit::ZelInputStream& request) {
  const int length = request.available();
  const std::string body(reinterpret_cast<const char*>(request.skip(length)), static_cast<size_t>(length));
  int size = 0;
  int liveCheckMs = 0;
  std::sscanf(body.c_str(), "%d %d", &size, &liveCheckMs);
  setLiveCheck(session, liveCheckMs);
  session->send(answerPattern().data(), std::min(size, kHttpAnswerBytes), 0);
}

// The payload: the size asked for, and the live-check interval to set.
void sizedReply(zelkit::ZelSessionRef const& session, zelkit::ZelHeader& header, zelkit::ZelInputStream& request) {
  const int size = std::min(static_cast<int>(request.readULong()), kHttpAnswerBytes - 251);
  setLiveCheck(session, static_cast<int>(request.readULong()));
  zelkit::ZelOutputStream reply(answerPattern().data() + header.num % 251, size);
  session->respond(header, reply);
}

class HalfClosingPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    nextHttpMode = zelkit::ZelSession::BlockRequests;
    server.registerCallback(kEcho, echoPayload);
    server.registerCallback(kSized, sizedReply);
    server.bindHttpPort(httpPort, false, answerAsAsked);
    server.bindHttpPort(httpsPort, true, answerAsAsked);
    server.start(zelPort);
  }

  // Never destroyed: the worker may still call into it as the test ends.
  HttpModeServer& server = *new HttpModeServer();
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
  for (const HttpModeCase& c : kHttpModeCases) {
    SCOPED_TRACE(c.name);
    nextHttpMode = c.mode;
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
// reading, or resets, loses its connection and session, whether its
// answers wait in the queue or in a handler's write (on the worker, where
// no live check runs meanwhile).
TEST_F(HalfClosingPeer, ThatStopsReadingOrResetsIsLetGo) {
  ZELKIT_REQUIRE_TOOL("python3");
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    zelkit::ZelSession::TransferMode mode;
  };
  const std::string liveCheck = std::to_string(kShortLiveCheckMs);
  const Case cases[] = {
      // Fewer than make the server pause its reading, so that it sees the end.
      {"replies", {"half-close", "--port", std::to_string(zelPort), "--transport", "plain", "--count", "50",
                   "--size", "60000", "--sized", "--live-check", liveCheck},
       zelkit::ZelSession::SingleRequest},
      {"HTTPS answer in blocks", {"http-posts", "--tls", "--port", std::to_string(httpsPort), "--size", "20000000",
                                  "--live-check", liveCheck, "--half-close"},
       zelkit::ZelSession::BlockRequests},
      {"HTTP answer of one request", {"http-posts", "--port", std::to_string(httpPort), "--size", "20000000",
                                      "--live-check", liveCheck, "--half-close"},
       zelkit::ZelSession::SingleRequest},
  };
  for (const Case& c : cases) {
    for (const char* how : {"hold", "reset"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + how);
      nextHttpMode = c.mode;
      std::vector<std::string> argv = {"python3", zeltest::streamPeerScript()};
      argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
      argv.insert(argv.end(), {"--stop", how});
      BackgroundProcess peer(argv);
      ASSERT_TRUE(peer.waitForLine(std::string(how) == "hold" ? "HOLDING" : "RESET", 10s)) << peer.output();
      EXPECT_TRUE(waitUntil([] { return acceptedConnectionCount() == 0 && !anySession(); }, 10s));
    }
  }
}

}  // namespace
