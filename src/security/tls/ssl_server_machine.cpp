/*
 * Runs the server side of the handshake: each message picks a handler by its type byte, and the
 * handler checks the state, then parses, hashes and moves the state on. A ClientHello is answered
 * at once with ServerHello, Certificate and ServerHelloDone, or, when a session is resumed, with
 * ServerHello, ChangeCipherSpec and Finished. Finished is accepted only after the record layer has
 * set ChangeCipherSpecRead, and it ends in Established with the session cached.
 */
#include "security/tls/ssl_handshake.h"
#include "security/tls/ssl_handshake_hash.h"
#include "security/tls/ssl_key_derivation.h"
#include "security/tls/ssl_random.h"
#include "security/tls/ssl_record.h"
#include "security/tls/ssl_server_credentials.h"
#include "security/tls/ssl_session_cache.h"

namespace zelkit::detail {

namespace {

int handleClientHello(SslContext* ctx, SslMessage message) {
  // Without a usable key pair no handshake may succeed.
  if (ctx->state != SslState::ServerWaitClientHello || !sslServerCredentials().usable) return -1;
  sslMakeRandom(ctx->serverRandom);
  SslClientHelloOffer offer{};
  const bool sslV2 = ctx->contentType == SslContentSslV2Hello;
  const int parsed = sslV2 ? sslParseV2ClientHello(ctx, message, &offer) : sslParseClientHello(ctx, message, &offer);
  // A client that offers nothing we speak is told so, as TLS asks, rather
  // than left waiting.
  if (parsed == SslHelloNoSharedSuite) sslSendAlert(ctx, kAlertFatal, kAlertHandshakeFailure);
  // A failed parse sends no flight; only the no-shared-suite case sends an alert first.
  if (parsed != 0) return -1;
  ctx->state = SslState::ServerClientHelloRead;
  sslHashHandshake(ctx, message.data, message.length);

  sslClearOutput(ctx);
  if (sslSendServerHello(ctx, offer.renegotiationInfo) != 0) return -1;
  if (ctx->resume != 0) {
    if (sslSendChangeCipherSpec(ctx) != 0 || sslSendFinished(ctx) != 0) return -1;
    ctx->state = SslState::ServerResumed;
  } else {
    if (sslSendCertificate(ctx) != 0 || sslSendServerHelloDone(ctx) != 0) return -1;
    ctx->state = SslState::ServerHelloSent;
  }
  // sslFlush returns the bytes still waiting, which is no failure. Only a negative result fails,
  // with the error the write callback left.
  return sslFlush(ctx) < 0 ? ctx->stickyError : 0;
}

int handleClientKeyExchange(SslContext* ctx, SslMessage message) {
  if (ctx->state != SslState::ServerHelloSent) return -1;
  sslHashHandshake(ctx, message.data, message.length);
  if (sslParseClientKeyExchange(ctx, message) != 0) return -1;
  ctx->state = SslState::ServerKeyExchangeRead;
  return 0;
}

int handleFinished(SslContext* ctx, SslMessage message) {
  // The Finished is checked before it is hashed, so one that fails leaves the hash as it was.
  if (ctx->state != SslState::ChangeCipherSpecRead || sslCheckFinished(ctx, message.data, message.length) != 0) {
    return -1;
  }
  sslHashHandshake(ctx, message.data, message.length);
  // A resumed handshake sent these with its ServerHello.
  if (ctx->resume == 0) {
    sslClearOutput(ctx);
    if (sslSendChangeCipherSpec(ctx) != 0 || sslSendFinished(ctx) != 0) return -1;
  }
  ctx->state = SslState::Established;
  sslStoreServerSession(ctx);
  return sslFlush(ctx) < 0 ? ctx->stickyError : 0;
}

}  // namespace

int sslServerMachine(SslContext* ctx, SslMessage message) {
  // The first byte is the handshake type, for an SSLv2 hello too; any other type fails.
  switch (message.data[0]) {
    case SslClientHello:
      return handleClientHello(ctx, message);
    case SslClientKeyExchange:
      return handleClientKeyExchange(ctx, message);
    case SslFinished:
      return handleFinished(ctx, message);
    default:
      return -1;
  }
}

}  // namespace zelkit::detail
