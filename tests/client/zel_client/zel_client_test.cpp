/*
 * Tests ZelClient against a zeltest::TestDevice: how requests return replies and failures, how
 * clients of one URL and copies share one connection and count it, when a connection opens and
 * tells the device its message ids, and what unregisterCallback drops or waits for. The
 * ZelClientTest fixture gives each test a started device with the account user/pw and a client of
 * it with session id 0x01020304 and num 9, which the device sees in that client's request headers.
 * Tests that set a callback notification handler on core() expect completions to wait in a queue
 * until dispatchQueuedCallbacks runs them. Table-driven tests make a fresh device and client for
 * each case.
 */
#include <gtest/gtest.h>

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
#include "support/test_device.h"
#include "zelkit/client.h"
#include "zelkit/exceptions.h"

namespace {

using namespace enginetest;
using namespace std::chrono_literals;
using zelkit::ZelClient;
using zelkit::detail::core;

// Every request here uses this tag, and the device's rules are set for it.
constexpr uint32_t kCommand = 0x0A370C31;

class ZelClientTest : public testing::Test {
 protected:
  void SetUp() override {
    device.addAccount("user", "pw");
    device.start();
    url = "zelp://user:pw@" + device.endpoint();
    // The session id and num given here appear in the headers of this client's requests.
    client = std::make_unique<ZelClient>(url.c_str(), 0x01020304, 9);
  }
  // The exception a synchronous request throws, or null.
  zelkit::Exception* failureOf(int timeoutMs) {
    // sendRequest arms the stream; wait then blocks until the reply comes or throws the failure as
    // a pointer.
    zelkit::ZelInputStream response;
    client->sendRequest(timeoutMs, kCommand, response);
    try {
      response.wait();
    } catch (zelkit::Exception* exception) {
      return exception;
    }
    return nullptr;
  }
  zeltest::TestDevice device;
  std::string url;
  std::unique_ptr<ZelClient> client;
};

TEST_F(ZelClientTest, SynchronousRequestReturnsTheReply) {
  // The reply {0,0,1,2,'o','k',0} reads back as the 32-bit value 0x00000102, then as the string
  // "ok" up to its zero byte.
  device.setRule(kCommand, zeltest::Rule::reply({0, 0, 1, 2, 'o', 'k', 0}));
  zelkit::ZelOutputStream payload;
  payload.writeULong(42);
  zelkit::ZelInputStream response;
  client->sendRequestSync(3000, kCommand, payload, response);
  EXPECT_EQ(response.readULong(), 0x102u);
  char text[8];
  response.readString(text, sizeof text);
  EXPECT_STREQ(text, "ok");
  const auto frame = device.waitForTag(kCommand, 1s);
  ASSERT_TRUE(frame);
  // writeULong(42) went out big-endian as four bytes.
  EXPECT_EQ(frame->payload, (zeltest::Bytes{0, 0, 0, 42}));
  EXPECT_EQ(frame->header.sessionId, 0x01020304u);
  EXPECT_EQ(frame->header.num, 9);
  EXPECT_EQ(frame->header.clientId, 0x0101);  // granted at registration
}

TEST_F(ZelClientTest, FailuresThrowTheirExceptions) {
  struct Case {
    zeltest::Rule rule;
    int code;
    const char* text;
  };
  // The device codes 0x40 and 0x05 must come back as the classes named; a silent device leaves the
  // 600 ms time-out to end the request.
  const Case cases[] = {
      {zeltest::Rule::error(0x40), zelkit::InvalidCmd, "zelkit::InvalidCmd"},
      // A device code without a class of its own is the unknown error.
      {zeltest::Rule::error(0x05), zelkit::UnknownError, "zelkit::UnknownError"},
      {zeltest::Rule::silent(), zelkit::ResponseTimeout, "zelkit::ResponseTimeout"},
  };
  for (const Case& row : cases) {
    // Replaces the previous case's rule for the same tag.
    device.setRule(kCommand, row.rule);
    zelkit::Exception* failure = failureOf(600);
    ASSERT_NE(failure, nullptr) << row.text;
    EXPECT_EQ(failure->code, row.code);
    EXPECT_STREQ(failure->what(), row.text);
  }
}

TEST_F(ZelClientTest, ClosedConnectionFailsTheWaitingCaller) {
  device.setRule(kCommand, zeltest::Rule::silent());
  zelkit::ZelInputStream response;
  // The long time-out leaves the disconnect as the only thing that can end the wait; waiting for
  // the device to see the frame makes the request pending, not queued.
  client->sendRequest(60000, kCommand, response);
  ASSERT_TRUE(device.waitForTag(kCommand, 5s));
  client->disconnect();
  EXPECT_THROW(response.wait(), zelkit::UnknownErrorException*);
}

TEST_F(ZelClientTest, ClientsOfOneUrlShareTheConnectionAndSendTheirOwnIds) {
  // Same URL with its own ids: it shares the connection but sends 0x0A0B0C0D and 3.
  ZelClient second(url.c_str(), 0x0A0B0C0D, 3);
  // Made from client: it shares that connection and sends 0x55 and 4.
  ZelClient derived(*client, 0x55, 4);
  int result = 1;
  second.connect(result);
  for (ZelClient* sender : {client.get(), &second, &derived}) {
    zelkit::ZelInputStream response;
    zelkit::ZelOutputStream payload;
    sender->sendRequestSync(3000, kCommand, payload, response);
  }
  const auto frames = device.framesWithTag(kCommand);
  // The frames come in send order: client, second, derived.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].header.sessionId, 0x01020304u);
  EXPECT_EQ(frames[1].header.sessionId, 0x0A0B0C0Du);
  EXPECT_EQ(frames[1].header.num, 3);
  EXPECT_EQ(frames[2].header.sessionId, 0x55u);
  EXPECT_EQ(device.connectionCount(), 1);
  second.connect(result);
  EXPECT_EQ(result, -1);  // registered already
  EXPECT_STREQ(second.getUrl(), url.c_str());
}

TEST_F(ZelClientTest, OwnAddressIsLearnedAtRegistration) {
  zelkit::ZelInputStream response;
  client->sendRequest(3000, kCommand, response);
  response.wait();
  EXPECT_EQ(ZelClient::getOwnAddress(), 0x7F000001u);
  EXPECT_STREQ(ZelClient::getOwnUrl(), "127.0.0.1");
  const unsigned char* mac = ZelClient::getOwnMacAddress();  // loopback belongs to no adapter
  // Each call returns the same buffer.
  EXPECT_EQ(mac, ZelClient::getOwnMacAddress());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(mac[i], 0);
}

// Connection::getStatistics with 0 and a client; the test below expects it to count the clients
// holding that client's connection.
int referencesOf(ZelClient& client) { return zelkit::detail::Connection::getStatistics(0, &client); }

TEST_F(ZelClientTest, CopiesAndAssignmentsShareConnectionsAndCountThem) {
  zeltest::TestDevice otherDevice;
  otherDevice.addAccount("user", "pw");
  otherDevice.start();
  const std::string otherUrl = "zelp://user:pw@" + otherDevice.endpoint();
  ZelClient other(otherUrl.c_str(), 0x77, 5);

  ZelClient copy(*client);  // the connection, without the ids
  EXPECT_EQ(referencesOf(*client), 2);
  // A copy starts with session id 0 and num 0.
  EXPECT_EQ(copy.getSessionId(), 0u);
  EXPECT_EQ(copy.getNum(), 0);

  copy = other;  // the other's connection and ids
  // Assignment takes copy off the first connection, dropping its count to 1, and puts it on the
  // other's, raising that to 2.
  EXPECT_EQ(referencesOf(*client), 1);
  EXPECT_EQ(referencesOf(other), 2);
  EXPECT_STREQ(copy.getUrl(), otherUrl.c_str());
  EXPECT_EQ(copy.getSessionId(), 0x77u);
  EXPECT_EQ(copy.getNum(), 5);
  ZelClient& itself = copy;
  // Self-assignment through a reference leaves the count as it was.
  copy = itself;
  EXPECT_EQ(referencesOf(other), 2);
  {
    // A temporary copy adds one for its lifetime only.
    ZelClient temporary(copy);
    EXPECT_EQ(referencesOf(other), 3);
  }
  EXPECT_EQ(referencesOf(other), 2);

  zelkit::ZelInputStream response;
  zelkit::ZelOutputStream payload;
  copy.sendRequestSync(3000, kCommand, payload, response);
  const auto frame = otherDevice.waitForTag(kCommand, 1s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->header.sessionId, 0x77u);
  EXPECT_EQ(frame->header.num, 5);
  // The copy's request reached only the other device, with the other's ids.
  EXPECT_TRUE(device.framesWithTag(kCommand).empty());
}

// The first client of a URL opens its connection as it is made; a client
// that shares the connection leaves it as it is, closed or open; a change of
// message callbacks tells the device the ids, opening a closed connection.
TEST(ZelClientConnecting, ANewConnectionOpensWhenMadeASharedOneStaysAsItIs) {
  using Outcome = zeltest::Registration::Outcome;
  Recorder events;
  const unsigned long subscribed = 0x0A010030;
  auto registerCallbacks = [&](ZelClient& client) {
    // Registering and then subscribing changes the callbacks twice, so the device sees two id
    // updates after the login.
    client.registerMessageCallback(Recorder::callback, &events, &subscribed, 1);
    client.subscribeMessageCallback(Recorder::callback, &events, &subscribed, 1);
  };
  // Closed by the client once logged in: idle, and no longer new.
  auto closeAfterLogin = [](ZelClient& client, zeltest::TestDevice& device) {
    ASSERT_TRUE(device.waitForRegistration(5s));
    client.disconnect();
    ASSERT_TRUE(device.waitForClosed(0, 5s));
  };
  struct Register {
    Outcome outcome;
    std::vector<uint16_t> ids;
    bool operator==(const Register&) const = default;
  };
  // Registrations the device records: a login with the default ids, a later login that already
  // carries 0x0A01, and an update with both ids.
  const Register login = {Outcome::Accepted, {0xFF03}};
  const Register loginWithIds = {Outcome::Accepted, {0xFF03, 0x0A01}};
  const Register update = {Outcome::MessageIdUpdate, {0xFF03, 0x0A01}};
  struct Case {
    const char* name;
    std::function<void(ZelClient&, zeltest::TestDevice&)> use;
    int connections;
    std::vector<Register> registers;
  };
  const Case cases[] = {
      {"made only", [](ZelClient&, zeltest::TestDevice&) {}, 1, {login}},
      {"message callbacks registered", [&](ZelClient& client, zeltest::TestDevice&) { registerCallbacks(client); },
       1, {login, update, update}},
      {"connect()", [](ZelClient& client, zeltest::TestDevice&) { client.connect(); }, 1, {login}},
      {"a request",
       [](ZelClient& client, zeltest::TestDevice&) { client.sendRequest(3000, kCommand, nullptr, nullptr); }, 1,
       {login}},
      {"clients sharing the closed connection",
       [&](ZelClient& client, zeltest::TestDevice& device) {
         // Every client made here shares the closed connection, so none of them opens it again:
         // one connection, one login.
         closeAfterLogin(client, device);
         ZelClient sameUrl(client.getUrl(), 1, 1);
         ZelClient derived(client, 2, 2);
         ZelClient copy(client);
         copy = sameUrl;
       },
       1, {login}},
      {"message callbacks registered on the closed connection",
       [&](ZelClient& client, zeltest::TestDevice& device) {
         closeAfterLogin(client, device);
         // A temporary client of the same URL registering a callback reopens the closed
         // connection: a second connection whose login carries the ids, then an update.
         ZelClient(client.getUrl(), 0, 0).registerMessageCallback(Recorder::callback, &events, &subscribed, 1);
       },
       2, {login, loginWithIds, update}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zeltest::TestDevice device;
    device.addAccount("cookie", "pw");  // logs in at once, without a challenge
    device.start();
    ZelClient client(("zelp://cookie:pw@" + device.endpoint()).c_str(), 0, 0);
    c.use(client, device);
    // Waits until at least the expected number of registrations arrived; an extra one would show
    // in the comparison below.
    ASSERT_TRUE(waitUntil([&] { return device.registrations().size() >= c.registers.size(); }, 5s));
    std::this_thread::sleep_for(600ms);  // a housekeeping pass: nothing follows
    EXPECT_EQ(device.connectionCount(), c.connections);
    std::vector<Register> registers;
    for (const zeltest::Registration& registration : device.registrations())
      registers.push_back({registration.outcome, registration.request.messageIds});
    EXPECT_TRUE(registers == c.registers) << registers.size() << " Register requests";
    client.unregisterCallback(nullptr, &events);
  }
}

TEST(ZelClientWait, UnarmedStreamReturnsAtOnce) {
  zelkit::ZelInputStream stream;
  // No request armed the stream, so wait has nothing to wait for and returns with no bytes.
  stream.wait();
  EXPECT_EQ(stream.available(), 0);
}

// A callback that blocks until told, on the worker or a dispatching thread.
struct Blocking {
  // Set on entry, so the test knows the callback is running.
  std::atomic<bool> running{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  ZelClient* client = nullptr;
  bool unregisterItself = false;
  static void callback(void* context, zelkit::ZelHeader&, zelkit::ZelInputStream&) {
    auto* self = static_cast<Blocking*>(context);
    self->running = true;
    if (self->unregisterItself) self->client->unregisterCallback(callback, self);  // returns at once
    while (!self->release) std::this_thread::sleep_for(5ms);
    self->finished = true;
  }
};

// Unregisters the running blocking callback, which is let go 300 ms later:
// the call returns only after the callback has.
void unregisterWhileItRuns(ZelClient& client, Blocking& blocking) {
  // Lets the callback go 300 ms after unregistering starts; had unregisterCallback returned
  // without waiting, finished would still be false.
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    blocking.release = true;
  });
  client.unregisterCallback(Blocking::callback, &blocking);
  EXPECT_TRUE(blocking.finished.load());
  releaser.join();
}

// No notification handler is set, so the request's reply callback blocks where it runs, and
// unregistering its context must wait for it.
TEST_F(ZelClientTest, UnregisterWaitsForTheRunningCallbackOfItsContext) {
  Blocking blocking;
  client->sendRequest(3000, kCommand, Blocking::callback, &blocking);
  ASSERT_TRUE(waitUntil([&] { return blocking.running.load(); }, 5s));
  unregisterWhileItRuns(*client, blocking);
}

// The callback unregisters its own context while it runs; waiting for itself could never end, so
// finished shows the call returned at once.
TEST_F(ZelClientTest, UnregisterFromInsideTheCallbackDoesNotWait) {
  Blocking blocking;
  blocking.client = client.get();
  blocking.unregisterItself = true;
  blocking.release = true;
  client->sendRequest(3000, kCommand, Blocking::callback, &blocking);
  EXPECT_TRUE(waitUntil([&] { return blocking.finished.load(); }, 5s));
}

// Counts each notification that a callback was queued.
void noteNotification(void* context) { static_cast<std::atomic<int>*>(context)->fetch_add(1); }

TEST_F(ZelClientTest, UnregisterDropsQueuedCallbacksAndWaitsForADispatchedOne) {
  std::atomic<int> notifications{0};
  // With a handler set, completions wait in the queue until dispatchQueuedCallbacks runs them.
  core().setCallbackNotificationHandler(noteNotification, &notifications);
  Recorder dropped;
  client->sendRequest(3000, kCommand, Recorder::callback, &dropped);
  Blocking blocking;
  client->sendRequest(3000, kCommand, Blocking::callback, &blocking);
  // Two notifications: both replies are queued.
  ASSERT_TRUE(waitUntil([&] { return notifications.load() == 2; }, 5s));

  // Drops the queued completion for dropped before anything dispatches it.
  client->unregisterCallback(Recorder::callback, &dropped);
  std::thread dispatcher([] {
    core().dispatchQueuedCallbacks();  // the blocking one: the dropped one is gone
  });
  ASSERT_TRUE(waitUntil([&] { return blocking.running.load(); }, 5s));
  unregisterWhileItRuns(*client, blocking);
  dispatcher.join();
  // Nothing more is queued, so dropped still got no call.
  core().dispatchQueuedCallbacks();
  EXPECT_EQ(dropped.count(), 0u);
}

// Global, since recordContextless gets no context to find a recorder through.
Recorder contextless;
void recordContextless(void*, zelkit::ZelHeader& header, zelkit::ZelInputStream& stream) {
  contextless.record(header, stream);
}
// Handed to unregisterCallback to show that the context, not the function, selects what is
// dropped.
void neverRegistered(void*, zelkit::ZelHeader&, zelkit::ZelInputStream&) {}

// Three asynchronous requests, queued (the device never logs the client in)
// or pending (sent, never answered), and a synchronous one: unregistering
// drops the completions of its context whatever their function, and with a
// null context every pending one; a waiting caller still gets its error.
TEST(ZelClientUnregister, DropsTheRequestsOfItsContextWhateverTheirFunction) {
  struct Case {
    const char* name;
    bool pending;
    bool nullContext;
    bool dropsMine;
    bool dropsOthers;
    bool dropsContextless;
  };
  // A context drops only its own request, pending or queued; a null context drops every pending
  // asynchronous completion but, while they are queued, only the one sent with a null context.
  const Case cases[] = {
      {"pending, another function of the context", true, false, true, false, false},
      {"pending, null context", true, true, true, true, true},
      {"queued, another function of the context", false, false, true, false, false},
      {"queued, null context", false, true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zeltest::TestDevice device;
    device.setRule(kCommand, zeltest::Rule::silent());
    // A silent device never logs the client in, so all four requests stay queued.
    device.setSilent(!c.pending);
    device.start();
    ZelClient client(("zelp://HookOn1@" + device.endpoint()).c_str(), 0, 0);
    Recorder mine;
    Recorder others;
    const size_t contextlessBefore = contextless.count();
    client.sendRequest(1000, kCommand, Recorder::callback, &mine);
    client.sendRequest(1000, kCommand, Recorder::callback, &others);
    client.sendRequest(1000, kCommand, recordContextless, nullptr);
    zelkit::ZelInputStream response;
    client.sendRequest(1000, kCommand, response);
    if (c.pending) {
      // All four frames reached the device, so every request is pending.
      ASSERT_TRUE(waitUntil([&] { return device.framesWithTag(kCommand).size() == 4; }, 5s));
    }

    client.unregisterCallback(neverRegistered, c.nullContext ? nullptr : &mine);
    try {
      response.wait();
      ADD_FAILURE() << "no exception";
    } catch (zelkit::Exception* exception) {
      // Unregistering leaves the synchronous caller in place; it still fails with the time-out.
      EXPECT_EQ(exception->code, zelkit::ResponseTimeout);
    }
    // Every request expired in the pass that failed the waiting caller.
    std::this_thread::sleep_for(300ms);
    // A request that was not dropped completes exactly once, with its time-out.
    EXPECT_EQ(mine.count(), c.dropsMine ? 0u : 1u);
    EXPECT_EQ(others.count(), c.dropsOthers ? 0u : 1u);
    // contextless is shared by all cases, so only this case's increase counts.
    EXPECT_EQ(contextless.count() - contextlessBefore, c.dropsContextless ? 0u : 1u);
  }
}

// With a notification handler, what waits in the callback queue or as a
// local notification is dropped too: under a null context the request
// completions of the connection, not its messages.
TEST(ZelClientUnregister, DropsQueuedDeliveriesAndLocalNotifications) {
  std::atomic<int> notifications{0};
  // Deliveries are queued and counted instead of run.
  core().setCallbackNotificationHandler(noteNotification, &notifications);
  zeltest::TestDevice device;
  device.start();
  Recorder events;
  Recorder replies;
  std::optional<ZelClient> connected;
  {
    // Listening before the login can end: its event is posted only to the
    // callbacks registered by then.
    zelkit::detail::GlobalLock lock;
    connected.emplace(("zelp://HookOn1@" + device.endpoint()).c_str(), 0, 0);
    connected->registerMessageCallback(Recorder::callback, &events);
    connected->sendRequest(3000, kCommand, Recorder::callback, &replies);
  }
  ZelClient& client = *connected;
  ASSERT_TRUE(waitUntil([&] { return notifications.load() == 2; }, 5s));  // Registered, the reply
  ASSERT_TRUE(device.pushMessage(0, 0x0A010030, 1));
  // The pushed message is the third queued delivery.
  ASSERT_TRUE(waitUntil([&] { return notifications.load() == 3; }, 5s));

  // Null function and null context: the reply completion is dropped, while the Registered event
  // and the message stay.
  client.unregisterCallback(nullptr, nullptr);
  // One dispatch per notification drains the queue.
  while (notifications.load() > 0) {
    core().dispatchQueuedCallbacks();
    notifications.fetch_sub(1);
  }
  EXPECT_EQ(replies.count(), 0u);
  ASSERT_EQ(events.count(), 2u);
  EXPECT_EQ(events.deliveries()[0].tag, zelkit::detail::LocalEvent::Registered);
  EXPECT_EQ(events.deliveries()[1].tag, 0x0A010030u);

  {
    // Posted for the next pass, and gone before it.
    zelkit::detail::GlobalLock lock;
    client.disconnect();
    client.unregisterCallback(nullptr, &events);
  }
  std::this_thread::sleep_for(1500ms);
  core().dispatchQueuedCallbacks();
  // No notification came after the loop, so the disconnect's event never reached the queue, and
  // events still holds its two deliveries.
  EXPECT_EQ(notifications.load(), 0);
  EXPECT_EQ(events.count(), 2u);
}

}  // namespace
