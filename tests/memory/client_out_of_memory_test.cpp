#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/core.h"
#include "core/engine/engine_test_util.h"
#include "memory/failing_allocations.h"
#include "support/background_process.h"
#include "support/test_device.h"
#include "support/tls_credentials.h"
#include "zelkit/client.h"
#include "zelkit/exceptions.h"

// A client whose worker runs out of memory while its connections receive
// large replies: the connection the allocation was for fails, and its
// request ends with an error; the process, the worker and the other
// connections go on, and the failed connection connects again when asked.

namespace {

using namespace enginetest;
using namespace std::chrono_literals;
using zeltest::Bytes;

constexpr uint32_t kEcho = 0x0A010C31;  // the test device and tls_peer.py answer it with the payload
constexpr int kConnections = 3;

Bytes pattern(size_t size, int seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i + static_cast<size_t>(seed)) * 13 + i / 251);
  return bytes;
}

enum class Device { TestDevice, PythonPlain, PythonTunnel, PythonTls };

// The devices of the connections: the test device, which serves them all,
// or one tls_peer.py device each (it serves one connection at a time).
class Devices {
 public:
  explicit Devices(Device kind) : kind_(kind) {
    if (kind == Device::TestDevice) {
      testDevice_.setRule(kEcho, zeltest::Rule::echo());
      testDevice_.setRecordPayloads(false);
      testDevice_.start();
      return;
    }
    for (int i = 0; i < kConnections; ++i) {
      std::vector<std::string> command = {"python3", zeltest::tlsPeerScript(), "device", "--cert",
                                          credentials_.certificatePath, "--key", credentials_.keyPath};
      if (kind != Device::PythonTls) command.push_back("--plain");
      python_.push_back(std::make_unique<zeltest::BackgroundProcess>(command));
      const auto listening = python_.back()->waitForLine("LISTENING ", 10s);
      if (!listening) throw std::runtime_error("tls_peer.py did not start");
      ports_.push_back(listening->substr(listening->find(' ') + 1));
    }
  }

  // A URL of its own for each connection.
  std::string url(int connection) const {
    switch (kind_) {
      case Device::TestDevice:
        return "zelp://HookOn" + std::to_string(connection + 1) + "@" + testDevice_.endpoint();
      case Device::PythonPlain:
        return "zelp://u:pw@127.0.0.1:" + ports_[connection];
      case Device::PythonTunnel:
        return "http://u:pw@127.0.0.1:" + ports_[connection];
      case Device::PythonTls:
        return "https://u:pw@127.0.0.1:" + ports_[connection];
    }
    return "";
  }

 private:
  Device kind_;
  zeltest::TestDevice testDevice_;
  zeltest::TlsCredentials credentials_;
  std::vector<std::unique_ptr<zeltest::BackgroundProcess>> python_;
  std::vector<std::string> ports_;
};

struct Case {
  const char* name;
  Device device;
  size_t replySize;
  // The allocation that fails: the first of the worker of at least this size.
  size_t failingAtLeast;
};

