// A server session's own raw bytes (ZelSession::send). A session's bytes
// reach the peer in the order it made them, whichever call made them:
// replies and messages wait in the send queue until the worker sends them,
// so raw bytes written straight to the socket would overtake those made
// before them. They are written at once only when nothing is left unsent,
// and otherwise queued behind it.

#include "core/connection/connection.h"
#include "core/engine/lock.h"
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
  const uint32_t generation = beginDirectWrite();
  const int depth = releaseGlobalCompletely();
  const int sent = platform::sendBytesWaiting(socket, data, length);
  reacquireGlobal(depth);
  endDirectWrite(generation);
  return sent;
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
