#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "support/tls_memory_link.h"
#include "support/tls_socket_link.h"

// A TCP relay on 127.0.0.1 between a TLS client and a TLS server that
// re-cuts the records of their handshakes, so that an outside program's
// handshake reaches the other end in records of the test's choice.
namespace zelkit::test {

// What the relay does to one direction. Until the first ChangeCipherSpec
// that way, the handshake records are taken apart and their messages sent
// again in records of recordBody bytes: records end inside messages and
// hold the end of one and the start of the next. Each read's bytes go out
// at once, so a flight's last record is shorter. `leading` is put in front
// of the first handshake message (a HelloRequest, say). From the
// ChangeCipherSpec on everything passes as it is.
struct HandshakeCut {
  size_t recordBody = 0;  // 0: the records pass unchanged
  Bytes leading;
};

class HandshakeRelay {
 public:
  // Serves the connections made to port(), one after the other, each
  // joined to a new connection to serverPort.
  HandshakeRelay(uint16_t serverPort, HandshakeCut toServer, HandshakeCut toClient);
  ~HandshakeRelay();
  HandshakeRelay(const HandshakeRelay&) = delete;
  HandshakeRelay& operator=(const HandshakeRelay&) = delete;

  uint16_t port() const { return listener_.port(); }
  // Handshake records the relay made, each way, over all connections.
  size_t recordsToServer() const { return recordsToServer_; }
  size_t recordsToClient() const { return recordsToClient_; }

 private:
  void run(uint16_t serverPort);
  void relay(int client, int server);

  HandshakeCut toServer_;
  HandshakeCut toClient_;
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> recordsToServer_{0};
  std::atomic<size_t> recordsToClient_{0};
  std::thread thread_;
};

}  // namespace zelkit::test
