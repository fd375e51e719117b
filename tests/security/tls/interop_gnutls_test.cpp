/*
 * Interop tests against GnuTLS command-line tools over loopback sockets. For the server role, a
 * LoopbackListener and ServedConnections accept connections and record each handshake result,
 * resumption flag, client random and master secret, while gnutls-cli runs as a BackgroundProcess.
 * For the client role, gnutls-serv is started on a free port and SocketEnd runs clientHandshake
 * against it. Master secrets are checked against the key log that GnuTLS writes when SSLKEYLOGFILE
 * is set, and a HandshakeRelay re-cuts handshake records in either direction.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "security/key_fixtures.h"
#include "security/tls/interop_support.h"
#include "security/tls/server_files.h"
#include "support/tls_socket_link.h"
#include "support/background_process.h"
#include "support/tls_chain.h"
#include "support/tls_handshake_relay.h"

namespace zelkit::detail {
namespace {

using namespace std::chrono_literals;
using test::ServerFiles;
using test::SocketEnd;
using zeltest::BackgroundProcess;

// A GnuTLS priority string limiting both tools to TLS 1.0, RSA key exchange, AES-128-CBC with SHA1
// and null compression.
const std::string kPriority = "NONE:+VERS-TLS1.0:+RSA:+AES-128-CBC:+SHA1:+COMP-NULL:+SIGN-ALL:%COMPAT";

TEST(TlsGnutls, ServerFullThenResumedForGnutlsCli) {
  ZELKIT_REQUIRE_TOOL("gnutls-cli");
  const ServerFiles files(2048);
  files.configure();
  const std::string keylog = files.directory + "/keys.log";
  test::LoopbackListener listener;
  // Serves two connections, one for gnutls-cli's first handshake and one for its reconnect.
  test::ServedConnections served(listener, 2, "hello from zelkit\n");

  // With -r, gnutls-cli reconnects and tries to resume the first session.
  BackgroundProcess client({"gnutls-cli", "--insecure", "--priority", kPriority, "-p",
                            std::to_string(listener.port()), "-r", "127.0.0.1"},
                           {"SSLKEYLOGFILE=" + keylog});
  client.writeInput("hello from gnutls\n");
  client.closeInput();
  ASSERT_TRUE(client.waitForExit(30s).has_value());
  const std::vector<test::ServedConnection> connections = served.finish();
  EXPECT_NE(client.output().find("*** This is a resumed session"), std::string::npos) << client.output();
  EXPECT_NE(client.output().find("hello from zelkit"), std::string::npos);
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].handshake, 1);
  EXPECT_EQ(connections[1].handshake, 1);
  EXPECT_FALSE(connections[0].resumed);
  EXPECT_TRUE(connections[1].resumed);
  // GnuTLS logs the secret when it is made, not when a session resumes.
  EXPECT_EQ(test::keylogMasterSecret(keylog, connections[0].clientRandom.data()), connections[0].masterSecret);
  // The resumed connection reuses the first secret, so it is compared with the first connection
  // rather than with the key log.
  EXPECT_EQ(connections[1].masterSecret, connections[0].masterSecret);
  EXPECT_NE(connections[1].received.find("hello from gnutls"), std::string::npos);
}

// gnutls-serv binds every address and cannot pick its own port: a free
// one is chosen first, and only 127.0.0.1 is ever connected to.
TEST(TlsGnutls, ClientFullThenResumedAgainstGnutlsServ) {
  ZELKIT_REQUIRE_TOOL("gnutls-serv");
  const ServerFiles files(2048);
  const std::string keylog = files.directory + "/keys.log";
  const uint16_t port = test::freeLoopbackPort();
  BackgroundProcess server({"gnutls-serv", "-p", std::to_string(port), "--echo", "-a", "--priority", kPriority,
                            "--x509keyfile", files.keyPem, "--x509certfile", files.certPem},
                           {"SSLKEYLOGFILE=" + keylog});
  ASSERT_TRUE(server.waitForLine("Echo Server listening on IPv4", 10s)) << server.output();
  // Session lookups use this port's peer key, so the second round can resume the first.
  const uint64_t peerKey = test::loopbackPeerKey(port);

  std::string firstMasterSecret;
  for (uint32_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    SocketEnd end(test::connectLoopback(port));
    ASSERT_EQ(test::clientHandshake(end, peerKey), 0);
    // Round 0 gets a new session and round 1 resumes it, so the resume flag equals the round
    // number.
    EXPECT_EQ(end.ctx->resume, round);
    const std::string line = "ping " + std::to_string(round) + "\n";
    ASSERT_TRUE(test::writeAll(end, line));
    std::string echoed;
    char buffer[256];
    while (echoed.size() < line.size()) {
      const int got = sslRead(end.ctx, buffer, sizeof buffer, 0);
      ASSERT_GE(got, 0);
      echoed.append(buffer, static_cast<size_t>(got));
    }
    EXPECT_EQ(echoed, line);
    // GnuTLS logs the secret when it is made, not when a session resumes.
    if (round == 0) {
      firstMasterSecret = test::masterSecretHex(end.ctx);
      EXPECT_EQ(test::keylogMasterSecret(keylog, end.ctx->clientRandom), firstMasterSecret);
    } else {
      EXPECT_EQ(test::masterSecretHex(end.ctx), firstMasterSecret);
    }
  }
}

// gnutls-serv sends a chain of more than 20 KB, its Certificate message
// spanning records, and the relay cuts the flight into records of seven
// bytes too; gnutls-cli's handshake reaches the server in one-byte records.
TEST(TlsGnutls, HandshakeMessagesSpanningRecordsBothWays) {
  ZELKIT_REQUIRE_TOOL("gnutls-serv");
  ZELKIT_REQUIRE_TOOL("gnutls-cli");
  const zeltest::TlsChain chain(20000);
  const uint16_t port = test::freeLoopbackPort();
  BackgroundProcess server({"gnutls-serv", "-p", std::to_string(port), "--echo", "-a", "--priority", kPriority,
                            "--x509keyfile", chain.keyPath, "--x509certfile", chain.fullChainPath});
  ASSERT_TRUE(server.waitForLine("Echo Server listening on IPv4", 10s)) << server.output();
  // Runs one pass with the server's records as sent and one with its flight re-cut into 7-byte
  // records.
  for (const size_t recordBody : {0, 7}) {
    SCOPED_TRACE(recordBody);
    test::HandshakeRelay relay(port, {}, {recordBody, {}});
    SocketEnd end(test::connectLoopback(relay.port()));
    ASSERT_EQ(test::clientHandshake(end, 0), 0);
    ASSERT_TRUE(test::writeAll(end, "ping\n"));
    std::string echoed;
    char buffer[16];
    while (echoed.size() < 5) {
      const int got = sslRead(end.ctx, buffer, sizeof buffer, 0);
      ASSERT_GE(got, 0);
      echoed.append(buffer, static_cast<size_t>(got));
    }
    EXPECT_EQ(echoed, "ping\n");
  }

  const ServerFiles files(2048);
  files.configure();
  test::LoopbackListener listener;
  test::ServedConnections served(listener, 1, "hello from zelkit\n");
  // Cuts gnutls-cli's handshake toward the server into records of one byte.
  test::HandshakeRelay relay(listener.port(), {1, {}}, {});
  BackgroundProcess client({"gnutls-cli", "--insecure", "--priority", kPriority, "-p", std::to_string(relay.port()),
                            "127.0.0.1"});
  ASSERT_TRUE(client.waitForLine("hello from zelkit", 10s)) << client.output();
  client.closeInput();
  ASSERT_TRUE(client.waitForExit(10s).has_value());
  const std::vector<test::ServedConnection> connections = served.finish();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].handshake, 1);
  // More than 100 records must have reached the server, showing that the one-byte cut actually
  // took effect.
  EXPECT_GT(relay.recordsToServer(), 100u);
}

}  // namespace
}  // namespace zelkit::detail
