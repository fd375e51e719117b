// The client's byte stream as an outside device drives it (stream_harness.py
// device, Python sockets and ssl with its own framing), through plans drawn
// from seeds: plain, tunnelled and TLS connections; replies whole or in
// fragments cut anywhere; messages of another tag, or the reply to the next
// request, between the fragments of a reply; the fragments of two replies,
// or of a reply and a message, alternating; every write and TLS record cut
// at any byte. Requests are synchronous and asynchronous, messages go to a
// callback.
//
// Invariants: every request completes once; a strict one (see the plan)
// with exactly the bytes sent, error 0; nothing is delivered with error 0
// that was not sent as one message; strict deliveries come in the order
// their last frames were written. A failure names its seed and the
// command that replays it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/zel_client/device_plan.h"
#include "support/background_process.h"
#include "support/external_tool.h"
#include "support/stream_body.h"
#include "support/stream_seeds.h"
#include "support/tls_credentials.h"
#include "zelkit/client.h"
#include "zelkit/exceptions.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using streamtest::DevicePlan;
using zeltest::Bytes;

// The only message tags onMessage records; any other message, such as the library's own events, is
// ignored.
constexpr uint32_t kPush = 0x0A230030;
constexpr uint32_t kPushOther = 0x0A240030;
constexpr char kDefaultSeeds[] = "1-5";
constexpr int kStrictTimeoutMs = 10000;
// Lenient requests may be failed by their time-out alone.
constexpr int kLenientTimeoutMs = 3000;
// Added to a group's longest time-out: a group with a strict and a lenient request is waited on
// for 10000 ms plus 5 s.
constexpr auto kCompletionMargin = 5s;

// sequence is shared by the replies and messages of one seed, so checkOrder can merge both into
// one order of delivery.
struct Delivery {
  uint64_t sequence = 0;  // the order of delivery among this seed's callbacks
  uint32_t tag = 0;
  int errorCode = 0;
  Bytes payload;
};

// What one seed's client delivered. Every seed's stays for the life of the
// process, so that a callback coming late still finds it.
class Deliveries {
 public:
  // The vector is allocated once and never destroyed, so each Deliveries keeps its address even
  // while static objects are torn down at exit.
  static Deliveries& make() {
    static auto* const all = new std::vector<std::unique_ptr<Deliveries>>();
    return *all->emplace_back(new Deliveries());
  }

  // A deque keeps each Slot at its address as more are appended, so the pointer handed out as
  // callback context stays valid.
  void* replyContext(uint32_t id) {
    std::lock_guard<std::mutex> guard(mutex_);
    return &slots_.emplace_back(Slot{this, id});
  }

  // Reply callback of an asynchronous request: the context is the Slot from replyContext, naming
  // the owner and the planned request id.
  static void onReply(void* context, zelkit::ZelHeader& header, zelkit::ZelInputStream& stream) {
    const auto* slot = static_cast<Slot*>(context);
    slot->owner->record(slot->id, header, stream, false);
  }

  // Messages are recorded under id 0; checkMessages and checkOrder read their id from the payload
  // instead.
  static void onMessage(void* context, zelkit::ZelHeader& header, zelkit::ZelInputStream& stream) {
    if (header.tag == kPush || header.tag == kPushOther)
      static_cast<Deliveries*>(context)->record(0, header, stream, true);
  }

  // A synchronous reply comes from sendRequestSync, not from a callback, so it carries tag 0 and
  // either 0 or the thrown exception's code.
  void recordSync(uint32_t id, int errorCode, Bytes payload) {
    std::lock_guard<std::mutex> guard(mutex_);
    replies_[id].push_back({++sequence_, 0, errorCode, std::move(payload)});
    changed_.notify_all();
  }

  // True once every id has at least one delivery, false at the deadline; an empty list, as in a
  // group of only synchronous requests, is true at once.
  bool waitForReplies(const std::vector<uint32_t>& ids, Clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_until(guard, deadline, [&] {
      return std::all_of(ids.begin(), ids.end(), [&](uint32_t id) { return replies_.count(id) != 0; });
    });
  }

