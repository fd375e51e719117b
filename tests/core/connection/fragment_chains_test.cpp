#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/engine/engine_test_util.h"
#include "support/background_process.h"
#include "support/interleaved_frames.h"
#include "support/tls_credentials.h"
#include "zelkit/client.h"
#include "zelkit/exceptions.h"

// Frames of several messages interleaved on one connection, written by an
// outside device (tls_peer.py) plainly, through the HTTP tunnel and inside
// TLS: a payload delivered with error 0 is always one message as it was
// sent, and a reply whose fragments cannot be joined fails at once.

namespace {

using namespace enginetest;
using namespace std::chrono_literals;
using zelkit::ZelClient;
using zeltest::Bytes;

// tls_peer.py writes a kRaw request's payload as it stands, then answers
// it; requests of tags 0x0Bxxxxxx it never answers.
constexpr uint32_t kRaw = 0x0A0A0C31;
// The same, in two parts cut at the offset in front of the frames.
constexpr uint32_t kRawCut = 0x0A0B0C31;
constexpr uint32_t kSilent = 0x0B010C31;
constexpr uint32_t kSilentOther = 0x0B020C31;
constexpr uint32_t kStray = 0x0B030C31;  // a tag no request of the test uses
constexpr uint32_t kMessage = 0x0C010030;
constexpr uint32_t kMessageOther = 0x0C020030;
constexpr size_t kFull = zeltest::kMaxFragmentPayload;

// One message the device sends: a reply to one of the requests the case
// makes first (its id), or a message with its sequence number as id.
struct Sent {
  char name;
  uint32_t tag;
  uint8_t mode;
  int request = -1;  // index into Case::requests, for the transaction id
  uint8_t sequence = 0;
};

// What becomes of a sent message: delivered whole with error 0, failed
// with a code (replies), or nothing.
struct Outcome {
  char of;
  int errorCode;  // -1: nothing delivered
};
constexpr int kWhole = 0;
constexpr int kNothing = -1;

struct Case {
  const char* name;
  std::vector<uint32_t> requests;  // made first, unanswered
  std::vector<Sent> sent;
  std::vector<zeltest::FramePiece> pieces;  // written in one go, in this order
  std::vector<Outcome> outcomes;
  int mismatchLines;  // "extensions-mismatch" printed
};

const Case kCases[] = {
    {"a message between the first and second fragment of a 200,000-byte reply",
     {kSilent},
     {{'A', kSilent, zeltest::kModeReply, 0}, {'M', kMessage, zeltest::kModeMessage, -1, 1}},
     {{'A', kFull, false}, {'M', 100, true}, {'A', kFull, false}, {'A', kFull, false}, {'A', 3488, true}},
     {{'A', kWhole}, {'M', kWhole}},
     0},
    {"replies of one tag whose fragments alternate",
     {kSilent, kSilent},
     {{'A', kSilent, zeltest::kModeReply, 0}, {'B', kSilent, zeltest::kModeReply, 1}},
     {{'A', kFull, false}, {'B', kFull, false}, {'A', 60000, false}, {'B', 12, true}, {'A', 0, true}},
     {{'A', kWhole}, {'B', kWhole}},
     0},
    {"replies of two tags whose fragments alternate",
     {kSilent, kSilentOther},
     {{'A', kSilent, zeltest::kModeReply, 0}, {'B', kSilentOther, zeltest::kModeReply, 1}},
     {{'B', 3000, false}, {'A', 3000, false}, {'B', 3000, false}, {'A', 3000, true}, {'B', 1, true}},
     {{'A', kWhole}, {'B', kWhole}},
     0},
    {"messages of one tag whose fragments alternate",
     {},
     {{'M', kMessage, zeltest::kModeMessage, -1, 2}, {'N', kMessage, zeltest::kModeMessage, -1, 3}},
     {{'M', 5000, false}, {'N', 6000, false}, {'N', 7000, false}, {'M', 8000, true}, {'N', 9, true}},
     {{'M', kWhole}, {'N', kWhole}},
     0},
    {"messages of two tags with one sequence number whose fragments alternate",
     {},
     {{'M', kMessage, zeltest::kModeMessage, -1, 4}, {'N', kMessageOther, zeltest::kModeMessage, -1, 4}},
     {{'M', 5000, false}, {'N', 6000, false}, {'M', 700, true}, {'N', 90, true}},
     {{'M', kWhole}, {'N', kWhole}},
     0},
    // The frame closes the chain under a tag nothing waits for: the chain's
    // requester learns it at once.
    {"the last frame of a reply under another tag",
     {kSilent},
     {{'A', kSilent, zeltest::kModeReply, 0}, {'Z', kStray, zeltest::kModeReply, 0}},
     {{'A', kFull, false}, {'Z', 10, true}},
     {{'A', zelkit::ExtensionMismatch}, {'Z', kNothing}},
     1},
    {"a frame of another tag and the reply's id, then the rest of the reply",
     {kSilent},
     {{'A', kSilent, zeltest::kModeReply, 0}, {'Z', kStray, zeltest::kModeReply, 0}},
     {{'A', kFull, false}, {'Z', 10, true}, {'A', kFull, false}, {'A', 7, true}},
     {{'A', zelkit::ExtensionMismatch}, {'Z', kNothing}},
     1},
    {"the rest of a message whose chain was given up",
     {},
     {{'M', kMessage, zeltest::kModeMessage, -1, 9}, {'S', kMessageOther, zeltest::kModeMessage, -1, 9}},
     {{'M', 3000, false}, {'S', 10, true}, {'M', 3000, false}, {'M', 20, true}},
     {{'M', kNothing}, {'S', kNothing}},
     1},
};

Bytes pattern(size_t size, char seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + i / 251 + static_cast<size_t>(seed) * 7);
  return bytes;
}

