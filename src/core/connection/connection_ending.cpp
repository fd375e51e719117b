// How an accepted connection ends once it takes no more requests. When its
// peer ends its input (as "send a batch, then read" clients do with a
// half-close), the requests received before are answered and everything
// queued goes out before the connection closes. When a request is refused,
// the refusal goes out, then the write side is shut down, and what the
// peer still sends is read and discarded for a while: closed with unread
// input, the socket would reset the connection, and the peer lose the
// refusal before reading it. Either way the live check, the linger bounds
// and a reset still end the connection.

#include "core/connection/connection.h"
#include "core/engine/core.h"
#include "zelkit/server.h"

namespace zelkit::detail {

std::atomic<int32_t> httpLingerMs{HTTP_LINGER_MS};

void Connection::onInputEnded() {
  if (session == nullptr) {
    close(LocalEvent::ConnectionClosed, "Server disconnect", 0);
    return;
  }
  inputEnded = true;
  // From now on the peer shows life only by taking what is sent.
  lastActivityTick = tickCount();
  finishEnding();
}

void Connection::finishEnding() {
  if ((!inputEnded && !lingering) || socketHandle <= 0 || holdsUnsentBytes()) return;
  if (inputEnded) {
    close(LocalEvent::ConnectionClosed, "Server disconnect", 0);
    return;
  }
  if (!writeShut) {
    writeShut = true;
    platform::shutdownSend(socketHandle);
  }
}

void Connection::startLingering() {
  lingering = true;
  lingerStartTick = tickCount();
  growHttpBuffer(HTTP_LINGER_READ);
  receivePhase = ReceivePhase::Discard;
  startReceive(httpData(), static_cast<uint32_t>(httpSize()));
  // The session's own handle goes: the operations under way keep the
  // connection until it closes.
  endHttpSession();
  finishEnding();
}

void Connection::discardInput(uint32_t bytes) {
  lingerDiscarded += bytes;
  if (lingerDiscarded > HTTP_LINGER_BYTES_MAX) {
    close(LocalEvent::ConnectionClosed, "Discarded %d bytes behind a refused request",
          static_cast<uint32_t>(lingerDiscarded));
    return;
  }
  startReceive(httpData(), static_cast<uint32_t>(httpSize()));
}

bool Connection::lingeredTooLong(uint32_t now) const {
  return static_cast<int32_t>(now - lingerStartTick) > httpLingerMs.load(std::memory_order_relaxed);
}

bool Connection::holdsUnsentBytes() const {
  return !sendQueue.isEmpty() || sendInProgress || (ssl != nullptr && sslHoldsOutput());
}

}  // namespace zelkit::detail
