/*
 * Tests MediaSocket framing and datagram handling on real loopback sockets: TCP pairs and a
 * sequenced-packet Unix pair act as adopted tunnels, and bound UDP sockets carry plain media. Each
 * fixture builds its connection, resets the media socket and hands it the library end with
 * attachTunnel. The test then writes raw bytes from the peer end and checks what receive, send and
 * the state report. Framed traffic uses a four-byte header whose last two bytes give the frame
 * length, header included. The last test checks the text that mediaTunnelRequest builds.
 */
#include "server/media/media_socket.h"

#include <gtest/gtest.h>
#include <sys/un.h>

#include <string>
#include <thread>

#include "platform/errors.h"
#include "platform/loopback.h"
#include "server/media/media_test_util.h"
#include "server/media/media_tunnel_request.h"

namespace {

using namespace zelkit::detail;
using namespace zelkit::platform;
using namespace std::chrono_literals;
using mediatest::Bytes;
namespace lb = zelkit::platform::loopback;

// A TPKT header with any length field, followed by payload bytes.
Bytes frameWithLength(int lengthField, size_t payloadBytes) {
  // The length field counts the header too, so 1504 with 1500 payload bytes is one whole frame. It
  // is split big-endian into bytes 2 and 3, so 1504 gives 0x05, 0xE0, and only its low 16 bits
  // survive the casts.
  Bytes out{0x03, 0x00, static_cast<uint8_t>(lengthField >> 8), static_cast<uint8_t>(lengthField)};
  const Bytes payload = mediatest::pattern(payloadBytes);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// True only when selectReadable reports exactly one ready socket and sets the flag for this one; a
// timeout or an error gives false.
bool waitReadable(Socket socket, int timeoutMs = 2000) {
  bool ready = false;
  return selectReadable(&socket, 1, &ready, timeoutMs) == 1 && ready;
}

void sendPlain(int fd, const Bytes& bytes) {
  // MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE, and a short write fails the
  // test.
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// A framed media socket on a loopback TCP connection, as a tunnel is adopted.
struct FramedStream {
  lb::Connection tcp;
  MediaSocket media;
  FramedStream() {
    media.reset(nullptr);
    // From here the media socket treats the library end of the loopback connection as an adopted
    // tunnel and reads framed packets from it.
    media.attachTunnel(tcp.layer, nullptr);
    // Clearing it keeps the connection from closing the same descriptor a second time.
    tcp.layer = InvalidSocket;  // the media socket closes it
  }
  // The result of one receive once bytes are there.
  int receiveNext() { return waitReadable(media.handle()) ? media.receive() : -100; }
  // An end of stream, or a reset when unread bytes were left behind.
  bool peerSeesEnd() {
    char byte;
    pollfd ready{tcp.peer, POLLIN, 0};
    // recv gives 0 on an orderly end and -1 on a reset, and either one counts; a data byte or a
    // poll timeout counts as no end.
    return ::poll(&ready, 1, 2000) == 1 && ::recv(tcp.peer, &byte, 1, 0) <= 0;
  }
};

TEST(MediaSocketFraming, FrameLengthsAtTheLimits) {
  struct Case {
    const char* name;
    int lengthField;
    size_t payloadBytes;
    int expected;
    bool staysOpen;
  };
  // These cases sit around the 1500-byte payload limit: 1504 is the largest accepted length field,
  // 1505 is one past it, and 3 and 0 are shorter than the header itself.
  const Case cases[] = {
      {"1502 accepted", 1502, 1498, 1498, true}, {"1504 accepted: a packet of 1500 bytes", 1504, 1500, 1500, true},
      {"1505 refused", 1505, 1501, -1, false},   {"length 3 refused before any read size", 3, 0, -1, false},
      {"length 0 refused", 0, 0, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramedStream stream;
    sendPlain(stream.tcp.peer, frameWithLength(c.lengthField, c.payloadBytes));
    // A result of -100 here means no bytes became readable within 2 s.
    EXPECT_EQ(stream.receiveNext(), c.expected);
    EXPECT_EQ(stream.media.isOpen(), c.staysOpen);
    if (c.expected > 0) {
      EXPECT_EQ(Bytes(stream.media.packetData(), stream.media.packetData() + c.expected),
                mediatest::pattern(c.payloadBytes));
    }
    // After a refusal the socket is Closed, the peer sees its end, and a further receive keeps
    // failing with -1 instead of reading on.
    if (!c.staysOpen) {
      EXPECT_EQ(stream.media.currentState(), MediaSocketState::Closed);
      EXPECT_TRUE(stream.peerSeesEnd());
      EXPECT_EQ(stream.media.receive(), -1);
    }
  }
}

TEST(MediaSocketFraming, EmptyFrameIsSkippedAndTheStreamGoesOn) {
  FramedStream stream;
  // Both frames go in one write, so the empty one and the next arrive together; a length of 4 is a
  // header with no payload.
  sendPlain(stream.tcp.peer, mediatest::join({frameWithLength(4, 0), frameWithLength(24, 20)}));
  // An empty frame gives 0 rather than an error, and the 20-byte frame behind it is still read on
  // the next call.
  EXPECT_EQ(stream.receiveNext(), 0);
  EXPECT_TRUE(stream.media.isOpen());
  EXPECT_EQ(stream.receiveNext(), 20);
  EXPECT_EQ(Bytes(stream.media.packetData(), stream.media.packetData() + 20), mediatest::pattern(20));
}

TEST(MediaSocketFraming, FrameArrivingByteByByteIsAssembled) {
  FramedStream stream;
  const Bytes frame = frameWithLength(104, 100);
  // Single bytes go 1 ms apart, so the header and the payload reach the socket in many pieces.
  std::thread writer([&] {
    for (uint8_t byte : frame) {
      ::send(stream.tcp.peer, &byte, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<int> results;
  // Receiving goes on while each result is 0, which means a partial frame was taken; any negative
  // result, the -100 timeout included, ends the loop.
  while (results.empty() || results.back() == 0) {
    const int result = stream.receiveNext();
    results.push_back(result);
    if (result < 0) break;
  }
  writer.join();
  ASSERT_EQ(results.back(), 100);
  EXPECT_GT(results.size(), 2u) << "the pieces before the last give 0";
  EXPECT_EQ(Bytes(stream.media.packetData(), stream.media.packetData() + 100), mediatest::pattern(100));
}

TEST(MediaSocketFraming, PeerCloseClosesTheSocket) {
  FramedStream stream;
  ::shutdown(stream.tcp.peer, SHUT_WR);
  EXPECT_EQ(stream.receiveNext(), -1);
  EXPECT_FALSE(stream.media.isOpen());
}

// A framed stream that takes a frame only in part: the library's end is
// non-blocking, as an adopted tunnel is, and both ends have small buffers,
// so that a packet of the largest size cannot go at once.
struct NarrowStream {
  int peer = -1;
  MediaSocket media;
  NarrowStream() {
    // Kernels may round these sizes up, but they stay far below a packet of the largest size.
    const int small = 4096;
    const int listener = lb::plainBound(SOCK_STREAM);
    // An accepted socket starts with its listener's receive buffer.
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    lb::require(::listen(listener, 1) == 0, "listen");
    const Socket layer = openSocket(AF_INET, SOCK_STREAM, 0);
    setSocketOption(layer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    sockaddr_in to = lb::address(lb::plainPort(listener));
    lb::require(connectSocket(layer, lb::raw(to), sizeof to) == 0, "connect");
    peer = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    // This is set after connect, so the connect itself blocks; from here a send that does not fit
    // is taken in part.
    setNonBlocking(layer, true);
    media.reset(nullptr);
    media.attachTunnel(layer, nullptr);
  }
  ~NarrowStream() {
    if (peer >= 0) ::close(peer);
  }
  // What the peer can read now.
  void readAvailable(Bytes& into) const {
    // MSG_DONTWAIT makes each recv return at once when nothing is queued, so the loop drains only
    // what has already arrived.
    uint8_t buffer[4096];
    ssize_t got;
    while ((got = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) into.insert(into.end(), buffer, buffer + got);
  }
};

TEST(MediaSocketFraming, FrameTakenInPartGoesOutWholeBeforeAnyOther) {
  // MEDIA_FRAMED_PACKET_MAX bytes plus the header far exceed both small buffers, so the first send
  // cannot go out at once.
  const Bytes large = mediatest::pattern(MEDIA_FRAMED_PACKET_MAX, 3);
  auto small = [](int index) { return mediatest::pattern(100, static_cast<uint8_t>(index)); };
  const int largeLength = static_cast<int>(large.size());

  {
    SCOPED_TRACE("the peer reads on");
    NarrowStream stream;
    ASSERT_EQ(stream.media.send(large.data(), largeLength), largeLength) << "taken, the rest kept";
    EXPECT_EQ(stream.media.send(small(0).data(), 100), -1) << "dropped whole while the rest waits";
    Bytes received;
    std::vector<int> sent;
    // Each pass drains the peer and then tries another small packet. Tries fail with -1 while the
    // rest of the large frame is still going out, and the first three accepted indexes are kept;
    // the index bound ends the loop if no send ever succeeds.
    for (int index = 1; sent.size() < 3 && index < 100000; ++index) {
      stream.readAvailable(received);
      const int result = stream.media.send(small(index).data(), 100);
      if (result == 100) sent.push_back(index);
      ASSERT_TRUE(result == 100 || result == -1) << result;
    }
    ASSERT_EQ(sent.size(), 3u);
    // The peer must see the large frame whole, then exactly the accepted small frames in order;
    // refused packets leave no bytes behind.
    Bytes expected = mediatest::mediaFrame(large);
    for (int index : sent) expected = mediatest::join({expected, mediatest::mediaFrame(small(index))});
    // Reading goes on until the whole expected stream is in, or until 2 s pass with nothing new.
    pollfd readable{stream.peer, POLLIN, 0};
    while (received.size() < expected.size() && ::poll(&readable, 1, 2000) == 1) stream.readAvailable(received);
    EXPECT_TRUE(received == expected) << received.size() << " bytes received, " << expected.size() << " expected";
  }
  {
    SCOPED_TRACE("the peer resets");
    NarrowStream stream;
    ASSERT_EQ(stream.media.send(large.data(), largeLength), largeLength);
    // The peer resets while the rest of the large frame is still queued.
    lb::resetPlain(stream.peer);
    // The reset makes the media handle readable, so the send below sees it rather than racing it.
    ASSERT_TRUE(waitReadable(stream.media.handle())) << "the reset arrived";
    EXPECT_EQ(stream.media.send(small(0).data(), 100), -1);
    EXPECT_FALSE(stream.media.isOpen()) << "the rest can never go: the stream is closed";
    EXPECT_EQ(stream.media.currentState(), MediaSocketState::Closed);
  }
}

// A stream whose write boundaries the peer sees: a sequenced-packet pair
// keeps each write one record.
struct RecordedWrites {
  int listener = -1;
  int peer = -1;
  MediaSocket media;
  RecordedWrites() {
    // Zeroed, so sun_path begins with a NUL and the name copied after it lies in the abstract
    // namespace, with no file created.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The process id keeps test runs in separate processes from binding the same name.
    const std::string name = "zelkit-media-" + std::to_string(::getpid());
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // The length covers the leading NUL and the name with no terminator, because abstract names
    // are matched by their length.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    listener = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    lb::require(::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(listener, 1) == 0,
                "unix listener");
    const Socket layer = openSocket(AF_UNIX, SOCK_SEQPACKET, 0);
    lb::require(connectSocket(layer, reinterpret_cast<sockaddr*>(&address), static_cast<int>(length)) == 0,
                "unix connect");
    peer = ::accept(listener, nullptr, nullptr);
    media.reset(nullptr);
    media.attachTunnel(layer, nullptr);
  }
  ~RecordedWrites() {
    ::close(peer);
    ::close(listener);
  }
  std::vector<size_t> writes() {
    std::vector<size_t> sizes;
    // The buffer is larger than any frame the 16-bit length field allows, so no record is cut.
    Bytes record(70000);
    pollfd ready{peer, POLLIN, 0};
    // Each record is one write of the media socket, and a 100 ms quiet spell ends the collection.
    while (::poll(&ready, 1, 100) == 1) {
      const ssize_t got = ::recv(peer, record.data(), record.size(), 0);
      if (got <= 0) break;
      sizes.push_back(static_cast<size_t>(got));
      // Only the bytes of the latest record are kept, for tests that check its content.
      last.assign(record.begin(), record.begin() + got);
    }
    return sizes;
  }
  Bytes last;
};

TEST(MediaSocketFraming, SendsWholeFramesInOneWriteWithNoDelay) {
  struct Case {
    bool noDelay;
    int length;
    std::vector<size_t> writes;
  };
  // With noDelay, a 1499-byte packet goes as one write of header and payload (1503 bytes), while
  // 1500 bytes go as a 4-byte header and then the payload. Without noDelay, even 10 bytes go as
  // two writes.
  const Case cases[] = {
      {true, 1499, {1503}},
      {true, 1500, {4, 1500}},
      {false, 10, {4, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    RecordedWrites stream;
    stream.media.noDelay = c.noDelay ? 1 : 0;
    const Bytes packet = mediatest::pattern(static_cast<size_t>(c.length));
    EXPECT_EQ(stream.media.send(packet.data(), c.length), c.length);
    EXPECT_EQ(stream.writes(), c.writes);
    EXPECT_EQ(stream.last.size(), c.writes.back());
  }
}

TEST(MediaSocketFraming, FrameHeaderCarriesTheLengthAndOversizedPacketsAreRefused) {
  RecordedWrites stream;
  stream.media.noDelay = 1;
  const Bytes packet = mediatest::pattern(300);
  ASSERT_EQ(stream.media.send(packet.data(), 300), 300);
  stream.writes();
  // 0x0130 is 304: the 300 payload bytes plus the 4 header bytes.
  EXPECT_EQ(Bytes(stream.last.begin(), stream.last.begin() + 4), (Bytes{0x03, 0x00, 0x01, 0x30}));

  // 65532 bytes and more would wrap the 16-bit length field.
  const Bytes huge(MEDIA_FRAMED_PACKET_MAX + 1, 0xAA);
  EXPECT_EQ(stream.media.send(huge.data(), static_cast<int>(huge.size())), -1);
  // A refused packet writes nothing, not even a header.
  EXPECT_TRUE(stream.writes().empty());
}

TEST(MediaSocketFraming, StreamSendsFollowTheState) {
  struct Case {
    MediaSocketState state;
    std::string request;
    int expected;
    std::vector<size_t> writes;
    MediaSocketState after;
  };
  const std::string request = "GET /media_tunnel/00080001/02/00/07/00?index=1 HTTP/1.0\r\n\r\n";
  // Closed and Connecting refuse the send and write nothing. RequestPending first writes the
  // tunnel request as its own record, then the 12-byte frame, and moves to Open. Ready sends the
  // frame alone and stays Ready.
  const Case cases[] = {
      {MediaSocketState::Closed, "", -1, {}, MediaSocketState::Closed},
      {MediaSocketState::Connecting, "", -1, {}, MediaSocketState::Connecting},
      {MediaSocketState::RequestPending, request, 8, {request.size(), 12}, MediaSocketState::Open},
      {MediaSocketState::Ready, "", 8, {12}, MediaSocketState::Ready},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    RecordedWrites stream;
    stream.media.noDelay = 1;
    stream.media.setState(c.state);
    stream.media.tunnelRequest = c.request;
    const Bytes packet = mediatest::pattern(8);
    EXPECT_EQ(stream.media.send(packet.data(), 8), c.expected);
    EXPECT_EQ(stream.writes(), c.writes);
    EXPECT_EQ(stream.media.currentState(), c.after);
    // A successful send leaves tunnelRequest empty; after a failed send it is not checked.
    EXPECT_TRUE(stream.media.tunnelRequest.empty() || c.expected < 0);
  }
}

TEST(MediaSocketDatagram, DatagramLongerThanTheBufferIsReportedNotCut) {
  MediaSocket media;
  media.reset(nullptr);
  const Socket udp = lb::layerBound(SOCK_DGRAM);
  // The bound UDP socket is set directly and the state set to Ready, so receive reads datagrams
  // from it.
  media.socket = udp;
  media.setState(MediaSocketState::Ready);
  mediatest::UdpPeer sender;
  const uint16_t port = lb::layerPort(udp);

  // This datagram is one byte over MEDIA_PACKET_CAPACITY. receive must report the oversize with -1
  // and a MessageSize error instead of returning a cut packet, and the socket must stay open.
  sender.sendTo(port, Bytes(MEDIA_PACKET_CAPACITY + 1, 0x11));
  ASSERT_TRUE(waitReadable(udp));
  EXPECT_EQ(media.receive(), -1);
  EXPECT_EQ(lastError(), wsa::MessageSize);
  EXPECT_TRUE(media.isOpen());

  // The oversized datagram was consumed, so this one of exactly the capacity is read next, whole.
  sender.sendTo(port, Bytes(MEDIA_PACKET_CAPACITY, 0x22));
  ASSERT_TRUE(waitReadable(udp));
  EXPECT_EQ(media.receive(), MEDIA_PACKET_CAPACITY);
  EXPECT_EQ(media.packetData()[MEDIA_PACKET_CAPACITY - 1], 0x22);
}

TEST(MediaSocketDatagram, OpenUdpSharesOneSendSocketThatCloseLeavesOpen) {
  mediatest::UdpPeer first;
  mediatest::UdpPeer second;
  MediaSocket a;
  MediaSocket b;
  // Both media sockets get the same send socket back, the one that mediaSendSocket reports.
  const Socket shared = a.openUdp(htonl(INADDR_LOOPBACK), htons(first.port()));
  EXPECT_EQ(b.openUdp(htonl(INADDR_LOOPBACK), htons(second.port())), shared);
  EXPECT_EQ(mediaSendSocket(), shared);
  EXPECT_EQ(a.currentState(), MediaSocketState::Open);

  const Bytes packet = mediatest::pattern(40);
  EXPECT_EQ(a.send(packet.data(), 40), 40);
  EXPECT_EQ(first.receive(), packet);
  // Closing a leaves the shared socket open, so b can still send.
  a.close();
  EXPECT_EQ(a.currentState(), MediaSocketState::Closed);
  EXPECT_EQ(b.send(packet.data(), 40), 40);
  EXPECT_EQ(second.receive(), packet);
}

TEST(MediaSocketDatagram, OpenUdpMarksMulticastDestinations) {
  struct Case {
    const char* address;
    uint8_t multicast;
  };
  for (const Case& c : {Case{"239.1.2.3", 1}, Case{"224.0.0.1", 1}, Case{"223.255.255.255", 0}, Case{"127.0.0.1", 0}}) {
    SCOPED_TRACE(c.address);
    MediaSocket media;
    media.openUdp(inetAddr(c.address), htons(5004));
    EXPECT_EQ(media.multicast, c.multicast);
  }
}

TEST(MediaSocketClose, CloseTakesTheHandleOutOfItsOwnerSet) {
  SocketSet set;
  MediaSocket media;
  media.reset(&set);
  const Socket udp = lb::layerBound(SOCK_DGRAM);
  const Socket other = lb::layerBound(SOCK_DGRAM);
  media.socket = udp;
  set.add(other);
  set.add(udp);
  // The handle is added twice, and close removes every copy while leaving the other socket in the
  // set.
  set.add(udp);
  media.close();
  Socket left[SocketSet::CAPACITY];
  ASSERT_EQ(set.copyTo(left), 1);
  EXPECT_EQ(left[0], other);
  EXPECT_FALSE(media.isOpen());
  // other belongs to no media socket, so the test closes it itself.
  closeSocket(other);
}

TEST(MediaTunnelRequest, TextCarriesEveryFieldWhateverTheCredentialLength) {
  // The first field prints as eight lowercase hex digits, the next four as two digits each, and
  // the index in decimal.
  EXPECT_EQ(mediaTunnelRequest(0x00080001, 1, 1, 0x07, 0xAB, 1, "dXNlcjo="),
            "GET /media_tunnel/00080001/01/01/07/ab?index=1 HTTP/1.0\r\nAuthorization: Basic dXNlcjo=\r\n\r\n");
  // Empty credentials still give an Authorization line, with nothing after the scheme.
  EXPECT_EQ(mediaTunnelRequest(0xFFFFFFFF, 2, 0, 0, 0, 12, ""),
            "GET /media_tunnel/ffffffff/02/00/00/00?index=12 HTTP/1.0\r\nAuthorization: Basic \r\n\r\n");
  // Credentials of the longest kind the connection gives: nothing is cut.
  const std::string credentials(1023, 'Q');
  const std::string text = mediaTunnelRequest(0x12345678, 1, 1, 1, 1, 3, credentials.c_str());
  EXPECT_EQ(text, "GET /media_tunnel/12345678/01/01/01/01?index=3 HTTP/1.0\r\nAuthorization: Basic " + credentials +
                      "\r\n\r\n");
}

}  // namespace