struct Transport {
  const char* name;
  const char* scheme;
  bool tls;
};
const Transport kTransports[] = {{"plain", "zelp", false}, {"HTTP tunnel", "http", false}, {"TLS", "https", true}};

// tls_peer.py as a device of the transport; its URL, or empty when it did
// not start.
std::string startDevice(const Transport& transport, const zeltest::TlsCredentials& credentials,
                        std::unique_ptr<zeltest::BackgroundProcess>& device) {
  std::vector<std::string> argv{"python3", zeltest::tlsPeerScript(), "device", "--cert", credentials.certificatePath,
                                "--key",   credentials.keyPath};
  if (!transport.tls) argv.push_back("--plain");
  device = std::make_unique<zeltest::BackgroundProcess>(argv);
  const auto listening = device->waitForLine("LISTENING ", 10s);
  if (!listening) return {};
  return std::string(transport.scheme) + "://u:pw@127.0.0.1:" + listening->substr(listening->find(' ') + 1);
}

// The header of each sent message, a reply's under the id of the request it
// answers.
std::function<zeltest::FrameHeader(char)> headersOf(const std::vector<Sent>& sent, const std::vector<uint8_t>& ids) {
  return [&sent, &ids](char name) {
    const Sent& of = *std::find_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.name == name; });
    zeltest::FrameHeader header;
    header.tag = of.tag;
    header.modeByte = of.mode;
    header.transactionId = of.request >= 0 ? ids[static_cast<size_t>(of.request)] : of.sequence;
    return header;
  };
}

