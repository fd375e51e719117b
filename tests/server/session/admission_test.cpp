// Accepted connections that do not get through their opening (the TLS
// handshake, the head of the first HTTP request) or their login in time
// are closed, each stage within its own limit, so that silent peers cannot
// hold the server's sockets; sessions that got through go on as before.
// The peers are outside ones: plain sockets with their own framing, and
// openssl s_client for a TLS client that has its handshake and sends
// nothing more (as one does while its user approves the certificate).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/connection/connection.h"
#include "core/engine/core.h"
#include "server/server_test_util.h"
#include "server/streaming/streaming_test_util.h"
#include "support/background_process.h"
#include "support/external_tool.h"
#include "support/limited_server_process.h"
#include "support/tls_credentials.h"
#include "support/wire_codec.h"

namespace {

using namespace servertest;
using Clock = std::chrono::steady_clock;
using zeltest::RawClient;

constexpr int32_t kOpeningLimitMs = 1000;
constexpr int32_t kLoginLimitMs = 4000;
constexpr uint32_t kEcho = 0x0A010C31;

// A TLS 1.0 ClientHello offering AES128-SHA: a client's first flight.
Bytes clientHello() {
  Bytes body = {0x03, 0x01};
  for (uint8_t i = 0; i < 32; ++i) body.push_back(i);
  body.insert(body.end(), {0x00, 0x00, 0x02, 0x00, 0x2F, 0x01, 0x00});
  Bytes handshake = {0x01, 0x00, 0x00, static_cast<uint8_t>(body.size())};
  handshake.insert(handshake.end(), body.begin(), body.end());
  Bytes record = {0x16, 0x03, 0x01, 0x00, static_cast<uint8_t>(handshake.size())};
  record.insert(record.end(), handshake.begin(), handshake.end());
  return record;
}

Bytes text(std::string_view characters) { return Bytes(characters.begin(), characters.end()); }

// HTTP requests to /stream stream their bodies; the others end with each block.
class AdmissionSession : public TestSession {
 public:
  int onHttpHeader(int lineCount, const char** lines, int) override {
    // The lines end in CR LF, not in a zero.
    const bool streamed = lineCount > 0 && std::strncmp(lines[0], "POST /stream", 12) == 0;
    setTransferMode(streamed ? StreamedBody : BlockRequests);
    return 200;
  }
};

class AdmissionServer : public TestServer {
 public:
  zelkit::ZelSession* createSession() override { return new AdmissionSession(); }
};

// Tells how many body bytes each call brought.
void countBlock(zelkit::ZelSessionRef const& session, zelkit::ZelHeader&, zelkit::ZelInputStream& request) {
  const std::string answer = "got " + std::to_string(request.available()) + ";";
  session->send(answer.data(), static_cast<int>(answer.size()), 0);
}

class Admission : public ::testing::Test {
 protected:
  void SetUp() override {
    zelkit::detail::core().setAdmissionLimits(kOpeningLimitMs, kLoginLimitMs);
    server.registerCallback(kEcho, echoPayload);
    server.bindHttpPort(httpPort, false, countBlock);
    server.bindHttpPort(httpsPort, true, countBlock);
    server.start(port);
  }

  AdmissionServer server;
  const uint16_t port = zeltest::freeLoopbackPort();
  const uint16_t httpPort = zeltest::freeLoopbackPort();
  const uint16_t httpsPort = zeltest::freeLoopbackPort();
};

// A peer that stops at one stage, and when the server closed it.
struct SilentPeer {
  std::string name;
  bool opening;  // stopped before its opening was through
  std::unique_ptr<RawClient> socket;
  std::unique_ptr<zeltest::BackgroundProcess> tool;
  std::optional<Clock::time_point> closedAt;

