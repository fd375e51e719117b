#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "server/server_test_util.h"
#include "support/background_process.h"
#include "support/external_tool.h"
#include "support/interleaved_frames.h"
#include "support/tls_credentials.h"
#include "zelkit/exceptions.h"

// Requests whose frames interleave, from plain sockets with the test's own
// framing (on the Zel port, and through the tunnel of the HTTP port with
// the frames behind its head) and from Python's TLS client: each handler
// gets a request as it was sent, or the request is answered with an error.

namespace {

using namespace servertest;
using zeltest::RawClient;

constexpr uint32_t kEcho = 0x0A010C31;
constexpr uint32_t kEchoOther = 0x0A0D0C31;
constexpr uint8_t kMarkerId = 0x99;  // the last request of every case

struct Request {
  char name;
  uint32_t tag;
  uint8_t id;
};

// An answer, in the order they come: the echo of the whole request, or an
// error reply.
struct Answer {
  char to;
  uint8_t mode;
};

struct Case {
  const char* name;
  std::vector<Request> requests;
  std::vector<zeltest::FramePiece> pieces;
  std::vector<Answer> answers;
};

const Case kCases[] = {
    {"a request between the first and second fragment of another",
     {{'A', kEcho, 1}, {'B', kEchoOther, 2}},
     {{'A', 1000, false}, {'B', 50, true}, {'A', 1000, false}, {'A', 500, true}},
     {{'B', zeltest::kModeReply}, {'A', zeltest::kModeReply}}},
    {"requests of one tag whose fragments alternate",
     {{'A', kEcho, 3}, {'B', kEcho, 4}},
     {{'A', 1000, false}, {'B', 1000, false}, {'A', 10, true}, {'B', 20, true}},
     {{'A', zeltest::kModeReply}, {'B', zeltest::kModeReply}}},
    {"requests of two tags with one id whose fragments alternate",
     {{'A', kEcho, 5}, {'B', kEchoOther, 5}},
     {{'A', 700, false}, {'B', 800, false}, {'B', 3, true}, {'A', 4, true}},
     {{'B', zeltest::kModeReply}, {'A', zeltest::kModeReply}}},
    {"the last frame of a request under another tag",
     {{'A', kEcho, 6}, {'Z', kEchoOther, 6}},
     {{'A', 1000, false}, {'Z', 10, true}},
     {{'A', zeltest::kModeErrorReply}}},
    {"a frame of another tag and the request's id, then the rest of the request",
     {{'A', kEcho, 7}, {'Z', kEchoOther, 7}},
     {{'A', 1000, false}, {'Z', 10, true}, {'A', 1000, false}, {'A', 5, true}},
     {{'A', zeltest::kModeErrorReply}}},
};

Bytes pattern(size_t size, char seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + static_cast<size_t>(seed));
  return bytes;
}

// An answer in a line short enough to read in a failure: its payload as
// length and FNV-1a hash.
std::string answerLine(uint32_t tag, int mode, int id, const Bytes& payload) {
  uint32_t hash = 2166136261u;
  for (const uint8_t byte : payload) hash = (hash ^ byte) * 16777619u;
  char line[96];
  std::snprintf(line, sizeof line, "%08x mode %d id %d, %zu bytes %08x", tag, mode, id, payload.size(), hash);
  return line;
}

// tls_peer.py's lines "REPLY <tag> <mode> <id> <payload hex>" as answer
// lines, and its last line.
std::vector<std::string> printedAnswers(const std::string& output) {
  std::vector<std::string> answers;
  std::istringstream lines(output);
  std::string word;
  while (lines >> word) {
    if (word != "REPLY") {
      answers.push_back(word);
      continue;
    }
    std::string tag, hex;
    int mode = 0;
    int id = 0;
    lines >> tag >> mode >> id;
    std::getline(lines, hex);
    Bytes payload;
    for (size_t i = 1; i + 1 < hex.size(); i += 2)
      payload.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    answers.push_back(answerLine(static_cast<uint32_t>(std::stoul(tag, nullptr, 16)), mode, id, payload));
  }
  return answers;
}

