#include "core/connection/connection.h"
#include "platform/socket.h"

namespace zelkit::detail {

bool Connection::peerTookBytes() {
  uint64_t acknowledged = 0;
  if (socketHandle <= 0 || !platform::bytesAcknowledged(socketHandle, acknowledged)) return false;
  if (acknowledged <= peerAcknowledgedBytes) return false;
  peerAcknowledgedBytes = acknowledged;
  return true;
}

bool Connection::heardSinceLiveCheck() {
  // Anything received moved lastActivityTick off the value the check set.
  return lastActivityTick != liveCheckHoldTick || peerTookBytes();
}

}  // namespace zelkit::detail