// Which allocation fails follows from the sizes: a reply of one frame needs
// a receive packet of its size, a fragmented one a joined packet of its
// whole size (its frames' packets are far smaller).
const Case kCases[] = {
    {"JoinedReply", Device::TestDevice, 3 << 20, 2 << 20},
    {"ReceivePacket", Device::TestDevice, 60000, 50000},
    {"JoinedReplyOfAPythonDevice", Device::PythonPlain, 3 << 20, 2 << 20},
    {"JoinedReplyThroughTheTunnel", Device::PythonTunnel, 3 << 20, 2 << 20},
    {"JoinedReplyInsideTls", Device::PythonTls, 3 << 20, 2 << 20},
    {"ReceivePacketInsideTls", Device::PythonTls, 60000, 50000},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ClientOutOfMemory : public testing::TestWithParam<Case> {};

// Echoes one payload on every connection at once; the replies, in the
// order of the connections.
std::vector<Delivery> echoOnEach(std::vector<std::unique_ptr<zelkit::ZelClient>>& clients, size_t size,
                                 std::vector<Recorder>& recorders) {
  for (int i = 0; i < kConnections; ++i) {
    zelkit::ZelOutputStream request;
    const Bytes payload = pattern(size, i);
    request.write(payload.data(), static_cast<int>(payload.size()));
    clients[i]->sendRequest(60000, kEcho, request, Recorder::callback, &recorders[i]);
  }
  std::vector<Delivery> replies;
  for (int i = 0; i < kConnections; ++i) {
    const auto reply = recorders[i].waitFor(kEcho, 60s);
    replies.push_back(reply ? *reply : Delivery{});
  }
  return replies;
}

TEST_P(ClientOutOfMemory, FailsTheOneConnectionAndGoesOn) {
  const Case& c = GetParam();
  ZELKIT_REQUIRE_TOOL("python3");
  Devices devices(c.device);
  std::vector<std::unique_ptr<zelkit::ZelClient>> clients;
  std::vector<Recorder> events(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<zelkit::ZelClient>(devices.url(i).c_str(), 0, 0));
    clients.back()->registerMessageCallback(Recorder::callback, &events[i]);
  }
  {
    std::vector<Recorder> loggedIn(kConnections);
    for (const Delivery& reply : echoOnEach(clients, 10, loggedIn)) ASSERT_EQ(reply.errorCode, 0);
  }

  memorytest::failWorkerAllocation(c.failingAtLeast);
  std::vector<Recorder> first(kConnections);
  const std::vector<Delivery> replies = echoOnEach(clients, c.replySize, first);
  EXPECT_TRUE(memorytest::allocationFailed());
  int failed = 0;
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(replies[i].tag, kEcho) << "no reply";
    if (replies[i].errorCode != 0) {
      ++failed;
      EXPECT_EQ(replies[i].errorCode, zelkit::ConnectionReset);
      EXPECT_TRUE(events[i].waitFor(zelkit::detail::LocalEvent::ConnectionClosed, 5s));
    } else {
      EXPECT_TRUE(replies[i].payload == pattern(c.replySize, i));
    }
  }
  EXPECT_EQ(failed, 1);

  // Every connection, the failed one connected again, echoes as before.
  std::vector<Recorder> again(kConnections);
  const std::vector<Delivery> second = echoOnEach(clients, c.replySize, again);
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(second[i].errorCode, 0);
    EXPECT_TRUE(second[i].payload == pattern(c.replySize, i));
  }
  for (int i = 0; i < kConnections; ++i) clients[i]->unregisterCallback(nullptr, &events[i]);
}

INSTANTIATE_TEST_SUITE_P(Allocations, ClientOutOfMemory, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A synchronous caller may receive its reply on its own thread: the joined
// reply fails there or on the worker, and either way the call ends with the
// error, and the next call connects again. (The device is a process of its
// own: any thread of this one may fail.)
TEST(SynchronousCallerOutOfMemory, TheCallFailsAndTheNextOneConnectsAgain) {
  ZELKIT_REQUIRE_TOOL("python3");
  Devices devices(Device::PythonPlain);
  zelkit::ZelClient client(devices.url(0).c_str(), 0, 0);
  auto echo = [&](size_t size, bool failing) {
    zelkit::ZelOutputStream request;
    const Bytes payload = pattern(size, 1);
    request.write(payload.data(), static_cast<int>(payload.size()));
    // The request is whole by now: the reply's joined packet is the first
    // allocation this large.
    if (failing) memorytest::failAllocation(2 << 20);
    zelkit::ZelInputStream reply;
    client.sendRequest(60000, kEcho, request, reply);
    reply.wait();
    return reply.available() == static_cast<int>(size) && std::equal(payload.begin(), payload.end(), reply.skip(0));
  };
  ASSERT_TRUE(echo(10, false));
  try {
    echo(3 << 20, true);
    ADD_FAILURE() << "the call did not fail";
  } catch (zelkit::Exception* error) {
    EXPECT_EQ(error->code, zelkit::UnknownError) << "ConnectionReset, thrown as UnknownError";
  }
  EXPECT_TRUE(memorytest::allocationFailed());
  EXPECT_TRUE(echo(3 << 20, false));
}

}  // namespace
