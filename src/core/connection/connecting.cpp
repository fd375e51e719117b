/*
 * Starts the TCP connect of a client connection under the library lock. A connection without an
 * address resolves its name first. When too many connects are pending, or an echo probe goes
 * first, it is parked as Deferred with a countdown. Otherwise it opens a non-blocking socket on
 * the completion port, starts an overlapped connect ticketed on sendOp, and begins registration.
 * onConnected then brings up TLS or the frame receive and sends what is queued.
 */
#include <cstring>
#include <new>

#include "core/connection/connection.h"
#include "core/wire/conversions.h"
#include "core/engine/lock.h"
#include "platform/completion_port.h"
#include "platform/errors.h"
#include "platform/socket.h"

namespace zelkit::detail {

namespace {

// IPv4 addresses sit in sockaddr_in layout inside the sockaddr_in6, so the length follows the
// family.
int addressLength(const sockaddr_in6& address) {
  return address.sin6_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

}  // namespace

void Connection::connect() {
  GlobalLock lock;
  // Accepted connections (session set) and connections already connecting or further along return
  // at once.
  if (session != nullptr || state >= ConnectionState::Connecting) return;
  if (address.sin6_family == 0) {
    startResolve();
    return;
  }
  Core& engine = core();
  const int32_t timeout = engine.connectTimeout();
  // Spread the connects to many devices of one subnet.
  const int32_t spread = isIpv4() ? (ntohl(ipv4Address()) & 7) : 0;
  if (deferIfBusy && engine.pingSocketOpen() && pendingConnects >= BUSY_PENDING_CONNECTS) {
    state = ConnectionState::Deferred;
    // Example: timeout 6000, one attempt, spread 3 gives 1000 + 200 + 150 = 1350 ms.
    deferCountdownMs = timeout / 6 + (connectAttempts + spread) * 50 + 150;
    engine.log(this, "conn", "Defer connect for %d ms (pending=%d)", deferCountdownMs, pendingConnects);
    return;
  }
  // The echo probe reaches IPv4 devices only.
  if (timeout > 0 && state < ConnectionState::Reachable && engine.pingSocketOpen() && isIpv4()) {
    // Past MAX_ECHO_ROUNDS unanswered probes it gives up: Idle, attempts reset, ConnectFailed
    // reported.
    if (connectAttempts > MAX_ECHO_ROUNDS) {
      state = ConnectionState::Idle;
      connectAttempts = 0;
      engine.notifyLocal(LocalEvent::ConnectFailed, this);
      return;
    }
    engine.log(this, "conn", "Poke");
    state = ConnectionState::Deferred;
    deferCountdownMs = timeout / 6 + (connectAttempts + spread) * 50;
    // A sent ping leaves it Deferred until the countdown ends; a failed ping falls through to
    // connect now.
    if (engine.sendPing(ipv4Address()) == 0) return;
  }
  deferIfBusy = false;
  if (state == ConnectionState::Reachable) engine.log(this, "conn", "SYNC");

  state = ConnectionState::Connecting;
  // The number of connects already pending when this one began.
  connectRank = pendingConnects;
  ++pendingConnects;
  tunnelPending = httpScheme && port() != DEFAULT_ZEL_PORT;
  socketHandle = platform::openSocket(address.sin6_family, SOCK_STREAM, 0);
  if (socketHandle < 0) {
    // The registration request times out and ends the attempt.
    engine.log(this, "conn", "Error creating socket %d", static_cast<int>(platform::lastError()));
    socketHandle = 0;
  } else {
    // Sends are tried at once and must not block (the lock is held).
    platform::setNonBlocking(socketHandle, true);
    // Requests and replies are small frames: none may wait for an ACK.
    platform::setNoDelay(socketHandle);
    platform::associateSocket(engine.port(), socketHandle, reinterpret_cast<uintptr_t>(this));
    sockaddr_in6 any{};
    makeSockaddr(reinterpret_cast<sockaddr*>(&any), address.sin6_family, nullptr, 0, 0);
    if (platform::bindSocket(socketHandle, reinterpret_cast<sockaddr*>(&any), addressLength(address)) != 0)
      engine.log(this, "conn", "Error binding socket for ConnectEx %d\n", static_cast<int>(platform::lastError()));
    // The ticket becomes sendTicket only on a successful start, so nothing claims a completion for
    // a failed one.
    const uint32_t ticket = stampNextTicket(sendOp);
    const uint32_t error = platform::startConnect(socketHandle, reinterpret_cast<sockaddr*>(&address),
                                                  addressLength(address), &sendOp.record);
    if (error != 0)
      engine.log(this, "conn", "Error executing ConnectEx %d\n", static_cast<int>(error));
    else
      sendTicket = ticket;
  }
  // Runs even without a socket: the registration's timeout ends the attempt.
  startRegistration();
}

bool Connection::connectIfIdle() {
  if (state != ConnectionState::Idle) return true;
  try {
    connect();
    return true;
  } catch (const std::bad_alloc&) {
    failForWantOfMemory();
    return false;
  }
}

void Connection::onConnected() {
  // Balances connect's increment; close decrements only while still Connecting, so the state
  // changes after this.
  --pendingConnects;
  state = ConnectionState::TransportUp;
  if (tls) {
    if (startSsl(false) != 0) {
      close(LocalEvent::ConnectFailed, "TLS not available", 0);
      core().checkRequestTimeouts(this, 0);
      return;
    }
  } else {
    startHeaderReceive();
  }
  if (socketHandle == 0) return;  // the receive could not be set up
  if (tunnelPending) sendTunnelRequest();
  sendQueued();
}

}  // namespace zelkit::detail
