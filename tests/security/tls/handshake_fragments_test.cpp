// Handshake messages cut over records, as TLS lets a sender cut them: the
// engine gathers each message whole, within a bound, and lets no
// ChangeCipherSpec into the middle of one. HelloRequests are ignored.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/tls/ssl_context.h"
#include "security/tls/ssl_handshake.h"
#include "security/tls/ssl_record.h"
#include "support/tls_memory_link.h"

namespace zelkit::detail {
namespace {

using test::Bytes;
using test::MemoryEnd;

constexpr uint8_t kHandshake = 22;
constexpr uint8_t kApplicationData = 23;

// The bytes in records whose bodies end at the given offsets and at the end.
Bytes inRecords(const Bytes& bytes, const std::vector<size_t>& ends, uint16_t version = 0x0301) {
  Bytes records;
  size_t start = 0;
  std::vector<size_t> all = ends;
  all.push_back(bytes.size());
  for (const size_t end : all) {
    const Bytes record = test::tlsRecord(kHandshake, version, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                                                    bytes.begin() + static_cast<std::ptrdiff_t>(end)));
    records.insert(records.end(), record.begin(), record.end());
    start = end;
  }
  return records;
}

std::vector<size_t> everyByte(size_t length) {
  std::vector<size_t> ends;
  for (size_t i = 1; i < length; ++i) ends.push_back(i);
  return ends;
}

// Steps a server until it has read everything fed to it or fails.
int stepThroughInput(MemoryEnd& server) {
  int result = 0;
  while (result == 0 && !server.incoming.empty()) result = sslHandshakeStep(server.ctx);
  return result;
}

const Bytes kClientHello = test::handshakeMessage(SslClientHello, test::clientHelloBody({0x002F}));

TEST(TlsHandshakeFragments, ServerGathersAClientHelloCutAnyWay) {
  struct Case {
    const char* what;
    std::vector<size_t> ends;
    uint16_t version;
  };
  const Case cases[] = {
      {"in two records", {20}, 0x0301},
      {"header cut after one byte", {1}, 0x0301},
      {"header cut after three bytes", {3}, 0x0301},
      {"header alone", {4}, 0x0301},
      {"in one-byte records", everyByte(kClientHello.size()), 0x0301},
      {"in two records of version 3.3", {20}, 0x0303},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryEnd server;
    server.feed(inRecords(kClientHello, c.ends, c.version));
    EXPECT_EQ(stepThroughInput(server), 0);
    EXPECT_EQ(server.ctx->state, SslState::ServerHelloSent);
    EXPECT_EQ(Bytes(server.ctx->clientRandom, server.ctx->clientRandom + 32), Bytes(32, 0x5A));
    EXPECT_FALSE(test::splitRecords(server.sent).empty());
    EXPECT_EQ(server.ctx->fragment.bytes, nullptr) << "a handled message is kept";
  }
}

// A message of up to 64 KiB is gathered, memory growing only with the
// bytes that came; a longer one, or a piece in another record version,
// fails.
TEST(TlsHandshakeFragments, BoundsOfAGatheredMessage) {
  auto announcing = [](uint32_t body) {
    return test::tlsRecord(kHandshake, 0x0301,
                           {SslClientHello, static_cast<uint8_t>(body >> 16), static_cast<uint8_t>(body >> 8),
                            static_cast<uint8_t>(body), 3, 1});
  };
  Bytes otherVersion = inRecords(kClientHello, {20});
  otherVersion[5 + 20 + 2] = 2;  // the second record's version: 3.2
  struct Case {
    const char* what;
    Bytes bytes;
    int result;
  };
  const Case cases[] = {
      {"64 KiB with its header", announcing(65532), 0},
      {"one byte more", announcing(65533), SslError::General},
      {"the largest length there is", announcing(0xFFFFFF), SslError::General},
      {"pieces in two record versions", otherVersion, SslError::RecordFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryEnd server;
    server.feed(c.bytes);
    EXPECT_EQ(stepThroughInput(server), c.result);
    EXPECT_EQ(server.ctx->state, SslState::ServerWaitClientHello);
    EXPECT_LT(server.ctx->fragment.capacity, 1024u) << "memory for bytes that never came";
  }
}

// The client's key exchange is whole, then the start of another message
// comes and a ChangeCipherSpec: the handshake fails there, before the
// message could go on under the new key.
TEST(TlsHandshakeFragments, NoChangeCipherSpecInsideAMessage) {
  MemoryEnd client;
  MemoryEnd server;
  test::join(client, server);
  ASSERT_EQ(sslConnect(client.ctx, 0, 0), 0);
  ASSERT_EQ(sslHandshakeStep(server.ctx), 0);
  while (client.ctx->state != SslState::ServerHelloDoneRead) ASSERT_EQ(sslHandshakeStep(client.ctx), 0);
  // The client's flight: key exchange, ChangeCipherSpec, Finished.
  const auto flight = test::splitRecords(Bytes(server.incoming.begin(), server.incoming.end()));
  ASSERT_EQ(flight.size(), 3u);
  const Bytes startOfFinished = test::tlsRecord(kHandshake, 0x0301, {SslFinished, 0});
  server.incoming.insert(server.incoming.begin() + 5 + flight[0].length, startOfFinished.begin(),
                         startOfFinished.end());
  EXPECT_EQ(sslHandshakeStep(server.ctx), 0);
  EXPECT_EQ(server.ctx->state, SslState::ServerKeyExchangeRead);
  EXPECT_EQ(sslHandshakeStep(server.ctx), 0) << "the start of a message is kept";
  EXPECT_EQ(sslHandshakeStep(server.ctx), SslError::General);
  EXPECT_EQ(server.ctx->state, SslState::ServerKeyExchangeRead);
}

// A HelloRequest during the handshake is ignored and not hashed; one with
// a body is malformed.
TEST(TlsHandshakeFragments, HelloRequestDuringTheHandshake) {
  struct Case {
    const char* what;
    Bytes records;
    int result;
  };
  const Bytes request = test::handshakeMessage(SslHelloRequest, {});
  const Case cases[] = {
      {"in a record of its own", test::tlsRecord(kHandshake, 0x0301, request), 0},
      {"in one-byte records", inRecords(request, everyByte(request.size())), 0},
      {"with a body", test::tlsRecord(kHandshake, 0x0301, test::handshakeMessage(SslHelloRequest, {0})),
       SslError::General},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryEnd client;
    ASSERT_EQ(sslConnect(client.ctx, 0, 0), 0);
    const size_t helloBytes = client.sent.size();
    client.feed(c.records);
    int result = 0;
    while (result == 0 && !client.incoming.empty()) result = sslHandshakeStep(client.ctx);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(client.ctx->state, SslState::ClientHelloSent);
    EXPECT_EQ(client.sent.size(), helloBytes) << "the client answered";
  }
}

// After the handshake a HelloRequest, whole or in pieces with data between
// them, changes nothing: the client answers nothing and reads on.
TEST(TlsHandshakeFragments, HelloRequestAfterTheHandshakeIsIgnored) {
  auto sealed = [](SslContext* ctx, uint8_t type, const Bytes& body) {
    ASSERT_EQ(sslBeginRecord(ctx, type), 0);
    ASSERT_EQ(sslAppend(ctx, body.data(), static_cast<int>(body.size())), 0);
    ASSERT_EQ(sslFinishRecord(ctx), 0);
    ASSERT_EQ(sslFlush(ctx), 0);
  };
  struct Case {
    const char* what;
    std::vector<std::pair<uint8_t, Bytes>> records;
    std::string received;
  };
  const Case cases[] = {
      {"whole", {{kHandshake, {0, 0, 0, 0}}}, "after"},
      {"in two records", {{kHandshake, {0, 0}}, {kHandshake, {0, 0}}}, "after"},
      {"in two records, data between",
       {{kHandshake, {0}}, {kApplicationData, {'a'}}, {kHandshake, {0, 0, 0}}},
       "aafter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::MemoryPair pair;
    ASSERT_EQ(pair.result, 1);
    const size_t clientSent = pair.client.sent.size();
    for (const auto& [type, body] : c.records) sealed(pair.server.ctx, type, body);
    ASSERT_EQ(sslWrite(pair.server.ctx, "after", 5, 0), 5);
    std::string received;
    char buffer[16];
    for (int got; (got = sslRead(pair.client.ctx, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, got);
    EXPECT_EQ(received, c.received);
    EXPECT_EQ(pair.client.ctx->stickyError, 0);
    EXPECT_EQ(pair.client.sent.size(), clientSent);
  }
}

}  // namespace
}  // namespace zelkit::detail
