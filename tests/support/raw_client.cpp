/*
 * Talks to the server over loopback TCP with blocking sockets, bounding each wait with poll and a
 * steady-clock deadline. Reads build on one another: readBytes supplies readFrame, and
 * readJoinedPayload and call read whole frames. Timeouts and failures show as false or an empty
 * optional.
 */
#include "support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace zeltest {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Clamped at 0 because poll treats a negative timeout as a wait without end.
int millisecondsLeft(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// Binding port 0 lets the kernel choose a port, and its number is read back before the socket
// closes.
uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool udpPortTaken(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0;
  ::close(fd);
  return taken;
}

RawClient::RawClient(uint16_t port, milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    // A fresh socket is made for each try, with retries every 20 ms until the deadline; on timeout
    // fd_ stays at -1.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    ::close(fd_);
    fd_ = -1;
    if (Clock::now() > end) return;
    std::this_thread::sleep_for(milliseconds(20));
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
  localPort_ = ntohs(local.sin_port);
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::write(const Bytes& bytes) {
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE, and only a send that
  // takes every byte at once counts as success.
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool RawClient::sendRequest(uint32_t tag, const Bytes& payload, uint32_t sessionId, uint16_t num) {
  FrameHeader header;
  header.tag = tag;
  header.modeByte = kModeRequest;
  // The counter is 8 bits wide, so after 255 it wraps to 0.
  header.transactionId = ++transactionId_;
  header.sessionId = sessionId;
  header.num = num;
  return write(encodeFrame(header, payload));
}

std::optional<Bytes> RawClient::readBytes(size_t n, milliseconds timeout) {
  Bytes bytes(n);
  size_t have = 0;
  const auto end = Clock::now() + timeout;
  while (have < n) {
    pollfd ready{fd_, POLLIN, 0};
    // A timeout and a poll error both end the read with nothing, and any bytes already read are
    // dropped.
    if (::poll(&ready, 1, millisecondsLeft(end)) != 1) return std::nullopt;
    const ssize_t got = ::recv(fd_, bytes.data() + have, n - have, 0);
    if (got <= 0) return std::nullopt;
    have += static_cast<size_t>(got);
  }
  return bytes;
}

std::optional<Frame> RawClient::readFrame(milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  // The length at offset 2 counts the whole frame, so the rest is that length less the header, and
  // both reads share one deadline.
  auto head = readBytes(kTpktHeaderSize, timeout);
  if (!head) return std::nullopt;
  const size_t length = readU16(head->data() + 2);
  // A length too short for a frame header is refused before the subtraction.
  if (length < kFrameHeaderSize) return std::nullopt;
  auto rest = readBytes(length - kTpktHeaderSize, milliseconds(millisecondsLeft(end)));
  if (!rest) return std::nullopt;
  head->insert(head->end(), rest->begin(), rest->end());
  std::string error;
  return decodeFrame(*head, error);
}

std::optional<Bytes> RawClient::readJoinedPayload(milliseconds timeout) {
  Bytes joined;
  for (;;) {
    // Each frame gets the full timeout afresh, so several fragments may take longer than the
    // timeout in total.
    const auto frame = readFrame(timeout);
    if (!frame) return std::nullopt;
    joined.insert(joined.end(), frame->payload.begin(), frame->payload.end());
    if (!frame->header.moreFragments()) return joined;
  }
}

std::optional<Bytes> RawClient::readToEnd(milliseconds timeout) {
  auto ending = readToEndOrReset(timeout);
  if (!ending || ending->reset) return std::nullopt;
  return std::move(ending->received);
}

std::optional<RawClient::Ending> RawClient::readToEndOrReset(milliseconds timeout) {
  Ending ending;
  const auto end = Clock::now() + timeout;
  for (;;) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, millisecondsLeft(end)) != 1) return std::nullopt;
    uint8_t chunk[4096];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    // A recv of 0 is an orderly close, and any error counts as a reset while keeping what came
    // before it.
    if (got == 0) return ending;
    if (got < 0) {
      ending.reset = true;
      return ending;
    }
    ending.received.insert(ending.received.end(), chunk, chunk + got);
  }
}

bool RawClient::silentFor(milliseconds duration) {
  pollfd ready{fd_, POLLIN, 0};
  // A peer that closes makes the socket readable, so a close counts as not silent.
  return ::poll(&ready, 1, static_cast<int>(duration.count())) == 0;
}

void RawClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void RawClient::reset() {
  if (fd_ < 0) return;
  // A linger of zero seconds makes close send a reset and drop any unsent data.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd_);
  fd_ = -1;
}

std::optional<Frame> RawClient::call(uint32_t tag, const Bytes& payload, uint32_t sessionId, uint16_t num) {
  if (!sendRequest(tag, payload, sessionId, num)) return std::nullopt;
  const auto end = Clock::now() + milliseconds(5000);
  // Frames of other tags are skipped, all within one five-second limit.
  while (Clock::now() < end) {
    auto frame = readFrame(milliseconds(millisecondsLeft(end)));
    if (!frame) return std::nullopt;
    if (frame->header.tag == tag) return frame;
  }
  return std::nullopt;
}

}  // namespace zeltest
