#include "core/connection/connection.h"
#include "core/engine/lock.h"
#include "platform/socket.h"
#include "security/tls/ssl_context.h"
#include "security/tls_connection/tls_io_scope.h"

namespace zelkit::detail {

namespace {

constexpr int SYNC_WAIT_MS = 1000 * 1000;

// Waits outside the library lock until the socket has bytes; false when
// the connection has no socket any more.
bool waitReadable(Connection& connection) {
  const platform::Socket socket = connection.socketHandle;
  if (socket <= 0) return false;
  const int depth = releaseGlobalCompletely();
  bool ready = false;
  platform::selectReadable(&socket, 1, &ready, SYNC_WAIT_MS);
  reacquireGlobal(depth);
  return connection.socketHandle > 0;
}

// Waits outside the library lock until the socket takes more bytes, or has
// failed: 1, 0 when it took nothing for stallMs, -1 when it is gone.
int waitWritable(Connection& connection, int stallMs) {
  const platform::Socket socket = connection.socketHandle;
  if (socket <= 0) return -1;
  const int depth = releaseGlobalCompletely();
  const int ready = platform::waitWritable(socket, stallMs);
  reacquireGlobal(depth);
  return connection.socketHandle > 0 ? ready : -1;
}

}  // namespace

int Connection::sslReadSync(void* buffer, int length, int flags) {
  GlobalLock lock;
  if (!useSyncIo || ssl == nullptr) return -1;
  for (;;) {
    int result;
    {
      SslIoScope scope(*this, SslIoPhase::Blocking);
      result = sslRead(ssl, static_cast<char*>(buffer), length, flags);
    }
    if (result != 0) return result;
    if (!waitReadable(*this) || ssl == nullptr) return -1;
  }
}

int Connection::sslWriteSync(const void* data, int length, int flags) {
  GlobalLock lock;
  if (!useSyncIo || ssl == nullptr || length < 0) return -1;
  const uint32_t generation = beginDirectWrite();
  const int result = writeRecordsWaiting(static_cast<const char*>(data), length, flags, generation);
  endDirectWrite(generation);
  return result;
}

int Connection::writeRecordsWaiting(const char* bytes, int length, int flags, uint32_t generation) {
  const int stallMs = directWriteStallMs();
  int written = 0;
  // Done once every byte is in records and the engine holds none unsent.
  while (written < length || ssl->sendFlushed < ssl->sendFill) {
    int result;
    {
      SslIoScope scope(*this, SslIoPhase::Blocking);
      result = sslWrite(ssl, bytes + written, length - written, flags);
    }
    if (result < 0) {
      // Records may be cut: the stream cannot go on.
      if (generation == socketGeneration)
        close(LocalEvent::ConnectionClosed, "SSL error %d", static_cast<uint32_t>(result));
      return result;
    }
    written += result;
    if (result > 0) continue;
    const int ready = waitWritable(*this, stallMs);
    if (ready == 0) failDirectWrite(generation, true, 0);
    if (ready <= 0 || ssl == nullptr) return -1;
  }
  return length;
}

}  // namespace zelkit::detail
