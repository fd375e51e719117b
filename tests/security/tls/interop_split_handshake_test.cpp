// Handshakes of outside programs whose messages span records: openssl's
// own Certificate message of a chain larger than a record, and openssl's
// handshakes re-cut by a relay into records of a few bytes, in both roles;
// a HelloRequest from openssl after the handshake.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "security/key_fixtures.h"
#include "security/tls/interop_support.h"
#include "security/tls/server_files.h"
#include "security/tls/ssl_handshake.h"
#include "support/background_process.h"
#include "support/tls_chain.h"
#include "support/tls_handshake_relay.h"
#include "support/tls_socket_link.h"

namespace zelkit::detail {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::HandshakeCut;
using test::ServerFiles;
using test::SocketEnd;
using zeltest::BackgroundProcess;

const std::string kOpensslCipher = "AES128-SHA:@SECLEVEL=0";
const Bytes kHelloRequest = {SslHelloRequest, 0, 0, 0};

// s_server sends a chain of more than 20 KB, so its Certificate message
// spans two records; the relay also cuts its flight into records of one
// byte, or of seven behind a HelloRequest.
TEST(TlsSplitHandshake, ClientReachesSServerWithALargeChain) {
  ZELKIT_REQUIRE_TOOL("openssl");
  const zeltest::TlsChain chain(20000);
  ASSERT_GT(chain.derBytes, 20000u);
  test::runText("openssl x509 -in " + chain.leafPath + " -outform DER -out " + chain.directory + "/leaf.der");
  const Bytes leaf = test::readFile(chain.directory + "/leaf.der");
  BackgroundProcess server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-tls1", "-cipher", kOpensslCipher, "-key",
                            chain.keyPath, "-cert", chain.leafPath, "-cert_chain", chain.intermediatesPath, "-www"});
  const uint16_t port = test::acceptPort(server);
  ASSERT_NE(port, 0) << server.output();
  struct Case {
    const char* what;
    HandshakeCut cut;
    size_t records;  // at least this many handshake records reach the client
  };
  const Case cases[] = {
      {"records as s_server cuts them", {}, 0},
      {"one-byte records", {1, {}}, chain.derBytes},
      {"seven-byte records behind a HelloRequest", {7, kHelloRequest}, chain.derBytes / 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::HandshakeRelay relay(port, {}, c.cut);
    SocketEnd end(test::connectLoopback(relay.port()));
    ASSERT_EQ(test::clientHandshake(end, 0), 0);
    EXPECT_GE(relay.recordsToClient(), c.records);
    EXPECT_EQ(Bytes(end.ctx->peerCertificate.der, end.ctx->peerCertificate.der + end.ctx->peerCertificate.derLength),
              leaf);
    ASSERT_TRUE(test::writeAll(end, "GET / HTTP/1.0\r\n\r\n"));
    const std::string page = test::readUntilClosed(end);
    EXPECT_NE(page.find("Cipher is AES128-SHA"), std::string::npos) << page;
    EXPECT_NE(page.find("</HTML>"), std::string::npos) << "page not read whole";
  }
}

// s_client's ClientHello and key exchange reach the server in records of
// one byte, of seven (a record holds the end of one message and the start
// of the next) and of 64; both sides check the other's Finished, so the
// handshake hash covers exactly the messages.
TEST(TlsSplitHandshake, ServerServesSClientInSmallRecords) {
  ZELKIT_REQUIRE_TOOL("openssl");
  const ServerFiles files(2048);
  files.configure();
  for (const size_t recordBody : {1, 7, 64}) {
    SCOPED_TRACE(recordBody);
    const std::string keylog = files.directory + "/keys" + std::to_string(recordBody) + ".log";
    test::LoopbackListener listener;
    test::ServedConnections served(listener, 1, "");
    test::HandshakeRelay relay(listener.port(), {recordBody, {}}, {});
    BackgroundProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(relay.port()),
                              "-tls1", "-cipher", kOpensslCipher, "-keylogfile", keylog});
    client.closeInput();
    ASSERT_TRUE(client.waitForExit(30s).has_value());
    const std::vector<test::ServedConnection> connections = served.finish();
    EXPECT_NE(client.output().find("Protocol  : TLSv1\n"), std::string::npos) << client.output();
    EXPECT_GT(relay.recordsToServer(), 2u);
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].handshake, 1);
    EXPECT_EQ(test::keylogMasterSecret(keylog, connections[0].clientRandom.data()), connections[0].masterSecret);
  }
}

// s_server's "r" command asks for a new handshake. The client does not
// renegotiate: it ignores the request and both go on in the session they
// have.
TEST(TlsSplitHandshake, ClientIgnoresTheHelloRequestOfSServer) {
  ZELKIT_REQUIRE_TOOL("openssl");
  const ServerFiles files(2048);
  // A client without renegotiation_info is asked only when the server
  // allows legacy renegotiation; -msg shows the request leave.
  BackgroundProcess server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-tls1", "-cipher", kOpensslCipher, "-key",
                            files.keyPem, "-cert", files.certPem, "-legacy_renegotiation", "-msg"});
  const uint16_t port = test::acceptPort(server);
  ASSERT_NE(port, 0) << server.output();
  SocketEnd end(test::connectLoopback(port));
  ASSERT_EQ(test::clientHandshake(end, 0), 0);
  ASSERT_TRUE(test::writeAll(end, "before\n"));
  ASSERT_TRUE(server.waitForLine("before", 10s)) << server.output();
  server.writeInput("r\n");
  ASSERT_TRUE(server.waitForLine("HelloRequest", 10s)) << server.output();
  server.writeInput("after\n");
  std::string received;
  char buffer[64];
  while (received.find("after\n") == std::string::npos) {
    const int got = sslRead(end.ctx, buffer, sizeof buffer, 0);
    ASSERT_GE(got, 0) << "received so far: " << received;
    received.append(buffer, static_cast<size_t>(got));
  }
  ASSERT_TRUE(test::writeAll(end, "still here\n"));
  EXPECT_TRUE(server.waitForLine("still here", 10s)) << server.output();
}

}  // namespace
}  // namespace zelkit::detail
