// A refused HTTP request gets its "400 Bad request" before the connection
// closes, on the plain port and inside TLS, also when its client is still
// writing; so does the status answer of a request whose handler ends the
// connection.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/connection/connection.h"
#include "server/server_test_util.h"
#include "support/background_process.h"
#include "support/external_tool.h"
#include "support/tls_credentials.h"

namespace {

using namespace servertest;
using zeltest::BackgroundProcess;

// Whether new sessions keep their connection for further requests.
std::atomic<bool> keepConnections{false};

class AnsweringSession : public TestSession {
 public:
  AnsweringSession() {
    if (keepConnections) setTransferMode(BlockRequests);
  }
  int onHttpHeader(int, const char**, int) override { return 200; }
};

class AnsweringServer : public TestServer {
 public:
  // Orders the worker's last call of createSession before the destruction.
  ~AnsweringServer() { zelkit::detail::GlobalLock lock; }
  zelkit::ZelSession* createSession() override { return new AnsweringSession(); }
};

// Answers with the body in brackets.
void onBody(zelkit::ZelSessionRef const& session, zelkit::ZelHeader&, zelkit::ZelInputStream& request) {
  const int length = request.available();
  const std::string answer = "[" + std::string(reinterpret_cast<const char*>(request.skip(length)), length) + "]";
  session->send(answer.data(), static_cast<int>(answer.size()), 0);
}

// What a peer receives until the server closes, over plain TCP or TLS.
std::string exchange(uint16_t port, bool tls, const std::string& request, size_t bodyBytes) {
  if (!tls) {
    zeltest::RawClient client(port);
    if (!client.write(request)) return "write failed";
    // Unread by the server, the body may meet the close: only what the
    // peer had received by then counts.
    client.write(std::string(bodyBytes, 'b'));
    const auto ending = client.readToEndOrReset(10s);
    return ending ? std::string(ending->received.begin(), ending->received.end()) : "no close";
  }
  BackgroundProcess client({"python3", zeltest::tlsPeerScript(), "request", "--port", std::to_string(port),
                            "--bytes", zelkit::test::toHex(Bytes(request.begin(), request.end())), "--body",
                            std::to_string(bodyBytes)});
  if (client.waitForExit(20s) != 0) return "peer failed: " + client.output();
  const std::string& output = client.output();
  const size_t at = output.find("RECEIVED ");
  return at == std::string::npos ? output : output.substr(at + 9, output.find('\n', at) - at - 9);
}

class HttpRefusal : public ::testing::Test {
 protected:
  void SetUp() override {
    server.bindHttpPort(httpPort, false, onBody);
    server.bindHttpPort(httpsPort, true, onBody);
    server.start(0);
  }

  AnsweringServer server;
  const uint16_t httpPort = zeltest::freeLoopbackPort();
  const uint16_t httpsPort = zeltest::freeLoopbackPort();
};

TEST_F(HttpRefusal, ArrivesBeforeTheCloseOnPlainAndTls) {
  ZELKIT_REQUIRE_TOOL("python3");
  struct Case {
    const char* name;
    std::string request;
    size_t bodyBytes;  // written behind the request
  };
  const Case cases[] = {
      {"negative length", "POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 0},
      {"length past 31 bits", "POST /x HTTP/1.1\r\nContent-Length: 2147483648\r\n\r\n", 0},
      {"body above the bound", "POST /x HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n", 0},
      {"body above the bound, still coming", "POST /x HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n", 1 << 20},
      // Where the body ends depends on which one is read.
      {"two lengths", "POST /x HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 100\r\n\r\nhello", 0},
      {"head line without CR", "POST /x HTTP/1.1\r\n\n\r\n\r\n", 0},
      {"head over 8 KiB", "GET / HTTP/1.0\r\nX-Pad: " + std::string(9000, 'p') + "\r\n\r\n", 0},
  };
  for (const bool tls : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " over TLS" : " over TCP"));
      const std::string received = exchange(tls ? httpsPort : httpPort, tls, c.request, c.bodyBytes);
      EXPECT_EQ(received, tls ? "b'400 Bad request'" : "400 Bad request");
    }
  }
}

// A one-request POST whose head and body come in one write: the status
// answer goes out before what the handler writes, and before the close.
TEST_F(HttpRefusal, StatusAnswerPrecedesTheHandlersOwnBytes) {
  ZELKIT_REQUIRE_TOOL("python3");
  const std::string request = "POST /x HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody";
  EXPECT_EQ(exchange(httpPort, false, request, 0), "200 OK[body]");
  EXPECT_EQ(exchange(httpsPort, true, request, 0), "b'200 OK[body]'");
}

// The same length given twice is one length, whatever the case of the name.
TEST_F(HttpRefusal, RepeatedEqualLengthIsTakenOnce) {
  ZELKIT_REQUIRE_TOOL("python3");
  const std::string request = "POST /x HTTP/1.1\r\nContent-Length: 4\r\ncontent-length: 4\r\n\r\nbody";
  EXPECT_EQ(exchange(httpPort, false, request, 0), "200 OK[body]");
  EXPECT_EQ(exchange(httpsPort, true, request, 0), "b'200 OK[body]'");
}

