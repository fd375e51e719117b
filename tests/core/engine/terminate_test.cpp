// After System::terminate() no worker enforces time-outs any more, so a
// synchronous request must end by itself: the ones waiting end at once
// with ResponseTimeout, and a new one fails the same way straight away.
// (The engine cannot run again in this process.)

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "core/engine/lock.h"
#include "core/engine/own_reply_frames.h"
#include "core/wire/packet.h"
#include "core/wire/stream_access.h"
#include "support/test_device.h"
#include "zelkit/client.h"
#include "zelkit/exceptions.h"
#include "zelkit/system.h"

namespace {

using namespace std::chrono_literals;
using namespace ownreply;
using zelkit::ZelClient;

// Detached, so that a request that never ends fails the test instead of
// hanging it.
std::future<int> detachedSyncRequest(ZelClient& client, bool holdingTheLibraryLock) {
  auto outcome = std::make_shared<std::promise<int>>();
  auto ended = outcome->get_future();
  std::thread([&client, outcome, holdingTheLibraryLock] {
    std::unique_ptr<zelkit::detail::GlobalLock> lock;
    if (holdingTheLibraryLock) lock = std::make_unique<zelkit::detail::GlobalLock>();
    zelkit::ZelInputStream response;
    int errorCode = 0;
    client.sendRequest(5000, kSync, response);  // longer than the test
    zelkit::detail::StreamAccess::awaitReply(response, &errorCode);
    outcome->set_value(errorCode);
  }).detach();
  return ended;
}

TEST(Terminate, SynchronousRequestsEndWithResponseTimeout) {
  zeltest::TestDevice device;
  device.setRule(kSync, zeltest::Rule::silent());
  device.setRule(kAsync, zeltest::Rule::reply());
  device.start();
  // Never destroyed: nothing of the engine runs after terminate.
  static ZelClient& client = *new ZelClient(("zelp://HookOn1@" + device.endpoint()).c_str(), 0, 0);
  static ZelClient& other = *new ZelClient(("zelp://HookOn2@" + device.endpoint()).c_str(), 0, 0);
  ASSERT_TRUE(loggedIn(client));
  ASSERT_TRUE(loggedIn(other));

  const size_t seen = device.frames().size();
  // One caller receives its own reply; one holds the lock and sleeps.
  auto receiving = detachedSyncRequest(client, false);
  auto sleeping = detachedSyncRequest(other, true);
  ASSERT_TRUE(device.waitForFrameCount(seen + 2, 5000ms));
  zelkit::System::terminate();
  ASSERT_EQ(receiving.wait_for(2s), std::future_status::ready) << "a receiving caller waits on";
  ASSERT_EQ(sleeping.wait_for(2s), std::future_status::ready) << "a sleeping caller waits on";
  EXPECT_EQ(receiving.get(), zelkit::ResponseTimeout);
  EXPECT_EQ(sleeping.get(), zelkit::ResponseTimeout);

  auto later = detachedSyncRequest(client, false);
  ASSERT_EQ(later.wait_for(2s), std::future_status::ready) << "a request after terminate waits";
  EXPECT_EQ(later.get(), zelkit::ResponseTimeout);
}

// The packet blocks a large echo left for reuse go back when the worker
// ends: no housekeeping would hand them back afterwards.
TEST(Terminate, TheBlocksKeptForReuseGoBackWithTheWorker) {
  using zelkit::detail::ZelPacket;
  zeltest::TestDevice device;
  device.setRule(kSync, zeltest::Rule::echo());
  device.start();
  static ZelClient& client = *new ZelClient(("zelp://HookOn1@" + device.endpoint()).c_str(), 0, 0);
  ASSERT_TRUE(loggedIn(client));
  zelkit::ZelOutputStream request;
  std::memset(request.reserve(1 << 20), 0x5A, 1 << 20);
  zelkit::ZelInputStream reply;
  client.sendRequest(10000, kSync, request, reply);
  reply.wait();
  ASSERT_EQ(reply.available(), 1 << 20);
  ASSERT_GT(ZelPacket::cachedLargeBytes(), 0);

  zelkit::System::terminate();
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (ZelPacket::cachedLargeBytes() > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ZelPacket::cachedLargeBytes(), 0);
}

}  // namespace
