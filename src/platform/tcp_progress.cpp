// How far the peer of a stream socket has taken what was sent to it.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>

#include <cstddef>

#include "platform/socket.h"
#include "platform/socket_table.h"

namespace zelkit::platform {

bool sendProgress(Socket socket, SendProgress& progress) {
  SocketUse use(socket);
  if (!use.valid()) return false;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(use.fd(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  // Kernels before 4.1 leave the count out.
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return false;
  int unacknowledged = 0;
  if (ioctl(use.fd(), SIOCOUTQ, &unacknowledged) != 0) return false;
  progress.acknowledged = info.tcpi_bytes_acked;
  progress.unacknowledged = static_cast<uint32_t>(unacknowledged);
  return true;
}

}  // namespace zelkit::platform
