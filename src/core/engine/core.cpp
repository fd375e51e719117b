/*
 * Sets up the process's single engine, which is built at library load and initialised once on
 * first use under the library lock. Initialisation creates the completion port, reads the platform
 * settings and may open the ping socket. The engine also starts the worker thread, hands out
 * connection ids, and finds or creates connections by URL. It records the host's own address, and
 * on termination it ends every waiting synchronous caller at once. Most entry points take the
 * library lock.
 */
#include "core/engine/core.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/connection/connection.h"
#include "core/wire/conversions.h"
#include "core/wire/exception_table.h"
#include "core/engine/lock.h"
#include "platform/settings.h"
#include "platform/thread.h"
#include "platform/time.h"

namespace zelkit::detail {

namespace {

void workerThreadMain(void* engine) { static_cast<Core*>(engine)->runWorker(); }

}  // namespace

// The engine is built when the library loads, as the one static object it is.
[[maybe_unused]] static Core& builtAtLoad = core();

// The payload is allocated once and never deleted, so it stays valid while static destructors run.
ZelOutputStream& emptyPayload() {
  static ZelOutputStream* const empty = new ZelOutputStream();
  return *empty;
}

uint32_t tickCount() { return platform::tickCount(); }

void syncRequestMarker(void*, ZelHeader&, ZelInputStream&) {}

Core::Core() { preallocateExceptions(); }

void Core::ensureInitialized() {
  if (ready_.load(std::memory_order_acquire)) return;
  GlobalLock lock;
  // Set while initialisation runs on this thread, or done: another thread
  // that enters meanwhile has waited for the lock above.
  if (initialized) return;
  initialize();
  // The flag is set only after initialize returns, so the lock-free check never lets a caller past
  // a half-built engine.
  ready_.store(true, std::memory_order_release);
}

void Core::initialize() {
  initialized = true;
  completionPort = platform::createCompletionPort();
  // Linux has no limit on half-open connects, so echo pacing is off unless
  // the setting asks for it.
  uint32_t noTcpLimits = 1;
  readSettings(noTcpLimits);
  pingSocket = -1;
  if (noTcpLimits == 0) openPingSocket();
  std::srand(static_cast<unsigned>(std::time(nullptr)));
}

void Core::readSettings(uint32_t& noTcpLimits) {
  uint32_t value = 0;
  if (platform::readSettingDword("NoTcpLimits", value)) noTcpLimits = value;
  if (platform::readSettingDword("UdpPortBase", value)) udpPortBase = value & 0xFFFF;
  // Retention counts as fixed whenever the setting exists, even at 0 days, and in that case the
  // setter has no effect.
  logRetentionFixed = platform::readSettingDword("ZelpLogRetentionTime", value);
  if (logRetentionFixed) logRetentionDays = static_cast<int32_t>(value);

  char text[2048];
  uint32_t byteCount = 0;
  if (platform::readSettingString("ZelpLogPath", text, sizeof text, byteCount) && byteCount >= 2) {
    logPathFixed = true;
    logDirectory = strdup(text);
  }
  if (platform::readSettingString("ZelpLogFilter", text, sizeof text, byteCount) && byteCount >= 2) {
    // The fixed flag is set only after assign succeeds, so an invalid expression leaves the
    // default filter in place and still lets the setter change it.
    try {
      logFilter.assign(text);
      logFilterFixed = true;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "zelkit: ZelpLogFilter \"%s\" is not a valid regular expression (%s); logging every connection\n",
                   text, error.what());
    }
  }
}

void Core::startWorker(bool force, bool forRequest) {
  GlobalLock lock;
  // With a server set, only a request (forRequest) starts the worker. workerStarted is set only
  // when the thread actually starts, so a failed start is tried again on the next call.
  if (!force && (workerStarted || (server_ != nullptr && !forRequest))) return;
  if (platform::startThread(workerThreadMain, this)) workerStarted = true;
}

void Core::requestTerminate() {
  GlobalLock lock;
  terminating_.store(true, std::memory_order_release);
  // No worker times requests out from now on: every synchronous caller ends
  // now, as if its time had run out. (The request itself stays where it is,
  // and completes no one.)
  while (ZelInputStream* stream = armedStreams.first()) {
    ZelPacket* request = stream->request_;
    // A copy marked as synchronous carries the failure, so the request itself is left untouched.
    ZelPacket* failure = ZelPacket::clone(request);
    failure->callback = syncRequestMarker;
    deliver(ResponseTimeout, failure, request);
  }
  for (Connection* connection = connections.first(); connection != nullptr; connection = connection->next)
    wakeOwnReplyReceiver(connection);
}

uint32_t Core::nextConnectionId() {
  GlobalLock lock;
  // Ids step by 0x10000, so their low 16 bits are always 0: 0x10000, 0x20000, and so on.
  connectionIdCounter += 0x10000;
  return connectionIdCounter;
}

void Core::setCallbackNotificationHandler(void (*handler)(void*), void* context) {
  GlobalLock lock;
  notificationHandler = handler;
  notificationContext = context;
}

void* Core::getCurrentCallbackContext() const {
  GlobalLock lock;
  const uint32_t worker = getWorkerThreadId();
  // Finds the callback running on the worker, whichever thread asks, and returns null when the
  // worker is running none.
  for (const RunningCallback* running = runningCallbacks; running != nullptr; running = running->next)
    if (running->threadId == worker) return running->context;
  return nullptr;
}

void Core::resetHousekeepingClock() { lastTick.store(tickCount(), std::memory_order_relaxed); }

Connection* Core::getConnection(const char* url) {
  GlobalLock lock;
  for (Connection* connection = connections.first(); connection != nullptr; connection = connection->next) {
    // Connections are matched by exact URL text. A found connection gains a reference for the
    // caller, and a miss builds a new one with a fresh id.
    if (std::strcmp(connection->url, url) == 0) {
      ++connection->refCount;
      return connection;
    }
  }
  return new Connection(url, nextConnectionId(), 0, false, nullptr);
}

Connection* Core::systemConnection() {
  GlobalLock lock;
  if (logDirectory == nullptr) return nullptr;
  for (Connection* connection = connections.first(); connection != nullptr; connection = connection->next)
    if (std::strcmp(connection->url, SYSTEM_LOG_URL) == 0) return connection;
  // One reference for the life of the process, however often it is looked up.
  return new Connection(SYSTEM_LOG_URL, nextConnectionId(), 0, false, nullptr);
}

void Core::unlinkConnection(Connection* connection) {
  GlobalLock lock;
  if (connectionCursor == connection) connectionCursor = connection->next;
  connections.remove(connection);
}

void Core::setOwnAddress(const sockaddr* address) {
  GlobalLock lock;
  // The storage is zeroed first, so an IPv4 address, copied at its shorter size, leaves nothing of
  // an earlier IPv6 one.
  std::memset(&ownAddress, 0, sizeof ownAddress);
  std::memcpy(&ownAddress, address, address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  addressToText(reinterpret_cast<const sockaddr*>(&ownAddress), ownName_, sizeof ownName_);
}

uint32_t Core::ownIpv4Address() const {
  GlobalLock lock;
  // Returns 0 for an IPv6 or unknown address; an IPv4 value stays in network byte order.
  if (ownAddress.sin6_family != AF_INET) return 0;
  return reinterpret_cast<const sockaddr_in*>(&ownAddress)->sin_addr.s_addr;
}

}  // namespace zelkit::detail
