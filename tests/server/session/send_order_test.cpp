// A request handler's replies, messages and raw bytes reach the peer in
// the order it made them, over plain TCP and through TLS, small or large:
// the peer (Python, stream_peer.py) reads the stream with its own framing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "server/server_test_util.h"
#include "support/background_process.h"
#include "support/external_tool.h"
#include "support/tls_credentials.h"

namespace {

using namespace servertest;
using zeltest::BackgroundProcess;

constexpr uint32_t kScripted = 0x0A0D0C31;
constexpr uint32_t kMessage = 0x0A0E0030;

// What the handler does, in order.
struct Step {
  enum Kind { Respond, Notify, Send } kind;
  int size;
};

// Set by the test, read by the handler on the worker.
std::mutex scriptMutex;
std::vector<Step> script;

std::vector<Step> currentScript() {
  std::lock_guard<std::mutex> guard(scriptMutex);
  return script;
}

// Payloads and raw bytes tell apart where each step's bytes came from.
Bytes stepBytes(size_t index, int size) {
  Bytes bytes(static_cast<size_t>(size));
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(index * 31 + k % 253);
  return bytes;
}

void runScript(zelkit::ZelSessionRef const& session, zelkit::ZelHeader& header, zelkit::ZelInputStream&) {
  const std::vector<Step> script = currentScript();
  for (size_t i = 0; i < script.size(); ++i) {
    const Bytes bytes = stepBytes(i, script[i].size);
    zelkit::ZelOutputStream payload(bytes.data(), static_cast<int>(bytes.size()));
    switch (script[i].kind) {
      case Step::Respond:
        session->respond(header, payload);
        break;
      case Step::Notify: {
        zelkit::ZelHeader message(kMessage, 0);
        session->notify(message, payload);
        break;
      }
      case Step::Send:
        session->send(bytes.data(), static_cast<int>(bytes.size()), 0);
        break;
    }
  }
}

size_t wireBytes(const Step& step) {
  if (step.kind == Step::Send) return static_cast<size_t>(step.size);
  const size_t frames = step.size == 0 ? 1 : (static_cast<size_t>(step.size) + zeltest::kMaxFragmentPayload - 1) /
                                                 zeltest::kMaxFragmentPayload;
  return frames * zeltest::kFrameHeaderSize + static_cast<size_t>(step.size);
}

// Where the received stream first differs from the script: empty when it
// does not.
std::string firstDifference(const std::vector<Step>& script, const Bytes& received) {
  size_t at = 0;
  for (size_t i = 0; i < script.size(); ++i) {
    const Step& step = script[i];
    const std::string where = "step " + std::to_string(i) + " at byte " + std::to_string(at);
    if (step.kind == Step::Send) {
      const Bytes expected = stepBytes(i, step.size);
      const bool held = received.size() >= at + expected.size();
      if (!held || !std::equal(expected.begin(), expected.end(), received.begin() + at))
        return where + ": not the raw bytes";
      at += expected.size();
      continue;
    }
    Bytes payload;
    for (bool more = true; more;) {
      if (received.size() < at + zeltest::kFrameHeaderSize) return where + ": no frame";
      const size_t length = zeltest::readU16(received.data() + at + 2);
      if (received.size() < at + length) return where + ": frame cut";
      std::string error;
      const auto frame = zeltest::decodeFrame(std::span(received.data() + at, length), error);
      if (!frame) return where + ": " + error;
      const uint8_t mode = step.kind == Step::Respond ? zeltest::kModeReply : zeltest::kModeMessage;
      const uint32_t tag = step.kind == Step::Respond ? kScripted : kMessage;
      if (frame->header.tag != tag || frame->header.mode() != mode) return where + ": another frame";
      payload.insert(payload.end(), frame->payload.begin(), frame->payload.end());
      more = frame->header.moreFragments();
      at += length;
    }
    if (payload != stepBytes(i, step.size)) return where + ": another payload";
  }
  return "";
}

// An HTTP answer: as many pattern bytes ((7 k) mod 251) as the body asks for.
void answerAsAsked(zelkit::ZelSessionRef const& session, zelkit::ZelHeader&, zelkit::ZelInputStream& request) {
  const int length = request.available();
  const int size = std::atoi(std::string(reinterpret_cast<const char*>(request.skip(length)), length).c_str());
  std::vector<char> answer(static_cast<size_t>(std::max(size, 0)));
  for (size_t k = 0; k < answer.size(); ++k) answer[k] = static_cast<char>(k % 251 * 7 % 251);
  session->send(answer.data(), static_cast<int>(answer.size()), 0);
}

class SendOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    server.registerCallback(kScripted, runScript);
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

TEST_F(SendOrder, FollowsTheHandlersCalls) {
  ZELKIT_REQUIRE_TOOL("python3");
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"small reply, then bytes", {{Step::Respond, 10}, {Step::Send, 7}}},
      {"fragmented reply, then bytes", {{Step::Respond, 200000}, {Step::Send, 100000}}},
      {"bytes, then a reply", {{Step::Send, 7}, {Step::Respond, 10}}},
      {"interleaved",
       {{Step::Respond, 70000}, {Step::Send, 5}, {Step::Notify, 3}, {Step::Send, 300000}, {Step::Respond, 1}}},
  };
  for (const bool tls : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " through TLS" : ""));
      {
        std::lock_guard<std::mutex> guard(scriptMutex);
        script = c.steps;
      }
      size_t expected = 0;
      for (const Step& step : c.steps) expected += wireBytes(step);
      const Bytes request = zeltest::encodeFrame({kScripted, zeltest::kModeRequest, 1}, {});
      BackgroundProcess peer({"python3", zeltest::streamPeerScript(), "exchange", "--port",
                              std::to_string(tls ? httpsPort : zelPort), "--transport", tls ? "tls" : "plain",
                              "--bytes", zelkit::test::toHex(request), "--expect", std::to_string(expected)});
      EXPECT_EQ(peer.waitForExit(30s), 0);
      const auto line = peer.waitForLine("RECEIVED ", 0s);
      if (line)
        EXPECT_EQ(firstDifference(c.steps, zelkit::test::fromHex(line->substr(line->find(' ') + 1))), "");
      else
        ADD_FAILURE() << peer.output().substr(0, 200);
    }
  }
}

}  // namespace

// Requests that come together on a kept HTTP connection, to a peer that
// reads slowly: each status answer, which waits in the queue while the
// socket is full, goes out before the bytes its handler then writes.
TEST_F(SendOrder, KeepsHttpAnswersApart) {
  ZELKIT_REQUIRE_TOOL("python3");
  for (const HttpModeCase& c : kHttpModeCases) {
    SCOPED_TRACE(c.name);
    nextHttpMode = c.mode;
    std::vector<std::string> argv = {"python3", zeltest::streamPeerScript(), "http-posts", "--port",
                                     std::to_string(c.tls ? httpsPort : httpPort), "--count", "3", "--size",
                                     "1000000", "--wait", "0", "--pace", "16384"};
    if (c.tls) argv.push_back("--tls");
    BackgroundProcess peer(argv);
    EXPECT_EQ(peer.waitForExit(60s), 0);
    EXPECT_NE(peer.output().find("RECEIVED 3000018 bytes, whole"), std::string::npos) << peer.output();
  }
}