  // Copies taken under the lock, so the checks read a snapshot while late callbacks may still
  // record.
  std::map<uint32_t, std::vector<Delivery>> replies() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return replies_;
  }
  std::vector<Delivery> messages() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return messages_;
  }

 private:
  struct Slot {
    Deliveries* owner;
    uint32_t id;
  };

  // The payload is read before the lock is taken; a negative available() counts as no bytes.
  void record(uint32_t id, zelkit::ZelHeader& header, zelkit::ZelInputStream& stream, bool message) {
    Bytes payload(static_cast<size_t>(std::max(stream.available(), 0)));
    if (!payload.empty()) stream.read(payload.data(), static_cast<int>(payload.size()));
    std::lock_guard<std::mutex> guard(mutex_);
    Delivery delivery{++sequence_, static_cast<uint32_t>(header.tag), header.errorCode, std::move(payload)};
    if (message)
      messages_.push_back(std::move(delivery));
    else
      replies_[id].push_back(std::move(delivery));
    changed_.notify_all();
  }

  // Mutable so the const accessors can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t sequence_ = 0;
  std::deque<Slot> slots_;
  std::map<uint32_t, std::vector<Delivery>> replies_;
  std::vector<Delivery> messages_;
};

// For error 0, names the id the body claims and the payload's size, or the problem readStreamBody
// reported.
std::string describe(const Delivery& delivery) {
  if (delivery.errorCode != 0) return "error " + std::to_string(delivery.errorCode);
  std::string problem;
  const auto fields = zeltest::readStreamBody(delivery.payload.data(), delivery.payload.size(), problem);
  return "error 0, " + (fields ? "the body of id " + std::to_string(fields->id) + " (" +
                                     std::to_string(delivery.payload.size()) + " bytes)"
                               : problem);
}

std::string urlOf(const DevicePlan& plan, const std::string& port) {
  const std::string scheme = plan.transport == "tls" ? "https" : plan.transport == "tunnel" ? "http" : "zelp";
  return scheme + "://u:pw@127.0.0.1:" + port;
}

// Sends the plan's requests group by group, each group once the one
// before has completed; false (with the problem noted) when a group does
// not complete in time.
bool sendPlan(zelkit::ZelClient& client, const DevicePlan& plan, Deliveries& seen, std::vector<std::string>& problems) {
  // Only asynchronous requests are waited on: a synchronous one has already been recorded by the
  // time sendRequestSync returns or throws.
  for (const streamtest::PlannedGroup& group : plan.groups) {
    std::vector<uint32_t> ids;
    // The group's longest time-out sets its deadline, since any request in it may run its whole
    // time-out.
    int longest = 0;
    for (const streamtest::PlannedRequest& request : group.requests) {
      const int timeout = request.strict ? kStrictTimeoutMs : kLenientTimeoutMs;
      longest = std::max(longest, timeout);
      const Bytes body = zeltest::streamBody(request.id, zeltest::kStreamBodyPrefix);
      zelkit::ZelOutputStream payload(body.data(), static_cast<int>(body.size()));
      if (!request.sync) {
        ids.push_back(request.id);
        // Each asynchronous request gets a context of its own, so its completion is filed under
        // its planned id.
        client.sendRequest(timeout, request.tag, payload, Deliveries::onReply, seen.replyContext(request.id));
        continue;
      }
      try {
        zelkit::ZelInputStream response;
        client.sendRequestSync(timeout, request.tag, payload, response);
        Bytes reply(static_cast<size_t>(std::max(response.available(), 0)));
        if (!reply.empty()) response.read(reply.data(), static_cast<int>(reply.size()));
        seen.recordSync(request.id, 0, std::move(reply));
      } catch (zelkit::Exception* error) {
        // A failed synchronous request is recorded with the exception's code and no payload.
        seen.recordSync(request.id, error->code, {});
      }
    }
    if (!seen.waitForReplies(ids, Clock::now() + std::chrono::milliseconds(longest) + kCompletionMargin)) {
      std::string missing;
      const auto replies = seen.replies();
      for (const uint32_t id : ids)
        if (replies.count(id) == 0) missing += " r" + std::to_string(id);
      problems.push_back("group " + group.kind + " did not complete within its time-outs:" + missing);
      return false;
    }
  }
  return true;
}

