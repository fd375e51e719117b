#include <algorithm>
#include <cstring>
#include <new>

#include "security/tls/ssl_handshake.h"
#include "security/tls/ssl_record.h"

// Handshake messages out of handshake records. TLS lets a sender put
// several messages in one record and cut a message over several records,
// so a message that lies whole in its record is handed over in place and
// one that does not is gathered first. Only the messages reach the
// machines, and so the handshake hash: never the record framing.
namespace zelkit::detail {

namespace {

uint32_t announcedLength(const uint8_t* header) {
  return kHandshakeHeaderLength +
         (static_cast<uint32_t>(header[1]) << 16 | static_cast<uint32_t>(header[2]) << 8 | header[3]);
}

int runMachine(SslContext* ctx, SslMessage message) {
  return ctx->role == SslRole::Server ? sslServerMachine(ctx, message) : sslClientMachine(ctx, message);
}

bool append(SslHandshakeFragment* fragment, const uint8_t* data, uint32_t count) {
  const uint32_t needed = fragment->filled + count;
  if (needed > fragment->capacity) {
    // Grown as the bytes come, so that a length the peer announces costs
    // memory only once its bytes are there.
    const uint32_t capacity = std::max(needed, std::min(2 * fragment->capacity, kMaxHandshakeMessage));
    auto* grown = new (std::nothrow) uint8_t[capacity];
    if (grown == nullptr) return false;
    if (fragment->filled > 0) std::memcpy(grown, fragment->bytes, fragment->filled);
    delete[] fragment->bytes;
    fragment->bytes = grown;
    fragment->capacity = capacity;
  }
  if (count > 0) std::memcpy(fragment->bytes + fragment->filled, data, count);
  fragment->filled = needed;
  return true;
}

// Takes what belongs to the message being gathered: the bytes taken, or
// -1 when the message would pass the bound or memory runs out.
int gather(SslHandshakeFragment* fragment, const uint8_t* data, uint32_t count) {
  uint32_t taken = 0;
  if (fragment->filled < kHandshakeHeaderLength) {
    taken = std::min(count, kHandshakeHeaderLength - fragment->filled);
    if (!append(fragment, data, taken)) return -1;
    if (fragment->filled < kHandshakeHeaderLength) return static_cast<int>(taken);
  }
  const uint32_t length = announcedLength(fragment->bytes);
  if (length > kMaxHandshakeMessage) return -1;
  const uint32_t body = std::min(count - taken, length - fragment->filled);
  if (!append(fragment, data + taken, body)) return -1;
  return static_cast<int>(taken + body);
}

bool gathered(const SslHandshakeFragment& fragment) {
  return fragment.filled >= kHandshakeHeaderLength && fragment.filled == announcedLength(fragment.bytes);
}

int handleMessages(SslContext* ctx, const uint8_t* data, uint32_t left) {
  while (left > 0) {
    if (!sslHandshakeFragmentPending(ctx) && left >= kHandshakeHeaderLength && announcedLength(data) <= left) {
      const uint32_t length = announcedLength(data);
      const int result = runMachine(ctx, SslMessage{data, length});
      if (result != 0) return result;
      data += length;
      left -= length;
      continue;
    }
    const int taken = gather(&ctx->fragment, data, left);
    if (taken < 0) return SslError::General;
    data += taken;
    left -= static_cast<uint32_t>(taken);
    if (!gathered(ctx->fragment)) return 0;  // the record is used up
    const int result = runMachine(ctx, SslMessage{ctx->fragment.bytes, ctx->fragment.filled});
    sslReleaseHandshakeFragment(ctx);
    if (result != 0) return result;
  }
  return 0;
}

}  // namespace

void sslReleaseHandshakeFragment(SslContext* ctx) {
  delete[] ctx->fragment.bytes;
  ctx->fragment = SslHandshakeFragment{};
}

int sslHandleHandshakeRecord(SslContext* ctx) {
  const uint8_t* body = ctx->receiveBuffer + ctx->headerLength;
  // An SSLv2 hello is one message in its own framing, never cut.
  const int result = ctx->contentType == SslContentSslV2Hello ? runMachine(ctx, SslMessage{body, ctx->bodyLength})
                                                              : handleMessages(ctx, body, ctx->bodyLength);
  sslForgetRecord(ctx);
  return result;
}

}  // namespace zelkit::detail
