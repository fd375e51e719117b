/*
 * Drives client traffic against a scripted test device, a raw peer, and hand-built connection
 * internals. It covers framing under different write patterns, malformed, fragmented and
 * mismatched replies, matching by transaction id, send-queue and gather limits, message fan-out to
 * subscriptions, and look-ups racing a connection's teardown. Most tests build a client under
 * GlobalLock, then wait on Recorder objects that callbacks fill on the worker thread. Every
 * recorder or context that is registered is unregistered before it leaves scope. Tests that read
 * or write Connection fields directly hold GlobalLock while doing so.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/connection/connection.h"
#include "core/engine/core.h"
#include "core/engine/engine_test_util.h"
#include "core/engine/lock.h"
#include "platform/completion_port.h"
#include "platform/socket.h"
#include "support/test_device.h"
#include "zelkit/client.h"
#include "zelkit/exceptions.h"

namespace {

using namespace enginetest;
using namespace std::chrono_literals;
using zelkit::ZelClient;
using zelkit::detail::Connection;
using zelkit::detail::core;
using zelkit::detail::GlobalLock;
namespace LocalEvent = zelkit::detail::LocalEvent;

constexpr uint32_t kCommand = 0x0A370C31;
constexpr uint32_t kOther = 0x0A380C31;

// Deterministic payload of the given size: byte i is i * 13 + 1 truncated to 8 bits, so i = 0
// gives 1 and i = 20 gives 261 & 0xFF = 5. Tests rebuild the expected payload by calling this
// again with the same size.
zeltest::Bytes pattern(size_t size) {
  zeltest::Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 1);
  return bytes;
}

// A registered hook-on client of a test device, with a callback for all
// messages and local events.
class TrafficTest : public testing::Test {
 protected:
  // The device must be started before its endpoint is read. The callback is registered under the
  // lock before connect, so the recorder also sees the Registered event that later tests wait for.
  void start() {
    device.start();
    url = "zelp://HookOn1@" + device.endpoint();
    GlobalLock lock;
    client = std::make_unique<ZelClient>(url.c_str(), 0, 0);
    client->registerMessageCallback(Recorder::callback, &events);
    client->connect();
  }
  void SetUp() override { start(); }
  // No callback may reach a recorder of the test once it is gone.
  void TearDown() override { client->unregisterCallback(nullptr, &events); }
  // Looks up the core's connection object for the fixture's url.
  Connection* connection() { return core().getConnection(url.c_str()); }

  zeltest::TestDevice device;
  std::string url;
  std::unique_ptr<ZelClient> client;
  Recorder events;
};

TEST_F(TrafficTest, FramesArriveWhateverTheWritePattern) {
  // Each write style gets a fresh rule and recorder. The 300-byte reply lets the device split one
  // frame over several writes.
  for (const auto style : {zeltest::WriteStyle::ByteByByte, zeltest::WriteStyle::SplitHeader,
                           zeltest::WriteStyle::Whole}) {
    zeltest::Rule rule = zeltest::Rule::reply(pattern(300));
    rule.writeStyle = style;
    device.setRule(kCommand, rule);
    Recorder replies;
    // The first argument is the request's timeout; the callback gets the reply with the recorder
    // as its context.
    client->sendRequest(8000, kCommand, Recorder::callback, &replies);
    const auto reply = replies.waitFor(kCommand, 10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->errorCode, 0);
    EXPECT_EQ(reply->payload, pattern(300));
  }
}

TEST(TrafficFaults, MalformedFramesCloseTheConnection) {
  // Each fault gets its own device and client, so one closed connection cannot affect the next
  // case.
  for (const auto fault : {zeltest::Fault::BadVersion, zeltest::Fault::LengthBelow20,
                           zeltest::Fault::PayloadLengthPastFrame, zeltest::Fault::CloseMidFrame}) {
    SCOPED_TRACE(static_cast<int>(fault));
    zeltest::TestDevice device;
    zeltest::Rule rule = zeltest::Rule::reply(pattern(40));
    rule.fault = fault;
    device.setRule(kCommand, rule);
    device.start();
    Recorder events;
    Recorder replies;
    // Kept in an optional so the client is built inside the lock scope but lives on after it.
    std::optional<ZelClient> client;
    {
      GlobalLock lock;
      client.emplace(("zelp://HookOn1@" + device.endpoint()).c_str(), 0, 0);
      client->registerMessageCallback(Recorder::callback, &events);
      // Sent before any connect call. The fault then shows up as a closed connection, a reset
      // reply and a close seen by the device on its connection 0.
      client->sendRequest(60000, kCommand, Recorder::callback, &replies);
    }
    EXPECT_TRUE(events.waitFor(LocalEvent::ConnectionClosed, 5s));
    const auto reply = replies.waitFor(kCommand, 5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->errorCode, zelkit::ConnectionReset);
    EXPECT_TRUE(device.waitForClosed(0, 5s));
    // As in TearDown, the recorder is removed before the loop iteration ends and it goes away.
    client->unregisterCallback(nullptr, &events);
  }
}

TEST_F(TrafficTest, FragmentedReplyIsDeliveredOnceAndJoined) {
  zeltest::Rule rule = zeltest::Rule::reply(pattern(250));
  // A 250-byte reply in 100-byte fragments gives three frames of 100, 100 and 50 bytes.
  rule.fragmentSize = 100;
  device.setRule(kCommand, rule);
  Recorder replies;
  client->sendRequest(5000, kCommand, Recorder::callback, &replies);
  ASSERT_TRUE(replies.waitFor(kCommand, 5s));
  // The pause gives any duplicate delivery time to arrive before the count is checked.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(replies.count(), 1u);
  EXPECT_EQ(replies.deliveries()[0].payload, pattern(250));
  EXPECT_EQ(replies.deliveries()[0].mode, zelkit::detail::Reply);
}

TEST_F(TrafficTest, LastFragmentOfAnotherTagGivesExtensionMismatch) {
  device.setRule(kCommand, zeltest::Rule::silent());
  Recorder replies;
  client->sendRequest(5000, kCommand, Recorder::callback, &replies);
  const auto request = device.waitForTag(kCommand, 5s);
  ASSERT_TRUE(request);
  // Copying the request's header keeps its transaction id, so both frames address the waiting
  // request.
  zeltest::FrameHeader first = request->header;
  first.tag = kOther;
  // The first fragment carries the other tag and says more follow. The closing one carries the
  // request's own tag without that flag.
  first.modeByte = zeltest::kModeReply | zeltest::kMoreFragments;
  zeltest::FrameHeader last = request->header;
  last.modeByte = zeltest::kModeReply;
  zeltest::Bytes bytes = zeltest::encodeFrame(first, pattern(10));
  const zeltest::Bytes closing = zeltest::encodeFrame(last, pattern(5));
  bytes.insert(bytes.end(), closing.begin(), closing.end());
  // The mismatch is also reported on stdout, which is captured around the raw send.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(device.sendRaw(0, bytes));
  const auto reply = replies.waitFor(kCommand, 5s);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "extensions-mismatch\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->errorCode, zelkit::ExtensionMismatch);
}

// A chain ended under another tag is given up: its requester fails at
// once, and the rest of its frames is swallowed, up to its last one. A
// request that has taken its id meanwhile fails at once too, instead of
// waiting for a reply that went with the chain; after that the id is free.
TEST_F(TrafficTest, ChainGivenUpFailsItsRequesterAndWhoeverTakesItsId) {
  device.setRule(kCommand, zeltest::Rule::silent());
  // Builds a reply frame from the request's header with the given tag, fragment flag and payload
  // size.
  const auto replyFrame = [](const zeltest::RecordedFrame& request, uint32_t tag, bool more, size_t size) {
    zeltest::FrameHeader header = request.header;
    header.tag = tag;
    header.modeByte = zeltest::kModeReply | (more ? zeltest::kMoreFragments : 0);
    return zeltest::encodeFrame(header, pattern(size));
  };
  Recorder first;
  // The returned value is the request's transaction id, reused below.
  const int id = client->sendRequest(60000, kCommand, Recorder::callback, &first);
  const auto request = device.waitForTag(kCommand, 5s);
  ASSERT_TRUE(request);
  testing::internal::CaptureStdout();
  // A chain is started under the request's tag and ended under the other one.
  ASSERT_TRUE(device.sendRaw(0, replyFrame(*request, kCommand, true, 100)));
  ASSERT_TRUE(device.sendRaw(0, replyFrame(*request, kOther, false, 5)));
  const auto failed = first.waitFor(kCommand, 5s);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "extensions-mismatch\n");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->errorCode, zelkit::ExtensionMismatch);

  // Requests of another tag until the next one takes the id again.
  int last = id;
  // Assumes the next id is (last + 1) & 0xFF whatever the tag. With id 5, the loop stops once last
  // is 4. The bound of 300 keeps the loop finite if that does not hold. Each request is waited on
  // synchronously, so its id is freed before the next is taken.
  for (int i = 0; i < 300 && ((last + 1) & 0xFF) != id; ++i) {
    zelkit::ZelInputStream answer;
    last = client->sendRequest(5000, kOther, answer);
    answer.wait();
  }
  Recorder second;
  // Frames seen so far are skipped, so the wait below finds the new request and not the first one.
  const size_t seen = device.frames().size();
  ASSERT_EQ(client->sendRequest(60000, kCommand, Recorder::callback, &second), id);
  const auto again = device.waitForTag(kCommand, 5s, seen);
  ASSERT_TRUE(again);
  // A final fragment for this id counts as the end of the given-up chain, so the second requester
  // fails instead of getting this payload.
  ASSERT_TRUE(device.sendRaw(0, replyFrame(*again, kCommand, false, 7)));
  const auto swallowed = second.waitFor(kCommand, 5s);
  ASSERT_TRUE(swallowed);
  EXPECT_EQ(swallowed->errorCode, zelkit::ExtensionMismatch);

  Recorder third;
  // Once the chain is swallowed, the id works normally and a whole reply comes through.
  device.setRule(kCommand, zeltest::Rule::reply(pattern(9)));
  client->sendRequest(60000, kCommand, Recorder::callback, &third);
  const auto whole = third.waitFor(kCommand, 5s);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->errorCode, 0);
  EXPECT_EQ(whole->payload, pattern(9));
  // Each of the first two requesters got exactly one delivery, its failure.
  EXPECT_EQ(first.count() + second.count(), 2u);
}

TEST_F(TrafficTest, RepliesOfOneTagAreMatchedByTransactionId) {
  device.setRule(kCommand, zeltest::Rule::silent());
  Recorder first;
  Recorder second;
  client->sendRequest(5000, kCommand, Recorder::callback, &first);
  client->sendRequest(5000, kCommand, Recorder::callback, &second);
  // The target is the number of non-command frames plus two, so it is reached once both command
  // requests are recorded. The explicit check on the next line is what the test relies on.
  ASSERT_TRUE(device.waitForFrameCount(2 + device.frames().size() - device.framesWithTag(kCommand).size(), 5s));
  ASSERT_TRUE(waitUntil([&] { return device.framesWithTag(kCommand).size() == 2; }, 5s));
  const auto frames = device.framesWithTag(kCommand);
  ASSERT_NE(frames[0].header.transactionId, frames[1].header.transactionId);
  // Replies go out in reverse order with payloads 2 and 1, so only id matching can pair them
  // correctly.
  device.reply(frames[1], {2});
  device.reply(frames[0], {1});
  ASSERT_TRUE(first.waitForCount(1, 5s));
  ASSERT_TRUE(second.waitForCount(1, 5s));
  EXPECT_EQ(first.deliveries()[0].payload, zeltest::Bytes{1});
  EXPECT_EQ(second.deliveries()[0].payload, zeltest::Bytes{2});
}

// Requests made by callbacks on the worker leave once the completion being
// handled is done; none may be left behind, however the replies arrive.
TEST_F(TrafficTest, RequestsMadeByCallbacksAllLeave) {
  // Shared context for a chain of requests made from inside reply callbacks.
  struct Chain {
    ZelClient* client;
    int total;
    std::atomic<int> answered{0};
    // Starts at 4 for the four requests sent by the test. fetch_add returns the old value, so
    // values 4 to 299 each allow one more request: 296 more, and 300 in all with total 300.
    std::atomic<int> made{4};
    static void onReply(void* context, zelkit::ZelHeader&, zelkit::ZelInputStream&) {
      auto* chain = static_cast<Chain*>(context);
      chain->answered.fetch_add(1);
      // Each reply makes two more until the total is reached.
      for (int i = 0; i < 2 && chain->made.fetch_add(1) < chain->total; ++i)
        chain->client->sendRequest(5000, kCommand, onReply, chain);
    }
  };
  for (const auto style : {zeltest::WriteStyle::Whole, zeltest::WriteStyle::SplitHeader}) {
    // Changes how the device writes every reply for this pass.
    device.setWriteStyle(style);
    Chain chain{client.get(), 300};
    for (int i = 0; i < 4; ++i) client->sendRequest(5000, kCommand, Chain::onReply, &chain);
    // Every one of the total requests must be answered. On failure, the count reached is printed.
    EXPECT_TRUE(waitUntil([&] { return chain.answered.load() == chain.total; }, 20s)) << chain.answered.load();
    // Callbacks still running must not touch the chain after it is gone.
    client->unregisterCallback(nullptr, &chain);
  }
}

TEST(TrafficLimits, SendQueueHoldsTwelveHundredAndFailsTheRestAtOnce) {
  zeltest::TestDevice device;
  device.setSilent(true);  // never registers: everything stays queued
  device.start();
  ZelClient client(("zelp://HookOn1@" + device.endpoint()).c_str(), 0, 0);
  client.connect();
  // Waits until the register frame has gone out. The connection is up, but nothing after it will
  // be answered.
  ASSERT_TRUE(device.waitForTag(zeltest::kTagRegister, 5s));
  Recorder replies;
  // 1201 requests are taken into the queue, and none completes while the device stays silent.
  for (int i = 0; i < 1201; ++i) client.sendRequest(60000, kCommand, Recorder::callback, &replies);
  EXPECT_EQ(replies.count(), 0u);
  // The next request is refused. Its callback runs before sendRequest returns, which is why the
  // count is checked at once.
  client.sendRequest(60000, kOther, Recorder::callback, &replies);
  ASSERT_EQ(replies.count(), 1u);  // dropped, and completed inside the call
  EXPECT_EQ(replies.deliveries()[0].errorCode, zelkit::ConnectionReset);
  zelkit::ZelInputStream response;
  // The synchronous form is refused as well, and wait throws an Exception pointer instead of
  // blocking.
  client.sendRequest(60000, kOther, response);
  EXPECT_THROW(response.wait(), zelkit::Exception*);  // a synchronous caller does not hang
  client.unregisterCallback(nullptr, &replies);
}

// Requests made before the connection is up all wait for its login, so the
// queue limit must not refuse the login's own packets: every request the
// queue took completes with its own reply, and only those it refused (at
// once, inside the call) fail.
TEST(TrafficLimits, LoginGoesAheadOfAFullQueue) {
  using zelkit::detail::SEND_QUEUE_LIMIT;
  // Two cases: one request past the limit, and far past it.
  for (const int submitted : {SEND_QUEUE_LIMIT + 1, 3000}) {
    SCOPED_TRACE(submitted);
    zeltest::TestDevice device;
    device.addAccount("user", "pw");
    device.setRule(kCommand, zeltest::Rule::echo());
    device.start();
    // One recorder per request, so each reply can be checked against its own index.
    std::vector<Recorder> replies(static_cast<size_t>(submitted));
    std::vector<bool> refused(replies.size());
    std::optional<ZelClient> client;
    {
      // Held, so that the requests are queued before the connection is up.
      GlobalLock lock;
      client.emplace(("zelp://user:pw@" + device.endpoint()).c_str(), 0, 0);
      for (size_t i = 0; i < replies.size(); ++i) {
        zelkit::ZelOutputStream payload;
        // The echo rule returns this index, and it is read back as four bytes below.
        payload.writeULong(static_cast<unsigned long>(i));
        client->sendRequest(60000, kCommand, payload, Recorder::callback, &replies[i]);
        // A refused request completes inside sendRequest, so a delivery right after the call marks
        // it as refused.
        refused[i] = replies[i].count() != 0;
      }
    }
    int completed = 0;
    for (size_t i = 0; i < replies.size(); ++i) {
      // Every request, refused or taken, must end with exactly one first delivery.
      ASSERT_TRUE(replies[i].waitForCount(1, 30s)) << i;
      const Delivery reply = replies[i].deliveries()[0];
      if (refused[i]) {
        EXPECT_EQ(reply.errorCode, zelkit::ConnectionReset) << i;
        continue;
      }
      ASSERT_EQ(reply.errorCode, 0) << i;
      ASSERT_EQ(reply.payload.size(), 4u);
      EXPECT_EQ(zeltest::readU32(reply.payload.data()), i);
      ++completed;
    }
    // At least a full queue's worth of requests must have come back with their own echo.
    EXPECT_GE(completed, SEND_QUEUE_LIMIT);
    bool loggedIn = false;
    // Counts as a login only if the device accepted a registration that carried a challenge
    // response.
    for (const zeltest::Registration& registration : device.registrations())
      loggedIn |= registration.outcome == zeltest::Registration::Outcome::Accepted && registration.challengeResponse;
    EXPECT_TRUE(loggedIn);
  }
}

// One gathered send takes every queued packet up to the system's limit on
// buffers (a frame of a large payload takes two: its header and its slice
// of the payload); what the socket does not take at once stays in that send.
TEST(TrafficLimits, GathersTakeEveryQueuedPacketUpToTheSystemLimit) {
  // Each frame of a large payload takes two buffers, its header and its slice, so one gather holds
  // half the system's buffer count in frames.
  constexpr int kFramesPerSend = zelkit::platform::MaxSendBuffers / 2;
  // The second case has nine frames more than one gather can hold.
  for (const int queued : {17, kFramesPerSend + 9}) {
    SCOPED_TRACE(queued);
    RawPeer peer(false, 4096);
    ZelClient client(peer.url("HookOn1@").c_str(), 0, 0);
    client.connect();
    ASSERT_TRUE(peer.acceptAndRegister(5s));
    Connection* connection = core().getConnection(peer.url("HookOn1@").c_str());
    // Waits until the connection is registered and idle, so the request below starts a new gather
    // from an empty state.
    ASSERT_TRUE(waitUntil(
        [&] {
          GlobalLock lock;
          return connection->state == zelkit::detail::ConnectionState::Registered && !connection->sendInProgress;
        },
        5s));
    GlobalLock lock;
    const int size = 4096;
    // A small send buffer keeps the socket from taking the whole gather, so the send stays in
    // progress while the lists are counted.
    zelkit::platform::setSocketOption(connection->socketHandle, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    zelkit::ZelOutputStream payload;
    // queued * 65504 bytes; the counts below assume each frame carries 65504 of them. With queued
    // = 17 that is 1,113,568 bytes in 17 frames.
    for (int i = 0; i < queued * 65504; ++i) payload.writeOctet(static_cast<uint8_t>(i));
    // No callback: only the packets' place in the lists matters here.
    client.sendRequest(60000, kCommand, payload, nullptr, nullptr);
    int pending = 0;
    // The pending list holds the packets taken by the gathered send in progress.
    for (zelkit::detail::ZelPacket* packet = connection->pending.first(); packet != nullptr; packet = packet->pNext)
      ++pending;
    EXPECT_EQ(pending, std::min(queued, kFramesPerSend));
    // Whatever the gather could not take stays counted in the send queue.
    EXPECT_EQ(connection->queuedCount, queued - pending);
    EXPECT_TRUE(connection->sendInProgress);
    client.disconnect();
  }
}

TEST_F(TrafficTest, MessagesWithAGapAreStillDelivered) {
  ASSERT_TRUE(events.waitFor(LocalEvent::Registered, 5s));
  // Sequence numbers 3, 5 and 6 leave gaps at 4 and between 3 and 5.
  for (const uint8_t sequence : {3, 5, 6}) ASSERT_TRUE(device.pushMessage(0, 0x0A010030, sequence, {sequence}));
  // Four deliveries: the Registered event plus the three messages.
  ASSERT_TRUE(waitUntil([&] { return events.count() >= 4; }, 5s));
  std::vector<int> sequences;
  for (const Delivery& delivery : events.deliveries())
    if (delivery.tag == 0x0A010030) sequences.push_back(delivery.transactionId);
  EXPECT_EQ(sequences, (std::vector<int>{3, 5, 6}));
}

TEST_F(TrafficTest, KeepAliveIsAnsweredAndNotDelivered) {
  ASSERT_TRUE(events.waitFor(LocalEvent::Registered, 5s));
  ASSERT_TRUE(device.sendKeepAlive(0, 1));
  // The answer is a request-mode frame with an empty payload.
  const auto answer = device.waitForTag(zeltest::kTagKeepAliveAnswer, 5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header.mode(), zeltest::kModeRequest);
  EXPECT_TRUE(answer->payload.empty());
  // The pause gives a wrongly delivered keep-alive time to show up before the check.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(events.waitFor(zeltest::kTagKeepAliveMessage, 0ms));
}

// A hook-on user sends its id updates as hook-on registrations too.
std::vector<uint16_t> lastIdUpdate(const zeltest::TestDevice& device) {
  const auto registrations = device.registrations();
  // Empty before any registration has been seen.
  return registrations.empty() ? std::vector<uint16_t>{} : registrations.back().request.messageIds;
}

TEST_F(TrafficTest, MessageIdsRegisteredAtTheDevice) {
  std::vector<unsigned long> tags;
  // 33 tags whose high 16 bits run from 0x0100 to 0x0120; for example, i = 0 gives 0x01000030.
  for (unsigned long i = 0; i < 33; ++i) tags.push_back((0x0100 + i) << 16 | 0x0030);
  Recorder subscriber;
  client->subscribeMessageCallback(Recorder::callback, &subscriber, tags.data(), 33);
  // The default id, then the first 31 asked for: 32 in all.
  std::vector<uint16_t> expected = {0xFF03};
  for (uint16_t i = 0; i < 31; ++i) expected.push_back(static_cast<uint16_t>(0x0100 + i));
  // The primary entry takes all messages: the device list is just 0xFFFF.
  ASSERT_TRUE(waitUntil([&] { return lastIdUpdate(device) == std::vector<uint16_t>{0xFFFF}; }, 5s));
  // Removing the primary entry leaves only the subscriber, so the list shrinks to its ids, capped
  // as above.
  client->unsubscribeMessageCallback(&events);
  EXPECT_TRUE(waitUntil([&] { return lastIdUpdate(device) == expected; }, 5s));
  client->unregisterCallback(nullptr, &subscriber);
}

TEST_F(TrafficTest, SubscriptionsGetTheirTagsAndThePrimaryEntryGetsAll) {
  ASSERT_TRUE(events.waitFor(LocalEvent::Registered, 5s));
  Recorder subscriber;
  const unsigned long wanted[] = {0x0A010030};
  client->subscribeMessageCallback(Recorder::callback, &subscriber, wanted, 1);
  // Shares its high 16 bits with the subscribed tag but not its low bits, and still reaches the
  // subscriber.
  ASSERT_TRUE(device.pushMessage(0, 0x0A010999, 1));  // same high 16 bits
  // Differs in its high 16 bits, so only the primary entry gets it.
  ASSERT_TRUE(device.pushMessage(0, 0x0B010030, 2));
  // Three deliveries to the primary entry: the Registered event and both messages.
  ASSERT_TRUE(waitUntil([&] { return events.count() >= 3; }, 5s));
  // Gives a wrong second delivery to the subscriber time to arrive before the subscriber is
  // removed.
  std::this_thread::sleep_for(200ms);
  client->unregisterCallback(nullptr, &subscriber);
  ASSERT_EQ(subscriber.count(), 1u);
  EXPECT_EQ(subscriber.deliveries()[0].tag, 0x0A010999u);
}

// Subscribed later, so called first: it removes the primary entry.
struct Unregisterer {
  ZelClient* client;
  void* victim;
  std::atomic<int> calls{0};
  static void callback(void* context, zelkit::ZelHeader&, zelkit::ZelInputStream&) {
    auto* self = static_cast<Unregisterer*>(context);
    self->calls.fetch_add(1);
    // Removes the entry whose callback is Recorder::callback with the victim as its context.
    self->client->unregisterCallback(Recorder::callback, self->victim);
  }
};

TEST_F(TrafficTest, UnregisterDuringFanOutSkipsTheRemovedEntry) {
  ASSERT_TRUE(events.waitFor(LocalEvent::Registered, 5s));
  // Deliveries so far, mostly the Registered event. None may be added after the removal.
  const size_t before = events.count();
  Unregisterer remover{client.get(), &events};
  // Subscribes the remover with a 0xFFFF0000 tag, which makes it receive the pushed message.
  const unsigned long all[] = {0xFFFF0000};
  client->subscribeMessageCallback(Unregisterer::callback, &remover, all, 1);
  ASSERT_TRUE(device.pushMessage(0, 0x0A010030, 1));
  ASSERT_TRUE(waitUntil([&] { return remover.calls.load() == 1; }, 5s));
  // Waits long enough for a delivery to the removed entry to appear, had it been made.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events.count(), before);
  client->unregisterCallback(nullptr, &remover);
}

TEST(TrafficFaults, JoiningStopsAtTheCap) {
  zeltest::TestDevice device;
  device.setRule(kCommand, zeltest::Rule::silent());
  device.start();
  Recorder events;
  std::optional<ZelClient> client;
  {
    GlobalLock lock;
    client.emplace(("zelp://HookOn1@" + device.endpoint()).c_str(), 0, 0);
    client->registerMessageCallback(Recorder::callback, &events);
    // No callback: the request exists only to get a header the continuations can copy.
    client->sendRequest(60000, kCommand, nullptr, nullptr);
  }
  const auto request = device.waitForTag(kCommand, 5s);
  ASSERT_TRUE(request);
  zeltest::FrameHeader header = request->header;
  // Every piece says more fragments follow, so the chain never ends.
  header.modeByte = zeltest::kModeReply | zeltest::kMoreFragments;
  const zeltest::Bytes piece = zeltest::encodeFrame(header, zeltest::Bytes(zeltest::kMaxFragmentPayload, 0x55));
  // Continuations without end: more than 64 MiB of them.
  bool closed = false;
  // Stops as soon as a raw send fails, meaning the client has closed the connection.
  for (int i = 0; i < 1100 && !closed; ++i) closed = !device.sendRaw(0, piece);
  EXPECT_TRUE(events.waitFor(LocalEvent::ConnectionClosed, 10s));
  EXPECT_TRUE(device.waitForClosed(0, 5s));
  client->unregisterCallback(nullptr, &events);
}

// A reply goes to the request that holds its command word and id once that
// request is on the wire: not to a continuation piece with the same id
// ahead of it in the pending list, not to a holder still queued, and only once.
TEST(TrafficFaults, ReplyIsMatchedOnlyToARequestThatWaits) {
  // No device here. The connection is never connected, and its lists are filled by hand under the
  // lock.
  core().ensureInitialized();
  GlobalLock lock;
  Connection* connection = core().getConnection("127.1.1.1:5");
  // Requests get one fixed second header word and replies another. The test relies on both giving
  // the same transaction id.
  auto request = [&](uint32_t tag, zelkit::ZelCallback callback) {
    zelkit::detail::ZelPacket* packet = zelkit::detail::ZelPacket::alloc(0);
    packet->callback = callback;
    packet->setHeaderWord(0, tag);
    packet->setHeaderWord(1, 0x00050000);
    return packet;
  };
  auto replyTo = [&](uint32_t tag) {
    zelkit::detail::ZelPacket* reply = zelkit::detail::ZelPacket::alloc(0);
    reply->setHeaderWord(0, tag);
    reply->setHeaderWord(1, 0x01050000);
    return reply;
  };
  // Marks a packet as the holder of its id in its tag's table, as a request waiting for a reply
  // would be.
  auto hold = [&](zelkit::detail::ZelPacket* packet) {
    zelkit::detail::CommandIds& ids = connection->commandIds[packet->headerWord(0)];
    ids.holders[packet->transactionId()] = packet;
    ++ids.inUse;
  };
  zelkit::detail::ZelPacket* waiting = request(kCommand, Recorder::callback);
  hold(waiting);
  connection->pending.pushFront(waiting);
  zelkit::detail::ZelPacket* continuation = request(kCommand, nullptr);
  // Pushed in front of the waiting request, with the same tag and id but not holding the id.
  connection->pending.pushFront(continuation);
  constexpr uint32_t kQueuedTag = kCommand + 0x100;
  zelkit::detail::ZelPacket* queued = request(kQueuedTag, Recorder::callback);
  hold(queued);
  // Holds its id but is still in the send queue, not yet on the wire.
  connection->sendQueue.append(queued);

  // The first reply takes the waiting request. The second finds nothing, because a request is
  // matched only once.
  for (zelkit::detail::ZelPacket* expected : {waiting, static_cast<zelkit::detail::ZelPacket*>(nullptr)}) {
    zelkit::detail::ZelPacket* reply = replyTo(kCommand);
    EXPECT_EQ(connection->takePendingRequest(reply), expected);
    zelkit::detail::ZelPacket::free(reply);
  }
  zelkit::detail::ZelPacket* early = replyTo(kQueuedTag);
  // A reply for a request that is still queued matches nothing.
  EXPECT_EQ(connection->takePendingRequest(early), nullptr);
  zelkit::detail::ZelPacket::free(early);
  EXPECT_EQ(connection->pending.first(), continuation);
  // takePendingRequest handed the waiting request back, so the test frees it itself.
  zelkit::detail::ZelPacket::free(waiting);
}

TEST(TrafficFaults, ShortDatagramsAreDropped) {
  core().ensureInitialized();
  Recorder messages;
  uint16_t port = 0;
  {
    GlobalLock lock;
    Connection* connection = core().getConnection("127.1.1.1:6");
    // Registers a callback for messages on this connection.
    connection->registerMessageCallback(Recorder::callback, &messages, nullptr, -1, 0);
    // A UDP socket bound to a port chosen by the core, written back into port.
    connection->socketHandle = core().getUdpSocket(AF_INET, 0, &port, false);
    zelkit::platform::associateSocket(core().port(), connection->socketHandle, reinterpret_cast<uintptr_t>(connection));
    // Receiving starts before the worker runs, so both datagrams below find a receive posted.
    connection->startDatagramReceive();
    core().startWorker(false);
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = port;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Ten bytes, too short for a frame.
  const zeltest::Bytes shortDatagram(10, 0x02);
  zeltest::FrameHeader header;
  header.tag = 0x0A010030;
  header.modeByte = zeltest::kModeMessage;
  zeltest::Bytes message = zeltest::encodeFrame(header, zeltest::Bytes{7, 8});
  message.erase(message.begin(), message.begin() + zeltest::kTpktHeaderSize);  // datagrams carry no TPKT word
  // The short datagram is sent first, so the valid message shows that receiving goes on after a
  // drop.
  for (const zeltest::Bytes& datagram : {shortDatagram, message})
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
  const auto delivered = messages.waitFor(0x0A010030, 5s);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->payload, (zeltest::Bytes{7, 8}));
  // Only the valid message was delivered.
  EXPECT_EQ(messages.count(), 1u);
}

TEST(TrafficFaults, NullContextUnregisterKeepsSynchronousCallers) {
  zeltest::TestDevice device;
  device.setRule(kCommand, zeltest::Rule::silent());
  device.start();
  ZelClient client(("zelp://HookOn1@" + device.endpoint()).c_str(), 0, 0);
  zelkit::ZelInputStream response;
  // Waits synchronously with a short timeout on a device that never answers.
  client.sendRequest(800, kCommand, response);
  ASSERT_TRUE(device.waitForTag(kCommand, 5s));
  // Removing callbacks with a null context must leave the synchronous waiter in place, so it still
  // ends with a timeout and does not hang.
  client.unregisterCallback(nullptr, nullptr);
  try {
    response.wait();
    FAIL() << "no exception";
  } catch (zelkit::Exception* exception) {
    EXPECT_EQ(exception->code, zelkit::ResponseTimeout);
  }
}

// A look-up that ends after its connection was closed, or given up as a
// bad address (a request expired meanwhile), changes nothing.
TEST(TrafficFaults, LookUpEndingAfterTheConnectionMovedOnChangesNothing) {
  zeltest::TestDevice device;
  device.start();
  struct Case {
    const char* name;
    zelkit::detail::ConnectionState after;
    std::function<void(ZelClient&, Connection*)> moveOn;
  };
  // For each case: how the connection is moved on, and the state it must keep if its look-up ends
  // afterwards.
  const Case cases[] = {
      {"closed", zelkit::detail::ConnectionState::Idle, [](ZelClient& client, Connection*) { client.disconnect(); }},
      {"given up", zelkit::detail::ConnectionState::Failed,
       [](ZelClient&, Connection* connection) {
         GlobalLock lock;
         // Only a connection still resolving is given up. One already past its look-up is left
         // alone.
         if (connection->state == zelkit::detail::ConnectionState::Resolving)
           connection->state = zelkit::detail::ConnectionState::Failed;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The change races the look-up. A look-up that ends first connects, and
    // closing ends that connection; one that ends after it must not connect
    // at all.
    std::vector<std::string> urls;
    for (int attempt = 0; attempt < 60; ++attempt) {
      // A distinct path per attempt gives each attempt its own connection.
      urls.push_back("zelp://HookOn1@localhost:" + std::to_string(device.port()) + "/" + c.name +
                     std::to_string(attempt));
      ZelClient client(urls.back().c_str(), 0, 0);
      client.connect();
      // A busy wait of 5 microseconds more per attempt, so the change lands at different points of
      // the look-up.
      const auto until = Clock::now() + std::chrono::microseconds(5 * attempt);
      while (Clock::now() < until) {
      }
      c.moveOn(client, core().getConnection(urls.back().c_str()));
    }
    // Gives look-ups still running time to end before the states are read.
    std::this_thread::sleep_for(500ms);
    GlobalLock lock;
    int unchanged = 0;
    for (const std::string& url : urls) {
      Connection* connection = core().getConnection(url.c_str());
      if (connection->state != c.after) continue;  // connected before the change
      ++unchanged;
      // A connection left in the moved-on state must not have been given a socket by its late
      // look-up.
      EXPECT_EQ(connection->socketHandle, 0) << url;
    }
    if (c.after == zelkit::detail::ConnectionState::Idle) {
      // Closing leaves each of the 60 connections idle, whichever side of the race it was on.
      // Giving up only changes those still resolving, so only some must match.
      EXPECT_EQ(unchanged, 60);
    } else {
      EXPECT_GT(unchanged, 0);
    }
  }
}

}  // namespace
