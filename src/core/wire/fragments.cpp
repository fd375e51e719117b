#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "core/engine/list.h"
#include "core/wire/packet.h"

namespace zelkit::detail {

namespace {
constexpr uint32_t kTpktVersionWord = 0x03000000;
constexpr int32_t kContinuationRemainingMs = 0x7FFFFFFF;

void setFrameLength(ZelPacket* packet, int payloadLength) {
  packet->setTpktWord(kTpktVersionWord | static_cast<uint32_t>(payloadLength + FRAME_HEADER_SIZE));
  packet->setHeaderWord(3, (packet->headerWord(3) & 0xFFFF0000u) | static_cast<uint32_t>(payloadLength));
  packet->payloadLength = payloadLength;
}
}  // namespace

PacketChain splitIntoFragments(ZelPacket* packet, int payloadLength) {
  if (payloadLength <= MAX_FRAGMENT_PAYLOAD) {
    setFrameLength(packet, payloadLength);
    return PacketChain(packet);
  }
  // The payload is not copied into the frames: each frame is a small packet
  // that holds the header and sends its slice of the payload from where the
  // stream wrote it, so a large payload reaches the socket (or the TLS
  // records) in one copy less.
  const int count = (payloadLength + MAX_FRAGMENT_PAYLOAD - 1) / MAX_FRAGMENT_PAYLOAD;
  PacketChain chain;
  try {
    for (int index = 0; index < count; ++index) chain.pushFront(ZelPacket::alloc(0));
  } catch (const std::bad_alloc&) {
    while (ZelPacket* made = chain.popFront()) ZelPacket::free(made);
    throw;
  }
  ZelPacket* first = chain.first();
  first->callback = packet->callback;
  first->context = packet->context;
  first->remainingMs = packet->remainingMs;
  first->waiterEvent = packet->waiterEvent;
  packet->sliceHolders = count;
  int offset = 0;
  for (ZelPacket* piece = first; piece != nullptr; piece = piece->pNext) {
    const int pieceLength = std::min(payloadLength - offset, MAX_FRAGMENT_PAYLOAD);
    std::memcpy(piece->wire, packet->wire, FRAME_HEADER_SIZE);
    if (piece != first) {
      piece->context = nullptr;
      piece->waiterEvent = nullptr;
      piece->remainingMs = kContinuationRemainingMs;
    }
    if (piece->pNext != nullptr) piece->setMode(piece->mode() | ModeMoreFragments);
    piece->sourceUrl = packet->sourceUrl;
    setFrameLength(piece, pieceLength);
    piece->payloadLength = 0;  // its bytes are the source's
    piece->sliceSource = packet;
    piece->sliceOffset = offset;
    offset += pieceLength;
  }
  return chain;
}

void releaseSliceSource(ZelPacket* frame) {
  ZelPacket* source = frame->sliceSource;
  frame->sliceSource = nullptr;
  // Frames are freed on the worker and on application threads (a request's
  // first frame ends with its caller's stream).
  if (std::atomic_ref<int32_t>(source->sliceHolders).fetch_sub(1, std::memory_order_acq_rel) == 1)
    ZelPacket::free(source);
}

}  // namespace zelkit::detail