TEST(FragmentChains, InterleavedMessagesAreDeliveredWholeOrFail) {
  ZELKIT_REQUIRE_TOOL("python3");
  zeltest::TlsCredentials credentials;
  for (const Transport& transport : kTransports) {
    SCOPED_TRACE(transport.name);
    std::unique_ptr<zeltest::BackgroundProcess> device;
    const std::string url = startDevice(transport, credentials, device);
    ASSERT_FALSE(url.empty()) << device->output();
    // The recorders outlive the client.
    Recorder messages;
    std::vector<std::unique_ptr<Recorder>> replies;
    ZelClient client(url.c_str(), 0, 0);
    client.registerMessageCallback(Recorder::callback, &messages);

    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      std::vector<uint8_t> ids;
      std::vector<Recorder*> requesters;
      for (const uint32_t tag : c.requests) {
        replies.push_back(std::make_unique<Recorder>());
        requesters.push_back(replies.back().get());
        const int id = client.sendRequest(60000, tag, Recorder::callback, requesters.back());
        ASSERT_GE(id, 0);
        ids.push_back(static_cast<uint8_t>(id));
      }
      zeltest::InterleavedFrames written = zeltest::interleaveFrames(c.pieces, headersOf(c.sent, ids), pattern);
      const Bytes& frames = written.frames;

      // The device's answer to the raw request comes behind the frames:
      // once it is here, they have all been dispatched.
      const size_t messagesBefore = messages.count();
      testing::internal::CaptureStdout();
      zelkit::ZelOutputStream raw(frames.data(), static_cast<int>(frames.size()));
      zelkit::ZelInputStream done;
      client.sendRequest(20000, kRaw, raw, done);
      bool answered = true;
      try {
        done.wait();
      } catch (zelkit::Exception*) {
        answered = false;
      }
      const std::string printed = testing::internal::GetCapturedStdout();
      ASSERT_TRUE(answered);

      int mismatchLines = 0;
      for (size_t at = printed.find("extensions-mismatch\n"); at != std::string::npos;
           at = printed.find("extensions-mismatch\n", at + 1))
        ++mismatchLines;
      EXPECT_EQ(mismatchLines, c.mismatchLines);
      const std::vector<Delivery> all = messages.deliveries();
      const std::vector<Delivery> pushed(all.begin() + static_cast<std::ptrdiff_t>(messagesBefore), all.end());
      for (const Outcome& outcome : c.outcomes) {
        SCOPED_TRACE(outcome.of);
        const Sent& sent =
            *std::find_if(c.sent.begin(), c.sent.end(), [&](const Sent& s) { return s.name == outcome.of; });
        std::vector<Delivery> got;
        if (sent.mode == zeltest::kModeMessage) {
          for (const Delivery& d : pushed)
            if (d.tag == sent.tag && d.transactionId == sent.sequence) got.push_back(d);
        } else if (sent.tag == c.requests[static_cast<size_t>(sent.request)]) {
          got = requesters[static_cast<size_t>(sent.request)]->deliveries();
        }
        if (outcome.errorCode == kNothing) {
          EXPECT_TRUE(got.empty()) << got.size() << " delivered, error " << got[0].errorCode;
          continue;
        }
        EXPECT_EQ(got.size(), 1u);
        if (got.size() != 1) continue;
        EXPECT_EQ(got[0].errorCode, outcome.errorCode);
        if (outcome.errorCode == kWhole) {
          EXPECT_TRUE(got[0].payload == written.payloads[outcome.of]) << got[0].payload.size();
        }
      }
      // No other message is delivered.
      const auto isPushed = [](const Delivery& d) { return d.tag == kMessage || d.tag == kMessageOther; };
      const auto wholeMessages = std::count_if(c.outcomes.begin(), c.outcomes.end(), [&](const Outcome& o) {
        return o.errorCode == kWhole && std::any_of(c.sent.begin(), c.sent.end(), [&](const Sent& s) {
                 return s.name == o.of && s.mode == zeltest::kModeMessage;
               });
      });
      EXPECT_EQ(std::count_if(pushed.begin(), pushed.end(), isPushed), wholeMessages);
    }
    for (const auto& recorder : replies) client.unregisterCallback(nullptr, recorder.get());
    client.unregisterCallback(nullptr, &messages);
  }
}