// Each planned request must complete exactly once. A whole reply has error 0 and exactly
// streamBody(id, reply) as its bytes; a strict request must be whole, while a lenient one may
// instead fail with a nonzero code but never deliver other bytes with error 0.
void checkReplies(const DevicePlan& plan, const Deliveries& seen, std::vector<std::string>& problems) {
  const auto replies = seen.replies();
  for (const auto& group : plan.groups) {
    for (const streamtest::PlannedRequest& request : group.requests) {
      const std::string name = "r" + std::to_string(request.id) + " (" + group.kind + ", " + request.how + ")";
      const auto found = replies.find(request.id);
      if (found == replies.end()) {
        problems.push_back(name + " never completed");
        continue;
      }
      if (found->second.size() != 1)
        problems.push_back(name + " completed " + std::to_string(found->second.size()) + " times");
      // An entry exists only once a delivery was pushed into it, so front() is there; with
      // several, the first is judged.
      const Delivery& delivery = found->second.front();
      const bool whole = delivery.errorCode == 0 && delivery.payload == zeltest::streamBody(request.id, request.reply);
      if (whole) continue;
      if (request.strict)
        problems.push_back(name + ": " + describe(delivery) + " instead of its " + std::to_string(request.reply) +
                           " bytes");
      else if (delivery.errorCode == 0)
        problems.push_back(name + ": " + describe(delivery) + ", neither whole nor failed");
    }
  }
}

// An error-0 message counts only when its body names a planned id whose tag and size match. Each
// planned message may arrive whole at most once, and a strict one exactly once; failed deliveries
// are ignored.
void checkMessages(const DevicePlan& plan, const Deliveries& seen, std::vector<std::string>& problems) {
  std::map<uint32_t, streamtest::PlannedMessage> planned;
  for (const auto& group : plan.groups)
    for (const auto& message : group.messages) planned[message.id] = message;
  std::map<uint32_t, int> whole;
  for (const Delivery& delivery : seen.messages()) {
    if (delivery.errorCode != 0) continue;
    std::string problem;
    const auto fields = zeltest::readStreamBody(delivery.payload.data(), delivery.payload.size(), problem);
    const auto found = fields ? planned.find(fields->id) : planned.end();
    if (found == planned.end() || found->second.tag != delivery.tag || found->second.size != delivery.payload.size()) {
      problems.push_back("a message delivered with error 0 was never sent as one: " + describe(delivery));
      continue;
    }
    ++whole[fields->id];
  }
  for (const auto& [id, message] : planned) {
    // 0 for a planned message never delivered whole.
    const int count = whole[id];
    if (count > 1 || (message.strict && count != 1))
      problems.push_back("m" + std::to_string(id) + " (" + (message.strict ? "strict, " : "lenient, ") + message.how +
                         ") delivered whole " + std::to_string(count) + " times");
  }
}