  bool closed() {
    if (socket) return socket->readToEndOrReset(std::chrono::milliseconds(1)).has_value();
    return tool->waitForExit(std::chrono::milliseconds(0)).has_value();
  }
};

TEST_F(Admission, SilentPeersAreClosedEachWithinTheLimitOfItsStage) {
  ZELKIT_REQUIRE_TOOL("openssl");
  std::vector<SilentPeer> peers;
  const auto rawPeer = [&](const std::string& name, bool opening, uint16_t target, const Bytes& first) {
    auto socket = std::make_unique<RawClient>(target);
    ASSERT_TRUE(socket->connected());
    if (!first.empty()) {
      ASSERT_TRUE(socket->write(first));
    }
    peers.push_back({name, opening, std::move(socket), nullptr, std::nullopt});
  };
  rawPeer("https, silent", true, httpsPort, {});
  rawPeer("https, a ClientHello", true, httpsPort, clientHello());
  rawPeer("https, a lone empty application record", true, httpsPort, {0x17, 0x03, 0x01, 0x00, 0x00});
  rawPeer("http, silent", true, httpPort, {});
  rawPeer("http, half a head", true, httpPort, text("GET / HTTP/1.1\r\nHost: device\r\n"));
  rawPeer("zel, silent", false, port, {});
  rawPeer("zel, a login challenge asked for", false, port,
          zeltest::encodeFrame({kCmdLoginChallenge, zeltest::kModeRequest, 1}, {}));
  rawPeer("http, a tunnel head", false, httpPort, text("GET /zel_tunnel HTTP/1.0\r\n\r\n"));
  peers.push_back({"https, a handshake and nothing more", false, nullptr,
                   std::make_unique<zeltest::BackgroundProcess>(std::vector<std::string>{
                       "openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(httpsPort), "-tls1",
                       "-cipher", "AES128-SHA:@SECLEVEL=0", "-quiet"}),
                   std::nullopt});

  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline &&
         std::any_of(peers.begin(), peers.end(), [](const SilentPeer& peer) { return !peer.closedAt; })) {
    for (SilentPeer& peer : peers)
      if (!peer.closedAt && peer.closed()) peer.closedAt = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::optional<Clock::time_point> lastOpening;
  std::optional<Clock::time_point> firstLogin;
  for (const SilentPeer& peer : peers) {
    SCOPED_TRACE(peer.name);
    ASSERT_TRUE(peer.closedAt) << "still open after 15 s";
    auto& bound = peer.opening ? lastOpening : firstLogin;
    if (!bound || (peer.opening ? *peer.closedAt > *bound : *peer.closedAt < *bound)) bound = peer.closedAt;
  }
  // The longer limit leaves a client time to log in (or to approve the
  // certificate first).
  EXPECT_LT(*lastOpening, *firstLogin);
}

// A logged-in session, an HTTP connection kept between its requests and a
// streamed body that takes longer than both limits are not cut.
TEST_F(Admission, ServedSessionsOutlastTheLimits) {
  RawClient zel(port);
  ASSERT_TRUE(rawLogin(zel, 2));
  RawClient keptHttp(httpPort);
  const std::string post = "POST /block HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc";
  ASSERT_TRUE(keptHttp.write(post));
  EXPECT_EQ(keptHttp.readBytes(std::string("200 OKgot 3;").size(), std::chrono::seconds(5)), text("200 OKgot 3;"));
  RawClient streaming(httpPort);
  constexpr int kStreamedBytes = 12;
  ASSERT_TRUE(streaming.write("POST /stream HTTP/1.1\r\nContent-Length: " + std::to_string(kStreamedBytes) + "\r\n\r\n"));
  EXPECT_EQ(streaming.readBytes(6, std::chrono::seconds(5)), text("200 OK"));

  // One body byte every 500 ms, past the login limit.
  std::string streamAnswers;
  for (int sent = 0; sent < kStreamedBytes; ++sent) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(streaming.write("s")) << "cut after " << sent << " bytes";
    const auto answer = streaming.readBytes(6, std::chrono::seconds(5));
    ASSERT_TRUE(answer) << "no answer to byte " << sent;
    streamAnswers += std::string(answer->begin(), answer->end());
  }
  EXPECT_EQ(streamAnswers.size(), 6u * kStreamedBytes);

  ASSERT_TRUE(keptHttp.write(post));
  EXPECT_EQ(keptHttp.readBytes(std::string("200 OKgot 3;").size(), std::chrono::seconds(5)), text("200 OKgot 3;"));
  const auto echoed = zel.call(kEcho, {7, 8, 9});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->payload, (Bytes{7, 8, 9}));
}

// A request whose body stops coming is an HTTP connection still: silent
// past its interval it is closed, and gets no Zel keep-alive frame in its
// stream first (which would hold it ten minutes more).
TEST_F(Admission, SilentBodyIsClosedWithoutAKeepAliveFrame) {
  RawClient peer(httpPort);
  ASSERT_TRUE(peer.write("POST /block HTTP/1.1\r\nContent-Length: 100\r\n\r\nab"));
  EXPECT_EQ(peer.readBytes(6, 5s), text("200 OK"));
  const zelkit::ZelSessionRef session = sessionOf(server, peer);
  ASSERT_TRUE(session);
  {
    zelkit::detail::GlobalLock lock;
    static_cast<TestSession*>(session.get())->getConnection()->liveCheckIntervalMs = 300;
  }
  const auto ending = peer.readToEndOrReset(5s);
  ASSERT_TRUE(ending) << "still open";
  EXPECT_TRUE(ending->received.empty()) << ending->received.size() << " bytes came before the end";
}

// A server whose process holds few descriptors, filled by silent peers of
// every stage: a legitimate client is served again once the limits have
// freed them, long before a live check would.
constexpr rlim_t kDescriptorLimit = 64;
constexpr int kSilentPeersPerKind = 15;

void startLimitedServer(uint16_t port, uint16_t httpPort, uint16_t httpsPort) {
  zelkit::detail::core().setAdmissionLimits(kOpeningLimitMs, kLoginLimitMs);
  auto* server = new zelkit::ZelServer();  // lives until the process ends
  server->registerCallback(kEcho, echoPayload);
  server->bindHttpPort(httpPort, false, countBlock);
  server->bindHttpPort(httpsPort, true, countBlock);
  server->start(port);
}

