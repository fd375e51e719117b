#include "support/tls_handshake_relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace zelkit::test {

namespace {

constexpr uint8_t kChangeCipherSpec = 20;
constexpr uint8_t kHandshake = 22;
constexpr size_t kRecordHeader = 5;

bool sendAll(int socket, const Bytes& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// One direction of a relayed connection.
class Way {
 public:
  Way(int from, int to, const HandshakeCut& cut, std::atomic<size_t>& made)
      : from_(from), to_(to), cut_(cut), made_(made), passing_(cut.recordBody == 0) {}

  // Passes on what `from` has sent; false once it has ended or `to` fails.
  bool pump() {
    uint8_t buffer[65536];
    const ssize_t n = ::recv(from_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    Bytes out;
    if (passing_)
      out.assign(buffer, buffer + n);
    else
      take(buffer, static_cast<size_t>(n), &out);
    return sendAll(to_, out);
  }

 private:
  void take(const uint8_t* bytes, size_t count, Bytes* out) {
    pending_.insert(pending_.end(), bytes, bytes + count);
    size_t at = 0;
    while (!passing_ && pending_.size() - at >= kRecordHeader) {
      const uint8_t* record = pending_.data() + at;
      const size_t length = static_cast<size_t>(record[3] << 8 | record[4]);
      if (pending_.size() - at < kRecordHeader + length) break;
      if (record[0] == kHandshake) {
        version_ = static_cast<uint16_t>(record[1] << 8 | record[2]);
        if (!leadingSent_) messages_.insert(messages_.end(), cut_.leading.begin(), cut_.leading.end());
        leadingSent_ = true;
        messages_.insert(messages_.end(), record + kRecordHeader, record + kRecordHeader + length);
      } else {
        cutMessages(out);
        out->insert(out->end(), record, record + kRecordHeader + length);
        passing_ = record[0] == kChangeCipherSpec;
      }
      at += kRecordHeader + length;
    }
    cutMessages(out);
    if (passing_) {
      out->insert(out->end(), pending_.begin() + static_cast<std::ptrdiff_t>(at), pending_.end());
      pending_.clear();
    } else {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }

  void cutMessages(Bytes* out) {
    for (size_t at = 0; at < messages_.size(); at += cut_.recordBody) {
      const auto start = messages_.begin() + static_cast<std::ptrdiff_t>(at);
      const size_t length = std::min(cut_.recordBody, messages_.size() - at);
      const Bytes record = tlsRecord(kHandshake, version_, Bytes(start, start + static_cast<std::ptrdiff_t>(length)));
      out->insert(out->end(), record.begin(), record.end());
      ++made_;
    }
    messages_.clear();
  }

  int from_;
  int to_;
  const HandshakeCut& cut_;
  std::atomic<size_t>& made_;
  bool passing_;
  bool leadingSent_ = false;
  uint16_t version_ = 0x0301;
  Bytes pending_;   // the start of a record not yet whole
  Bytes messages_;  // handshake bytes to send again
};

void noDelay(int socket) {
  const int on = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

HandshakeRelay::HandshakeRelay(uint16_t serverPort, HandshakeCut toServer, HandshakeCut toClient)
    : toServer_(std::move(toServer)),
      toClient_(std::move(toClient)),
      thread_([this, serverPort] { run(serverPort); }) {}

HandshakeRelay::~HandshakeRelay() {
  stop_ = true;
  thread_.join();
}

void HandshakeRelay::run(uint16_t serverPort) {
  while (!stop_) {
    const int client = listener_.accept(50);
    if (client < 0) continue;
    const int server = connectLoopback(serverPort);
    if (server >= 0) {
      relay(client, server);
      ::close(server);
    }
    ::close(client);
  }
}

void HandshakeRelay::relay(int client, int server) {
  noDelay(client);
  noDelay(server);
  Way up(client, server, toServer_, recordsToServer_);
  Way down(server, client, toClient_, recordsToClient_);
  Way* ways[2] = {&up, &down};
  const int targets[2] = {server, client};
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  while (!stop_ && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
    if (::poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (ways[i]->pump()) continue;
      // One end has stopped sending: the relay stops sending to the other.
      ::shutdown(targets[i], SHUT_WR);
      fds[i].fd = -1;
    }
  }
}

}  // namespace zelkit::test