// Two fragmented replies, the second one outgrowing the room its chain
// starts with, and a message between its frames, written in two parts cut
// at every offset of the first reply and around every frame head; the
// parts arrive apart, so each frame is read partly with its head and partly
// straight into its place.
TEST(FragmentChains, ChainsCutAnywhereAreJoinedExactly) {
  ZELKIT_REQUIRE_TOOL("python3");
  zeltest::TlsCredentials credentials;
  const std::vector<Sent> sent = {{'A', kSilent, zeltest::kModeReply, 0},
                                  {'B', kSilentOther, zeltest::kModeReply, 1},
                                  {'M', kMessage, zeltest::kModeMessage, -1, 5}};
  const std::vector<zeltest::FramePiece> pieces = {{'A', 30, false},   {'A', 0, false}, {'A', 9, true},
                                                  {'B', 3000, false}, {'M', 10, true}, {'B', 5000, false},
                                                  {'B', 1, true}};
  std::set<size_t> cuts;
  size_t frameStart = 0;
  for (const zeltest::FramePiece& piece : pieces) {
    for (size_t at = frameStart > 2 ? frameStart - 2 : 1; at <= frameStart + zeltest::kFrameHeaderSize + 1; ++at)
      cuts.insert(at);
    frameStart += zeltest::kFrameHeaderSize + piece.length;
  }
  for (size_t at = 1; at <= 3 * zeltest::kFrameHeaderSize + 39; ++at) cuts.insert(at);
  cuts.insert(frameStart - 2000);  // in the middle of the last large body
  for (const Transport& transport : kTransports) {
    SCOPED_TRACE(transport.name);
    std::unique_ptr<zeltest::BackgroundProcess> device;
    const std::string url = startDevice(transport, credentials, device);
    ASSERT_FALSE(url.empty()) << device->output();
    Recorder messages;
    std::vector<std::unique_ptr<Recorder>> replies;
    ZelClient client(url.c_str(), 0, 0);
    client.registerMessageCallback(Recorder::callback, &messages);
    for (const size_t cut : cuts) {
      SCOPED_TRACE(cut);
      std::vector<uint8_t> ids;
      for (const uint32_t tag : {kSilent, kSilentOther}) {
        replies.push_back(std::make_unique<Recorder>());
        const int id = client.sendRequest(60000, tag, Recorder::callback, replies.back().get());
        ASSERT_GE(id, 0);
        ids.push_back(static_cast<uint8_t>(id));
      }
      zeltest::InterleavedFrames frames = zeltest::interleaveFrames(pieces, headersOf(sent, ids), pattern);
      std::map<char, Bytes>& payloads = frames.payloads;
      Bytes written{static_cast<uint8_t>(cut >> 8), static_cast<uint8_t>(cut)};
      written.insert(written.end(), frames.frames.begin(), frames.frames.end());
      const size_t messagesBefore = messages.count();
      zelkit::ZelOutputStream raw(written.data(), static_cast<int>(written.size()));
      zelkit::ZelInputStream done;
      ASSERT_NO_THROW(client.sendRequest(20000, kRawCut, raw, done));
      ASSERT_NO_THROW(done.wait());
      for (const auto& [name, recorder] : {std::pair{'A', replies.end()[-2].get()}, {'B', replies.end()[-1].get()}}) {
        SCOPED_TRACE(name);
        const std::vector<Delivery> got = recorder->deliveries();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].errorCode, 0);
        EXPECT_TRUE(got[0].payload == payloads[name]) << got[0].payload.size() << " bytes";
      }
      // The connection's own events (its login) may come among them.
      const std::vector<Delivery> all = messages.deliveries();
      std::vector<Delivery> pushed;
      std::copy_if(all.begin() + static_cast<std::ptrdiff_t>(messagesBefore), all.end(), std::back_inserter(pushed),
                   [](const Delivery& d) { return d.tag == kMessage; });
      ASSERT_EQ(pushed.size(), 1u);
      EXPECT_EQ(pushed[0].errorCode, 0);
      EXPECT_TRUE(pushed[0].payload == payloads['M']);
    }
    for (const auto& recorder : replies) client.unregisterCallback(nullptr, recorder.get());
    client.unregisterCallback(nullptr, &messages);
  }
}

}  // namespace