// The strict deliveries of callbacks, in the order they came, against the
// order their last frames were written.
void checkOrder(const DevicePlan& plan, const Deliveries& seen, std::vector<std::string>& problems) {
  // Synchronous replies are left out: recordSync stamps them when the sending call returns, not
  // when a callback delivers them.
  std::set<std::string> synchronous;
  std::vector<std::string> expected;
  for (const auto& group : plan.groups) {
    for (const auto& request : group.requests)
      if (request.sync) synchronous.insert("r" + std::to_string(request.id));
    for (const std::string& token : group.order)
      if (synchronous.count(token) == 0) expected.push_back(token);
  }
  // The tokens left in the written order are the strict callback deliveries to compare.
  const std::set<std::string> strict(expected.begin(), expected.end());
  std::vector<std::pair<uint64_t, std::string>> delivered;
  for (const auto& [id, deliveries] : seen.replies()) {
    const std::string token = "r" + std::to_string(id);
    if (strict.count(token) == 0) continue;
    for (const Delivery& delivery : deliveries) delivered.emplace_back(delivery.sequence, token);
  }
  for (const Delivery& delivery : seen.messages()) {
    // A body shorter than its prefix has no id to read.
    if (delivery.errorCode != 0 || delivery.payload.size() < zeltest::kStreamBodyPrefix) continue;
    // The message's id is the first 32-bit word of its body.
    const std::string token = "m" + std::to_string(zeltest::readU32(delivery.payload.data()));
    if (strict.count(token) != 0) delivered.emplace_back(delivery.sequence, token);
  }
  // Pairs sort by sequence first, and sequences are unique per seed, so this is delivery order:
  // with "r1 m2 r3" expected and m2 delivered before r1, the problem lists "m2 r1 r3" against "r1
  // m2 r3".
  std::sort(delivered.begin(), delivered.end());
  std::vector<std::string> actual;
  for (const auto& entry : delivered) actual.push_back(entry.second);
  if (actual == expected) return;
  std::string text = "strict deliveries came in the order";
  for (const auto& token : actual) text += " " + token;
  text += " where their last frames were written in the order";
  for (const auto& token : expected) text += " " + token;
  problems.push_back(text);
}

// Runs one seed; the problems found, none when every invariant held.
std::vector<std::string> runSeed(uint32_t seed, const zeltest::TlsCredentials& credentials, std::string& output) {
  // Starts the harness device with the seed and the TLS certificate and key; it prints its plan,
  // then a "LISTENING <port>" line.
  zeltest::BackgroundProcess device({"python3", zeltest::streamHarnessScript(), "device", "--seed",
                                     std::to_string(seed), "--cert", credentials.certificatePath, "--key",
                                     credentials.keyPath});
  const auto listening = device.waitForLine("LISTENING ", 10s);
  // Kept even when the start fails, so the report can show what the device printed.
  output = device.output();
  if (!listening) return {"the device did not start"};
  std::string error;
  const auto plan = streamtest::readDevicePlan(output, error);
  // Without a plan no client is made.
  if (!plan) return {error};

  std::vector<std::string> problems;
  Deliveries& seen = Deliveries::make();
  {
    // The port is what follows the first space of the LISTENING line.
    zelkit::ZelClient client(urlOf(*plan, listening->substr(listening->find(' ') + 1)).c_str(), 0, 0);
    client.registerMessageCallback(Deliveries::onMessage, &seen);
    // The checks run only when every group completed, and checkOrder only when no other problem
    // was found, since missing or repeated deliveries would upset the order.
    if (sendPlan(client, *plan, seen, problems)) {
      checkReplies(*plan, seen, problems);
      checkMessages(*plan, seen, problems);
      if (problems.empty()) checkOrder(*plan, seen, problems);
    }
    client.unregisterCallback(nullptr, &seen);
  }
  // Read after the client has closed, so the device's reports about this run are included.
  device.readAvailable();
  output = device.output();
  // Each line the device printed with BROKEN becomes a problem, from that word to the end of its
  // line.
  for (size_t at = output.find("BROKEN"); at != std::string::npos; at = output.find("BROKEN", at + 1))
    problems.push_back("the device: " + output.substr(at, output.find('\n', at) - at));
  return problems;
}

// One set of TLS credentials serves every seed; each failing seed adds a failure of its own with
// its problems, the command that replays it and the device's output, and the loop goes on to the
// next seed.
TEST(ClientStreamInvariants, EveryPlanKeepsTheClientsByteStream) {
  ZELKIT_REQUIRE_TOOL("python3");
  zeltest::TlsCredentials credentials;
  for (const uint32_t seed : zeltest::streamSeeds(kDefaultSeeds)) {
    std::string output;
    const std::vector<std::string> problems = runSeed(seed, credentials, output);
    if (problems.empty()) continue;
    std::string text;
    for (const std::string& problem : problems) text += "  " + problem + "\n";
    ADD_FAILURE() << "seed " << seed << ":\n"
                  << text << "replay: "
                  << zeltest::streamReplayCommand(seed, "ClientStreamInvariants.EveryPlanKeepsTheClientsByteStream")
                  << "\n" << output;
  }
}

}  // namespace