// The case's frames and the marker request behind them, and the answer
// lines expected, the marker's last.
Bytes caseFrames(const Case& c, std::vector<std::string>& expected) {
  const auto requestOf = [&](char name) {
    return *std::find_if(c.requests.begin(), c.requests.end(), [&](const Request& r) { return r.name == name; });
  };
  const auto headerOf = [&](char name) {
    const Request request = requestOf(name);
    zeltest::FrameHeader header;
    header.tag = request.tag;
    header.modeByte = zeltest::kModeRequest;
    header.transactionId = request.id;
    return header;
  };
  zeltest::InterleavedFrames written = zeltest::interleaveFrames(c.pieces, headerOf, pattern);
  zeltest::FrameHeader marker;
  marker.tag = kEcho;
  marker.transactionId = kMarkerId;
  const Bytes markerFrame = zeltest::encodeFrame(marker, Bytes{kMarkerId});
  written.frames.insert(written.frames.end(), markerFrame.begin(), markerFrame.end());

  for (const Answer& answer : c.answers) {
    const Request request = requestOf(answer.to);
    // A request whose fragments cannot be joined: the payload had the wrong size.
    const Bytes payload = answer.mode == zeltest::kModeReply ? written.payloads[answer.to]
                                                             : Bytes{static_cast<uint8_t>(zelkit::PacketSizeError)};
    expected.push_back(answerLine(request.tag, answer.mode, request.id, payload));
  }
  expected.push_back(answerLine(kEcho, zeltest::kModeReply, kMarkerId, {kMarkerId}));
  return written.frames;
}

// The answers a raw client reads, up to the marker's.
std::vector<std::string> readAnswers(RawClient& client, size_t most) {
  std::vector<std::string> answers;
  while (answers.size() < most) {
    const auto frame = client.readFrame(5s);
    if (!frame) break;
    answers.push_back(answerLine(frame->header.tag, frame->header.mode(), frame->header.transactionId, frame->payload));
    if (frame->header.transactionId == kMarkerId) break;
  }
  return answers;
}

class FragmentChains : public ::testing::Test {
 protected:
  void SetUp() override {
    server.registerCallback(kEcho, zeltest::echoPayload);
    server.registerCallback(kEchoOther, zeltest::echoPayload);
    server.bindHttpPort(httpPort, false, nullptr);
    server.bindHttpPort(httpsPort, true, nullptr);
    server.start(port);
  }

  TestServer server;
  const uint16_t port = zeltest::freeLoopbackPort();
  const uint16_t httpPort = zeltest::freeLoopbackPort();
  const uint16_t httpsPort = zeltest::freeLoopbackPort();
};

TEST_F(FragmentChains, InterleavedRequestsReachTheirHandlersWholeOrAreRefused) {
  ZELKIT_REQUIRE_TOOL("python3");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected;
    const Bytes frames = caseFrames(c, expected);
    {
      SCOPED_TRACE("plain");
      RawClient client(port);
      ASSERT_TRUE(client.write(frames));
      EXPECT_EQ(readAnswers(client, expected.size() + 1), expected);
    }
    {
      SCOPED_TRACE("HTTP tunnel, the frames behind its head");
      RawClient client(httpPort);
      const std::string head = "GET /zel_tunnel HTTP/1.0\r\n\r\n";
      Bytes bytes(head.begin(), head.end());
      bytes.insert(bytes.end(), frames.begin(), frames.end());
      ASSERT_TRUE(client.write(bytes));
      EXPECT_EQ(readAnswers(client, expected.size() + 1), expected);
    }
    {
      SCOPED_TRACE("TLS");
      zeltest::BackgroundProcess client({"python3", zeltest::tlsPeerScript(), "send", "--port",
                                         std::to_string(httpsPort), "--bytes", zelkit::test::toHex(frames), "--replies",
                                         std::to_string(expected.size())});
      ASSERT_TRUE(client.waitForExit(30s));
      expected.push_back("DONE");
      EXPECT_EQ(printedAnswers(client.output()), expected);
    }
  }
}

}  // namespace
