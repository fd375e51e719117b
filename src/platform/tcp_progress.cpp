// How far the peer of a stream socket has taken what was sent to it.
#include <linux/tcp.h>

#include <cstddef>

#include "platform/socket.h"

namespace zelkit::platform {

bool bytesAcknowledged(Socket socket, uint64_t& count) {
  tcp_info info{};
  int length = sizeof info;
  if (getSocketOption(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  // Kernels before 4.1 leave the count out.
  if (length < static_cast<int>(offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)) return false;
  count = info.tcpi_bytes_acked;
  return true;
}

}  // namespace zelkit::platform
