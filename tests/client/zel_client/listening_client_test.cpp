// A client that only listens: made, given a message callback, and never
// asked for anything. The device must still see it log in and tell its
// message ids, and its pushes must arrive.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/engine/engine_test_util.h"
#include "support/test_device.h"
#include "zelkit/client.h"
#include "zelkit/system.h"

namespace {

using namespace enginetest;
using namespace std::chrono_literals;

constexpr uint32_t kPushed = 0x0A010030;
constexpr uint32_t kRegisteredEvent = 0x00100020;

struct Listener {
  const char* name;
  void (*listen)(zelkit::ZelClient&, Recorder&);
  std::vector<uint16_t> messageIds;  // as the device is told them
};

void PrintTo(const Listener& listener, std::ostream* out) { *out << listener.name; }

class ListeningClient : public testing::TestWithParam<Listener> {};

// Each case in a process of its own: the own address is learnt once.
TEST_P(ListeningClient, LogsInAndReceivesPushesWithoutARequest) {
  zeltest::TestDevice device;
  device.addAccount("u", "p");
  // The challenge comes late, so the callback is in place before the login
  // ends, whatever the machine's load.
  zeltest::Rule lateChallenge = zeltest::Rule::reply(zeltest::LoginRules{}.challenge);
  lateChallenge.delay = 300ms;
  device.setRule(zeltest::kTagRequestChallenge, lateChallenge);
  device.start();

  zelkit::ZelClient client(("zelp://u:p@" + device.endpoint()).c_str(), 0, 0);
  Recorder received;
  GetParam().listen(client, received);

  ASSERT_TRUE(waitUntil([&] { return device.registrations().size() >= 2; }, 5s));
  const std::vector<zeltest::Registration> registrations = device.registrations();
  EXPECT_EQ(registrations[0].outcome, zeltest::Registration::Outcome::Accepted);
  EXPECT_TRUE(registrations[0].challengeResponse);
  EXPECT_EQ(registrations[1].outcome, zeltest::Registration::Outcome::MessageIdUpdate);
  EXPECT_EQ(registrations[1].request.messageIds, GetParam().messageIds);
  EXPECT_TRUE(received.waitFor(kRegisteredEvent, 5s));

  ASSERT_TRUE(device.pushMessage(0, kPushed, 1, {1, 2, 3}));
  const auto push = received.waitFor(kPushed, 5s);
  ASSERT_TRUE(push);
  EXPECT_EQ(push->payload, (zeltest::Bytes{1, 2, 3}));
  EXPECT_EQ(push->errorCode, 0);

  EXPECT_EQ(zelkit::ZelClient::getOwnAddress(), 0x7F000001u);
  EXPECT_EQ(zelkit::System::getInfo(zelkit::System::InfoActiveConnections, nullptr, nullptr), 1);
  EXPECT_EQ(device.connectionCount(), 1);
  client.unregisterCallback(nullptr, &received);
}

void registerForAll(zelkit::ZelClient& client, Recorder& recorder) {
  client.registerMessageCallback(Recorder::callback, &recorder);
}

void subscribe(zelkit::ZelClient& client, Recorder& recorder) {
  const unsigned long tags[] = {kPushed, kRegisteredEvent};
  client.subscribeMessageCallback(Recorder::callback, &recorder, tags, 2);
}

INSTANTIATE_TEST_SUITE_P(Table, ListeningClient,
                         testing::Values(Listener{"Registered", registerForAll, {0xFFFF}},
                                         Listener{"Subscribed", subscribe, {0xFF03, 0x0A01, 0x0010}}),
                         [](const testing::TestParamInfo<Listener>& info) { return std::string(info.param.name); });

}  // namespace
