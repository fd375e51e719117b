#include "core/connection/connection.h"
#include "core/engine/core.h"
#include "core/engine/lock.h"
#include "zelkit/server.h"

namespace zelkit::detail {

namespace {

void onLiveCheckReply(void* context, ZelHeader& header, ZelInputStream&) {
  if (header.errorCode == 0) return;
  auto* connection = static_cast<Connection*>(context);
  GlobalLock lock;
  // Its socket was closed meanwhile: what the connection is now (connected
  // again, perhaps) is not this check's to judge.
  if (!connection->liveCheckSocketOpen()) return;
  // A check that waited behind a large request, or whose answer waits
  // behind the answer to it, ran out of time on a link that is only slow:
  // the peer was heard from, or took bytes, meanwhile.
  if (header.errorCode == ResponseTimeout && connection->heardSinceLiveCheck()) return;
  connection->close(LocalEvent::ConnectionClosed, "LiveCheck Error %x", static_cast<uint32_t>(header.errorCode));
}

bool isListed(List<Connection>& connections, const Connection* wanted) {
  for (Connection* connection = connections.first(); connection != nullptr; connection = connection->next)
    if (connection == wanted) return true;
  return false;
}

}  // namespace

void Core::housekeeping(uint32_t elapsedMs) {
  if (pingSocketOpen()) tickDeferredConnects(elapsedMs);
  // Callbacks run during the walk with the lock released and may delete
  // connections: the cursor is moved past a connection that leaves the list.
  for (Connection* connection = connections.first(); connection != nullptr; connection = connectionCursor) {
    connectionCursor = connection->next;
    workFor(connection, [&] {
      if (checkRequestTimeouts(connection, elapsedMs) > 0 && !isListed(connections, connection)) return;
      if (connection->pendingEventCode != connection->postedEventCode) {
        notifyLocal(connection->pendingEventCode, connection);
        connection->postedEventCode = connection->pendingEventCode;
      }
      if (closeIfNotAdmittedInTime(connection)) return;
      checkLiveness(connection);
    });
  }
  connectionCursor = nullptr;
  runTimers(elapsedMs);
  try {
    checkLogDayRollover();
  } catch (const std::bad_alloc&) {
    // The new day's files are opened at a later pass.
  }
  ZelPacket::releaseIdleBlocks();
}

void Core::tickDeferredConnects(uint32_t elapsedMs) {
  for (Connection* connection = connections.first(); connection != nullptr; connection = connection->next) {
    if (connection->deferCountdownMs <= 0) continue;
    connection->deferCountdownMs -= static_cast<int32_t>(elapsedMs);
    if (connection->deferCountdownMs < 1) {
      ++connection->connectAttempts;
      workFor(connection, [connection] { connection->connect(); });
    }
  }
}

bool Core::closeIfNotAdmittedInTime(Connection* connection) {
  const AdmissionStage stage = connection->admissionStage();
  if (stage == AdmissionStage::Admitted) return false;
  const int32_t limit = stage == AdmissionStage::Opening ? openingLimit() : loginLimit();
  if (static_cast<int32_t>(now - connection->acceptedTick) <= limit) return false;
  const char* reason = stage == AdmissionStage::LoggingIn          ? "No login within %d ms"
                       : connection->ssl != nullptr                ? "No TLS handshake within %d ms"
                                                                   : "No request head within %d ms";
  connection->close(LocalEvent::ConnectionClosed, reason, static_cast<uint32_t>(limit));
  return true;
}

void Core::checkLiveness(Connection* connection) {
  // A refused peer's connection ends within the linger bounds, whatever it does.
  if (connection->lingering) {
    if (connection->lingeredTooLong(now)) connection->close(LocalEvent::ConnectionClosed, "Connection timed out", 0);
    return;
  }
  if (connection->liveCheckIntervalMs == 0 || connection->state != ConnectionState::Registered) return;
  // A last activity in the future (set when a live check was sent) holds
  // the next check back.
  const int32_t idle = static_cast<int32_t>(now - connection->lastActivityTick);
  if (idle <= connection->liveCheckIntervalMs) return;
  // A peer taking what is sent to it is alive, however long until it
  // answers. (Bytes it took and nothing waits behind show nothing of now.)
  if (connection->peerTookBytes() && connection->sendsPending()) {
    connection->lastActivityTick = now;
    return;
  }
  if (connection->session != nullptr) {
    // Only a connection that carries Zel frames can take the keep-alive
    // message; an HTTP one (its request, or its body, not yet in) is
    // closed, and so is one whose peer has ended its input (it cannot
    // answer).
    const bool carriesFrames = !connection->useSyncIo && connection->httpBuffer == nullptr;
    if (carriesFrames && !connection->inputEnded &&
        connection->liveCheckIntervalMs != SERVER_KEEPALIVE_INTERVAL_MS) {
      connection->liveCheckIntervalMs = SERVER_KEEPALIVE_INTERVAL_MS;
      const int32_t timeout = server_ != nullptr ? static_cast<int32_t>(server_->responseTimeoutMs_) : 0;
      sendRequest(timeout, connection, ZelHeader(ZelTag::KeepAliveMessage, 0), Message, emptyPayload(), nullptr,
                  nullptr, nullptr);
    } else {
      connection->close(LocalEvent::ConnectionClosed, "Connection timed out", 0);
    }
  } else if (connection->refCount >= 1) {
    connection->noteLiveCheckSent(now + static_cast<uint32_t>(connection->liveCheckIntervalMs + defaultTimeout()));
    sendRequest(0, connection, ZelHeader(ZelTag::LiveCheck, 0), Request, emptyPayload(), nullptr, onLiveCheckReply,
                connection);
  } else {
    connection->close(LocalEvent::ConnectionClosed, "Connection %04x released",
                      static_cast<uint32_t>(connection->clientId));
  }
}

}  // namespace zelkit::detail
