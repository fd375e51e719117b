// A client of one device: sends a request and waits for the reply, sends it
// again with a callback, then prints the messages the device pushes.
//
//   zelkit_client zelp://service:secret@127.0.0.1:5011 0x0A2B0831 0x0A2C0030 3
//
// (against examples/camera_device). COMMAND goes out without payload;
// MESSAGE is the command word of the device messages to print for SECONDS
// (default 10). Exits 1 when either request failed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "zelkit/client.h"
#include "zelkit/exceptions.h"

namespace {

constexpr int kTimeoutMs = 5000;

void printPayload(const char* what, zelkit::ZelInputStream& payload) {
  std::printf("%s (%d bytes):", what, payload.available());
  while (payload.available() > 0) std::printf(" %02x", payload.readOctet());
  std::printf("\n");
}

// The reply of the asynchronous request, handed from the library's worker
// thread (where callbacks run) to main.
struct PendingReply {
  std::mutex lock;
  std::condition_variable arrived;
  bool done = false;
  bool failed = false;
};

void onReply(void* context, zelkit::ZelHeader& header, zelkit::ZelInputStream& payload) {
  auto* pending = static_cast<PendingReply*>(context);
  if (header.errorCode != 0)
    std::printf("asynchronous request failed with error 0x%x\n", static_cast<unsigned>(header.errorCode));
  else
    printPayload("asynchronous reply", payload);
  std::lock_guard<std::mutex> guard(pending->lock);
  pending->failed = header.errorCode != 0;
  pending->done = true;
  pending->arrived.notify_one();
}

// Device messages, also on the worker thread; the context counts them.
void onMessage(void* context, zelkit::ZelHeader& header, zelkit::ZelInputStream& payload) {
  ++*static_cast<std::atomic<int>*>(context);
  char what[64];
  std::snprintf(what, sizeof what, "message %08x #%d", static_cast<unsigned>(header.tag),
                static_cast<int>(header.transactionId));
  printPayload(what, payload);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: %s URL COMMAND [MESSAGE [SECONDS]]\n", argv[0]);
    return 2;
  }
  const unsigned long command = std::strtoul(argv[2], nullptr, 0);
  zelkit::ZelClient device(argv[1], 0, 0);  // connects and logs in

  // Synchronous: wait() (or the first read of the response) blocks until the
  // reply and throws the device's or the library's error. Codes without a
  // class of their own (a device that cannot be reached among them) come as
  // UnknownError (0xff); the asynchronous form below shows the real code.
  bool failed = false;
  try {
    zelkit::ZelInputStream response;
    device.sendRequest(kTimeoutMs, command, response);
    response.wait();
    printPayload("synchronous reply", response);
  } catch (zelkit::Exception* error) {  // thrown by pointer, never freed
    std::printf("synchronous request failed: %s (0x%x)\n", error->what(), static_cast<unsigned>(error->code));
    failed = true;
  }

  // Asynchronous: the callback gets the reply, or the error in its header.
  PendingReply pending;
  device.sendRequest(kTimeoutMs, command, onReply, &pending);
  {
    std::unique_lock<std::mutex> guard(pending.lock);
    pending.arrived.wait(guard, [&] { return pending.done; });
    failed = failed || pending.failed;
  }

  if (argc >= 4) {
    const unsigned long message = std::strtoul(argv[3], nullptr, 0);
    const int seconds = argc == 5 ? std::atoi(argv[4]) : 10;
    std::printf("printing messages %08lx for %d s\n", message, seconds);
    std::atomic<int> received{0};
    // Tells the device the message ids, opening the connection again if it
    // closed meanwhile.
    device.subscribeMessageCallback(onMessage, &received, &message, 1);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Returns once no callback of this context runs any more.
    device.unregisterCallback(onMessage, &received);
    std::printf("%d messages\n", received.load());
  }
  return failed ? 1 : 0;
}
