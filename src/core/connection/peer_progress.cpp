#include "core/connection/connection.h"
#include "platform/socket.h"

namespace zelkit::detail {

bool Connection::peerTookBytes() {
  platform::SendProgress progress;
  if (socketHandle <= 0 || !platform::sendProgress(socketHandle, progress)) return false;
  if (progress.acknowledged <= peerAcknowledgedBytes) return false;
  peerAcknowledgedBytes = progress.acknowledged;
  return true;
}

bool Connection::sendsPending() const {
  if (sendInProgress || sendQueue.first() != nullptr) return true;
  platform::SendProgress progress;
  return socketHandle > 0 && platform::sendProgress(socketHandle, progress) && progress.unacknowledged > 0;
}

void Connection::noteLiveCheckSent(uint32_t holdTick) {
  lastActivityTick = holdTick;
  liveCheckHoldTick = holdTick;
  liveCheckBehindSends = sendsPending();
  liveCheckGeneration = socketGeneration;
}

bool Connection::heardSinceLiveCheck() {
  // Anything received moved lastActivityTick off the value the check set.
  if (lastActivityTick != liveCheckHoldTick) return true;
  // Behind earlier bytes, the peer taking them is progress; into an idle
  // connection the check's own bytes are all the peer takes.
  return liveCheckBehindSends && peerTookBytes();
}

}  // namespace zelkit::detail
