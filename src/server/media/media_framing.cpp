// Packets on a media socket: whole datagrams, or TPKT frames (03 00, then
// the 16-bit frame length that counts these 4 bytes) on a stream.
#include <algorithm>

#include "core/wire/byte_io.h"
#include "platform/errors.h"
#include "server/media/media_frame_reader.h"
#include "server/media/media_socket.h"

namespace zelkit::detail {

int MediaSocket::receive() {
  CriticalSectionLock guard(&ioLock);
  if (!isOpen() || receiveBuffer == nullptr) return -1;
  if (framed == 0) {
    // A datagram longer than the buffer is dropped and reported (-1), never cut.
    return platform::receiveAvailable(handle(), receiveBuffer->data, MEDIA_PACKET_CAPACITY);
  }
  const int result =
      readMediaFrame(*receiveBuffer, [this](uint8_t* into, int wanted) { return recvRaw(into, wanted); });
  if (result < 0) close();
  return result;
}

int MediaSocket::send(const void* packet, int length) {
  CriticalSectionLock guard(&ioLock);
  if (length < 0) return -1;
  if (framed == 0) {
    return platform::sendDatagram(handle(), packet, length, reinterpret_cast<const sockaddr*>(&destination),
                                  sizeof destination);
  }
  if (length > MEDIA_FRAMED_PACKET_MAX) return -1;
  switch (currentState()) {
    case MediaSocketState::Ready:
    case MediaSocketState::Open:
      break;
    case MediaSocketState::RequestPending:
      // The request opens the connection; the packet waits behind it.
      if (sendTunnelRequest() < 0) return -1;
      break;
    default:
      return -1;
  }
  return sendFrame(packet, length);
}

int MediaSocket::sendFrame(const void* packet, int length) {
  // The rest of an earlier frame goes first; until it is out, this one
  // would land in its middle.
  if (!sendUnsent()) return -1;
  uint8_t frame[MEDIA_FRAME_MAX];
  frame[0] = 0x03;
  frame[1] = 0x00;
  writeBE16(frame + 2, static_cast<uint16_t>(length + MEDIA_FRAME_HEADER));
  if (noDelay != 0 && length < MEDIA_PACKET_MAX) {
    // Without Nagle a header sent alone would leave as a packet of its own.
    std::copy_n(static_cast<const uint8_t*>(packet), length, frame + MEDIA_FRAME_HEADER);
    const platform::IoBuffer whole{frame, static_cast<uint32_t>(length + MEDIA_FRAME_HEADER)};
    return writeFrame(&whole, 1, length);
  }
  const platform::IoBuffer pieces[] = {{frame, MEDIA_FRAME_HEADER}, {packet, static_cast<uint32_t>(length)}};
  return writeFrame(pieces, 2, length);
}

int MediaSocket::writeFrame(const platform::IoBuffer* pieces, int count, int packetLength) {
  bool begun = false;
  for (int i = 0; i < count; ++i) {
    const auto* bytes = static_cast<const uint8_t*>(pieces[i].data);
    const auto length = static_cast<int>(pieces[i].length);
    if (unsentFrom_ < unsent_.size()) {
      unsent_.insert(unsent_.end(), bytes, bytes + length);
      continue;
    }
    const int taken = writeAvailable(bytes, length);
    if (taken < 0) {
      failStream();
      return -1;
    }
    if (taken == 0 && !begun) return -1;  // nothing of it went: dropped whole
    begun = true;
    if (taken < length) {
      unsent_.assign(bytes + taken, bytes + length);
      unsentFrom_ = 0;
    }
  }
  return packetLength;
}

bool MediaSocket::sendUnsent() {
  if (unsentFrom_ == unsent_.size()) return true;
  const int taken = writeAvailable(unsent_.data() + unsentFrom_, static_cast<int>(unsent_.size() - unsentFrom_));
  if (taken < 0) {
    failStream();
    return false;
  }
  unsentFrom_ += static_cast<size_t>(taken);
  if (unsentFrom_ < unsent_.size()) return false;
  dropUnsent();
  return true;
}

void MediaSocket::failStream() {
  // Part of a frame may be on the stream with its rest never to follow:
  // nothing sent later could be read as frames.
  dropUnsent();
  close();
}

void MediaSocket::dropUnsent() {
  unsent_.clear();
  unsentFrom_ = 0;
}

int MediaSocket::writeAvailable(const void* data, int length) {
  // TLS keeps the rest of a record it could not send itself, sends it
  // first, and takes nothing (0) while it waits.
  if (tls != nullptr) return tlsWrite(data, length);
  const int sent = platform::sendBytes(handle(), data, length);
  if (sent < 0 && platform::lastError() == platform::wsa::WouldBlock) return 0;
  return sent;
}

}  // namespace zelkit::detail
