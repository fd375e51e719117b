// The server's byte stream as an outside peer drives it (stream_harness.py
// client, Python sockets and ssl with its own framing), through schedules
// drawn from seeds: the Zel port, the HTTP and HTTPS tunnels and HTTP
// requests on both ports, several connections at once; fragmented requests
// cut anywhere, other requests written between their fragments, writes
// and TLS records cut at any byte, half-closes, slow and stalled reading,
// resets, raw sends behind replies, requests the server must refuse.
//
// The peer checks what it receives (each request answered once, in order,
// byte for byte; a raw frame right behind its reply; nothing lost at a
// half-close; an orderly end after a half-close or a refusal); the
// handlers here check that they are only ever given what was sent as one
// message. A failure names its seed and the command that replays it.

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/server_test_util.h"
#include "support/background_process.h"
#include "support/external_tool.h"
#include "support/stream_body.h"
#include "support/stream_seeds.h"
#include "support/tls_credentials.h"

namespace {

using namespace servertest;
using zeltest::BackgroundProcess;

// The peer's requests: a reply of the size asked for, then the raw frame asked for.
constexpr uint32_t kAnswer = 0x0A110C31;
constexpr uint32_t kAnswerOther = 0x0A120C31;
constexpr uint32_t kRaw = 0x0A130030;

// One seed for each theme of a first connection (stream_schedule.py): a few
// seconds in all.
constexpr char kDefaultSeeds[] = "1-5";

// What the handlers were given that was never sent as one message.
class Violations {
 public:
  void add(std::string text) {
    std::lock_guard<std::mutex> guard(mutex_);
    texts_.push_back(std::move(text));
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::exchange(texts_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

Violations& violations() {
  static auto* const recorded = new Violations();
  return *recorded;
}

// The request's payload when it is exactly one body; else the violation is
// recorded and the payload goes back as it came, for the peer to see.
std::optional<zeltest::StreamBodyFields> checkedBody(const char* who, zelkit::ZelInputStream& request,
                                                     zeltest::Bytes& bytes) {
  const int length = request.available();
  bytes.assign(static_cast<size_t>(length > 0 ? length : 0), 0);
  if (length > 0) std::memcpy(bytes.data(), request.skip(length), bytes.size());
  std::string problem;
  auto fields = zeltest::readStreamBody(bytes.data(), bytes.size(), problem);
  if (!fields) violations().add(std::string(who) + " was given " + problem);
  return fields;
}

void answerRequest(zelkit::ZelSessionRef const& session, zelkit::ZelHeader& header, zelkit::ZelInputStream& request) {
  zeltest::Bytes bytes;
  const auto fields = checkedBody("a Zel handler", request, bytes);
  const zeltest::Bytes reply = fields ? zeltest::streamBody(fields->id, fields->reply) : bytes;
  zelkit::ZelOutputStream payload(reply.data(), static_cast<int>(reply.size()));
  session->respond(header, payload);
  if (!fields || fields->raw == 0) return;
  zeltest::FrameHeader raw;
  raw.tag = kRaw;
  raw.modeByte = zeltest::kModeMessage;
  raw.transactionId = static_cast<uint8_t>(header.transactionId);
  const zeltest::Bytes frame = zeltest::encodeFrame(raw, zeltest::streamBody(fields->id, fields->raw));
  session->send(frame.data(), static_cast<int>(frame.size()), 0);
}

void answerPost(zelkit::ZelSessionRef const& session, zelkit::ZelHeader&, zelkit::ZelInputStream& request) {
  zeltest::Bytes bytes;
  const auto fields = checkedBody("an HTTP handler", request, bytes);
  const zeltest::Bytes answer = fields ? zeltest::streamBody(fields->id, fields->reply) : bytes;
  session->send(answer.data(), static_cast<int>(answer.size()), 0);
}

// Posts keep their connection for the next; a tunnel head is no post.
class StreamSession : public TestSession {
 public:
  int onHttpHeader(int lineCount, const char** lines, int) override {
    if (lineCount == 0 || std::strncmp(lines[0], "POST ", 5) != 0) return -1;
    setTransferMode(BlockRequests);
    return 200;
  }
};

class StreamServer : public TestServer {
 public:
  zelkit::ZelSession* createSession() override { return new StreamSession(); }
};

class StreamInvariants : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELKIT_REQUIRE_TOOL("python3");
    ASSERT_EQ(installSslKeys(credentials), 0);
    server.registerCallback(kAnswer, answerRequest);
    server.registerCallback(kAnswerOther, answerRequest);
    server.bindHttpPort(httpPort, false, answerPost);
    server.bindHttpPort(httpsPort, true, answerPost);
    server.start(zelPort);
  }

  zeltest::TlsCredentials credentials;
  // Never destroyed: the worker may still call into it as the test ends.
  StreamServer& server = *new StreamServer();
  const uint16_t zelPort = zeltest::freeLoopbackPort();
  const uint16_t httpPort = zeltest::freeLoopbackPort();
  const uint16_t httpsPort = zeltest::freeLoopbackPort();
};

TEST_F(StreamInvariants, EveryScheduleKeepsTheServersByteStream) {
  for (const uint32_t seed : zeltest::streamSeeds(kDefaultSeeds)) {
    BackgroundProcess peer({"python3", zeltest::streamHarnessScript(), "client", "--seed", std::to_string(seed),
                            "--zel-port", std::to_string(zelPort), "--http-port", std::to_string(httpPort),
                            "--https-port", std::to_string(httpsPort)});
    const auto status = peer.waitForExit(60s);
    std::string handlers;
    for (const std::string& violation : violations().take()) handlers += "  " + violation + "\n";
    if (status == 0 && handlers.empty()) continue;
    ADD_FAILURE() << "seed " << seed << ": the peer " << (status ? "exited " + std::to_string(*status) : "hung")
                  << (handlers.empty() ? "" : "; the handlers:\n" + handlers) << "\nreplay: "
                  << zeltest::streamReplayCommand(seed, "StreamInvariants.EveryScheduleKeepsTheServersByteStream")
                  << "\n" << peer.output();
  }
}

}  // namespace
