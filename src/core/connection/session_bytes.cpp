// A server session's own raw bytes (ZelSession::send). A session's bytes
// reach the peer in the order it made them, whichever call made them:
// replies and messages wait in the send queue until the worker sends them,
// so raw bytes written straight to the socket would overtake those made
// before them. They are written at once only when nothing is left unsent,
// and otherwise queued behind it. A write that waits does so on the
// handler's thread, often the worker, where the live check cannot run: a
// peer that takes nothing for the connection's live-check interval ends it.

#include "core/connection/connection.h"
#include "core/engine/lock.h"
#include "platform/errors.h"
#include "platform/socket.h"

namespace zelkit::detail {

int Connection::sendSessionBytes(const char* data, int length, int flags, bool queuedOnly) {
  GlobalLock lock;
  if (socketHandle <= 0) return -1;
  // TLS writes that wait are for the HTTP handlers' blocking I/O only.
  const bool writesAtOnce = ssl != nullptr ? useSyncIo : !queuedOnly;
  if (!writesAtOnce || holdsUnsentBytes()) return sendRaw(data, length, flags);
  return ssl != nullptr ? sslWriteSync(data, length, flags) : writeWaiting(data, length);
}

int Connection::writeWaiting(const char* data, int length) {
  const platform::Socket socket = socketHandle;
  const int stallMs = directWriteStallMs();
  const uint32_t generation = beginDirectWrite();
  const int depth = releaseGlobalCompletely();
  int sent = 0;
  int waited = 1;
  while (sent < length && waited > 0) {
    const platform::IoBuffer rest{data + sent, static_cast<uint32_t>(length - sent)};
    const int written = platform::sendAvailable(socket, &rest, 1);
    if (written > 0)
      sent += written;
    else if (platform::lastError() == platform::wsa::WouldBlock)
      waited = platform::waitWritable(socket, stallMs);
    else
      waited = -1;
  }
  const uint32_t error = platform::lastError();
  reacquireGlobal(depth);
  if (sent < length) failDirectWrite(generation, waited == 0, error);
  endDirectWrite(generation);
  return sent < length ? -1 : sent;
}

int Connection::directWriteStallMs() const { return liveCheckIntervalMs > 0 ? liveCheckIntervalMs : -1; }

void Connection::failDirectWrite(uint32_t generation, bool stalled, uint32_t error) {
  // Part of the bytes may be out: the stream cannot go on.
  if (generation != socketGeneration) return;
  if (stalled)
    close(LocalEvent::ConnectionClosed, "Connection timed out", 0);
  else
    failSend(error);
}

uint32_t Connection::beginDirectWrite() {
  sendInProgress = true;
  return socketGeneration;
}

void Connection::endDirectWrite(uint32_t generation) {
  if (generation != socketGeneration) return;  // closed meanwhile: the close ended the send
  sendInProgress = false;
  if (readyToSend()) sendQueued();
}

}  // namespace zelkit::detail