// On a kept connection the answers of a request are still on their way
// when the request behind it is refused: all of them arrive, in order.
TEST_F(HttpRefusal, FollowsTheAnswersOfTheRequestBeforeIt) {
  ZELKIT_REQUIRE_TOOL("python3");
  keepConnections = true;
  const std::string requests =
      "POST /x HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody" "POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n";
  EXPECT_EQ(exchange(httpPort, false, requests, 0), "200 OK[body]400 Bad request");
  EXPECT_EQ(exchange(httpsPort, true, requests, 0), "b'200 OK[body]400 Bad request'");
}

// The body of the request before it grew the buffer far past the bound of
// a head: a head over 8 KiB behind it is refused all the same.
TEST_F(HttpRefusal, HeadOver8KiBIsRefusedAfterALargeBody) {
  ZELKIT_REQUIRE_TOOL("python3");
  keepConnections = true;
  const std::string body(12000, 'x');
  const std::string requests = "POST /x HTTP/1.1\r\nContent-Length: 12000\r\n\r\n" + body +
                               "GET / HTTP/1.0\r\nX-Pad: " + std::string(9000, 'p');
  const std::string answered = "200 OK[" + body + "]400 Bad request";
  EXPECT_EQ(exchange(httpPort, false, requests, 0), answered);
  EXPECT_EQ(exchange(httpsPort, true, requests, 0), "b'" + answered + "'");
}

}  // namespace

// Clients that are still writing when the refusal comes (Python's
// http.client writes the whole body before it reads; curl reads as it
// writes): the server reads and discards what follows before it closes,
// so that they see the refusal, not a reset.
TEST_F(HttpRefusal, ReachesClientsStillWriting) {
  ZELKIT_REQUIRE_TOOL("python3");
  ZELKIT_REQUIRE_TOOL("curl");
  const std::string overBound = std::to_string(16777217);
  struct Case {
    const char* name;
    std::string length;  // announced
    int body;            // bytes written
    int headerPad;       // bytes of an extra header line
  };
  const Case cases[] = {
      {"body above the bound", overBound, 16777217, 0},
      {"head over 8 KiB", "1048576", 1048576, 9000},
  };
  char bodyFile[] = "/tmp/zelkit-refused-body-XXXXXX";
  const int descriptor = ::mkstemp(bodyFile);
  ASSERT_GE(descriptor, 0);
  ::close(descriptor);
  for (const bool tls : {false, true}) {
    const std::string port = std::to_string(tls ? httpsPort : httpPort);
    const std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + port + "/x";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " over TLS" : " over TCP"));
      std::vector<std::string> python = {"python3", zeltest::streamPeerScript(), "http-client", "--port", port,
                                         "--length", c.length, "--body", std::to_string(c.body),
                                         "--header-pad", std::to_string(c.headerPad)};
      if (tls) python.push_back("--tls");
      BackgroundProcess pythonClient(python);
      EXPECT_EQ(pythonClient.waitForExit(30s), 0);
      EXPECT_NE(pythonClient.output().find("REFUSED 400 Bad request"), std::string::npos) << pythonClient.output();

      ASSERT_EQ(::truncate(bodyFile, c.body), 0);
      std::vector<std::string> curl = {"curl", "-sS", "--http0.9", "--max-time", "20", "-H", "Expect:",
                                       "--data-binary", std::string("@") + bodyFile};
      if (c.headerPad > 0) curl.insert(curl.end(), {"-H", "X-Pad: " + std::string(c.headerPad, 'p')});
      if (tls) curl.insert(curl.end(), {"-k", "--tlsv1.0", "--tls-max", "1.0", "--ciphers", "AES128-SHA:@SECLEVEL=0"});
      curl.push_back(url);
      BackgroundProcess curlClient(curl);
      EXPECT_EQ(curlClient.waitForExit(30s), 0);
      EXPECT_EQ(curlClient.output(), "400 Bad request");
    }
  }
  ::unlink(bodyFile);
}

// However the refused peer behaves, its connection ends within the linger
// bounds: one that reads the refusal and its end but keeps its own side
// open, and one that never stops writing.
TEST_F(HttpRefusal, LingersWithinItsBounds) {
  const std::string refused = "POST /x HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n";
  {
    SCOPED_TRACE("quiet peer");
    zelkit::detail::httpLingerMs = 300;
    zeltest::RawClient client(httpPort);
    ASSERT_TRUE(client.write(refused));
    const auto answer = client.readToEnd(5s);  // the write side is shut down after the answer
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::string(answer->begin(), answer->end()), "400 Bad request");
    EXPECT_TRUE(waitUntil([] { return acceptedConnectionCount() == 0; }));
  }
  {
    SCOPED_TRACE("peer that keeps writing");
    zelkit::detail::httpLingerMs = 60000;  // only the byte bound ends it
    zeltest::RawClient client(httpPort);
    ASSERT_TRUE(client.write(refused));
    std::atomic<int64_t> written{0};
    std::thread writer([&] {
      const std::string block(1 << 20, 'b');
      while (written < 4 * zelkit::detail::HTTP_LINGER_BYTES_MAX && client.write(block)) written += block.size();
    });
    EXPECT_TRUE(waitUntil([] { return acceptedConnectionCount() == 0; }, 20s));
    writer.join();
    // More than the bound was read; the block that crossed it may count as unsent.
    EXPECT_GE(written, zelkit::detail::HTTP_LINGER_BYTES_MAX);
    EXPECT_LT(written, 4 * zelkit::detail::HTTP_LINGER_BYTES_MAX);
  }
}