// A login with plain credentials (the default session grants level 2) and
// an echo, each answer awaited up to the time given.
bool logsInAndEchoes(RawClient& client, std::chrono::milliseconds timeout) {
  const std::string credentials = "+u:pw+";
  if (!client.sendRequest(kCmdRegister, registerPayload(0x01000000, 0, static_cast<uint8_t>(credentials.size()),
                                                        credentials)))
    return false;
  const auto login = client.readFrame(timeout);
  if (!login || login->payload.size() != 4 || login->payload[1] != 2) return false;
  const auto echoed = client.call(kEcho, {1, 2, 3});
  return echoed && echoed->payload == Bytes{1, 2, 3};
}

TEST(AdmissionUnderADescriptorLimit, SilentPeersLockNoClientOut) {
  ZELKIT_REQUIRE_TOOL("python3");
  const uint16_t port = zeltest::freeLoopbackPort();
  const uint16_t httpPort = zeltest::freeLoopbackPort();
  const uint16_t httpsPort = zeltest::freeLoopbackPort();
  zeltest::LimitedServerProcess child(kDescriptorLimit, [&] { startLimitedServer(port, httpPort, httpsPort); });
  ASSERT_TRUE(child.ready());
  RawClient early(port);
  ASSERT_TRUE(logsInAndEchoes(early, std::chrono::seconds(5)));

  struct Kind {
    uint16_t port;
    Bytes first;
  };
  const Kind kinds[] = {
      {port, {}},
      {httpPort, {}},
      {httpsPort, clientHello()},
      {httpPort, text("GET /zel_tunnel HTTP/1.0\r\n\r\n")},
  };
  std::vector<std::unique_ptr<RawClient>> silent;
  for (const Kind& kind : kinds)
    for (int i = 0; i < kSilentPeersPerKind; ++i) {
      silent.push_back(std::make_unique<RawClient>(kind.port));
      if (!kind.first.empty()) silent.back()->write(kind.first);
    }
  ASSERT_TRUE(waitUntil([&] { return child.openDescriptors() >= static_cast<int>(kDescriptorLimit) - 1; }, 10s))
      << "the child holds " << child.openDescriptors() << " descriptors";

  const std::string get = "GET /status HTTP/1.0\r\n\r\n";
  zeltest::BackgroundProcess tlsClient({"python3", zeltest::tlsPeerScript(), "request", "--port",
                                        std::to_string(httpsPort), "--bytes",
                                        zelkit::test::toHex(text(get))});
  RawClient httpClient(httpPort);
  ASSERT_TRUE(httpClient.write(get));
  RawClient zelClient(port);
  EXPECT_TRUE(logsInAndEchoes(zelClient, 20s));
  EXPECT_EQ(httpClient.readToEnd(20s), text("got " + std::to_string(get.size()) + ";"));
  ASSERT_EQ(tlsClient.waitForExit(20s), 0) << tlsClient.output();
  EXPECT_NE(tlsClient.output().find("RECEIVED b'got " + std::to_string(get.size()) + ";'"), std::string::npos)
      << tlsClient.output();
  EXPECT_TRUE(logsInAndEchoes(early, 5s)) << "the session logged in before is no longer served";
}

// A media tunnel hands its socket to a media stream, which it keeps for as
// long as the stream runs: on the HTTP port, and as a plain request on the
// HTTPS port.
TEST(AdmissionOfMediaTunnels, StreamOutlastsTheLimits) {
  zelkit::detail::core().setAdmissionLimits(300, 600);
  streamingtest::RunningServer running;
  streamingtest::SessionMaker maker(running);
  const uint16_t ports[] = {running.httpPort, running.httpsPort};
  for (uint8_t line = 0; line < 2; ++line) {
    SCOPED_TRACE(line == 0 ? "http" : "https");
    const auto session = maker.make({streamingtest::requestDescriptor(1, 0x0400, 0, static_cast<uint8_t>(20 + line))});
    ASSERT_TRUE(session);
    char request[128];
    std::snprintf(request, sizeof request, "GET /media_tunnel/%08x/01/01/%02x/00?index=1 HTTP/1.0\r\n\r\n",
                  static_cast<uint32_t>(session->sessionId()), 20 + line);
    RawClient peer(ports[line]);
    ASSERT_TRUE(peer.write(std::string(request)));
    ASSERT_TRUE(streamingtest::mediaSession(session)->waitEstablished(5s));
    std::this_thread::sleep_for(1500ms);

    const Bytes payload = mediatest::pattern(40);
    ASSERT_EQ(session->transmit(static_cast<zelkit::RtpPayloadType>(26), payload.data(), 40, 0, 0), 52);
    const auto head = peer.readBytes(4, 5s);
    ASSERT_TRUE(head) << "the stream's socket was closed";
    const auto packet = peer.readBytes(zeltest::readU16(head->data() + 2) - 4u, 5s);
    ASSERT_TRUE(packet);
    EXPECT_EQ(Bytes(packet->end() - 40, packet->end()), payload);
  }
}

}  // namespace
