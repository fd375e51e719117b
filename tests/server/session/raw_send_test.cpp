// Raw bytes an HTTP handler sends (session->send on a connection that stays
// for more requests) wait for a peer that does not read, as replies do,
// whatever the packet memory they are queued in held before.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "core/connection/connection.h"
#include "core/engine/core.h"
#include "core/engine/lock.h"
#include "server/server_test_util.h"

namespace {

using namespace servertest;
using zelkit::detail::ZelPacket;

constexpr int kChunks = 200;
constexpr int kChunkSize = 32768;

char chunkByte(int chunk, int offset) { return static_cast<char>('A' + (chunk * 7 + offset) % 26); }

std::string expectedStream() {
  std::string stream;
  for (int chunk = 0; chunk < kChunks; ++chunk)
    for (int offset = 0; offset < kChunkSize; ++offset) stream += chunkByte(chunk, offset);
  return stream;
}

std::atomic<zelkit::detail::Connection*> answeredOn{nullptr};

// Each chunk goes out in a block that last held a message: its header
// still says so.
void answerInChunks(zelkit::ZelSessionRef const& session, zelkit::ZelHeader&, zelkit::ZelInputStream&) {
  static char chunk[kChunkSize];
  for (int index = 0; index < kChunks; ++index) {
    ZelPacket* previous = ZelPacket::alloc(kChunkSize);
    previous->setHeaderWord(1, static_cast<uint32_t>(zelkit::detail::Message) << 24);
    ZelPacket::free(previous);
    for (int offset = 0; offset < kChunkSize; ++offset) chunk[offset] = chunkByte(index, offset);
    ASSERT_EQ(session->send(chunk, kChunkSize, 0), kChunkSize);
  }
  answeredOn = static_cast<TestSession*>(session.get())->getConnection();
}

class KeepingSession : public TestSession {
 public:
  KeepingSession() { setTransferMode(BlockRequests); }
};

class KeepingServer : public TestServer {
 public:
  zelkit::ZelSession* createSession() override { return new KeepingSession(); }
};

// A peer with a small receive buffer, so that the answer backs up into the
// server's queue while it does not read.
int connectSlowReader(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int buffer = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string readUpTo(int fd, size_t count, std::chrono::milliseconds timeout) {
  std::string received;
  char buffer[65536];
  pollfd ready{fd, POLLIN, 0};
  while (received.size() < count && ::poll(&ready, 1, static_cast<int>(timeout.count())) == 1) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    received.append(buffer, static_cast<size_t>(got));
  }
  return received;
}

TEST(RawSend, WaitsForThePeerWhateverItsPacketHeldBefore) {
  KeepingServer server;
  const uint16_t httpPort = zeltest::freeLoopbackPort();
  server.bindHttpPort(httpPort, false, answerInChunks);
  server.start(0);
  const int peer = connectSlowReader(httpPort);
  ASSERT_GE(peer, 0);
  const std::string request = "GET /answer HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(peer, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(waitUntil([] { return answeredOn.load() != nullptr; }, 10s));
  {
    // The chunks queued behind the full socket wait through the time-out
    // passes of 12 s.
    zelkit::detail::GlobalLock lock;
    ASSERT_GT(answeredOn.load()->queuedCount, 0) << "the socket took the whole answer";
    for (int pass = 0; pass < 20; ++pass) zelkit::detail::core().checkRequestTimeouts(answeredOn, 600);
  }
  const std::string expected = expectedStream();
  const std::string received = readUpTo(peer, expected.size(), 5s);
  ::close(peer);
  EXPECT_EQ(received.size(), expected.size());
  const auto differs = std::mismatch(received.begin(), received.end(), expected.begin(), expected.end());
  EXPECT_TRUE(received == expected) << "the answer differs from byte " << differs.first - received.begin();
}

}  // namespace
