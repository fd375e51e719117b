#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "core/engine/list.h"
#include "core/wire/fragment_join.h"
#include "core/wire/packet.h"

namespace zelkit::detail {

namespace {
constexpr uint32_t kTpktVersionWord = 0x03000000;
constexpr int32_t kContinuationRemainingMs = 0x7FFFFFFF;
// Received frames smaller than this are copied into chunks of this size.
constexpr int32_t kGatheredFrameMax = 4096;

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

void FragmentJoin::add(ZelPacket* frame) {
  const int32_t length = frame->payloadLength;
  ZelPacket* tail = frames_.last();
  if (tail == nullptr || length >= kGatheredFrameMax) {
    frames_.append(frame);
    payloadBytes_ += length;
    return;
  }
  // Small frames are gathered into chunks: kept one by one, a chain of
  // many small (or empty) frames would hold far more than its bytes.
  if (tail->capacity() - tail->payloadLength < length) {
    try {
      tail = ZelPacket::alloc(kGatheredFrameMax);
    } catch (const std::bad_alloc&) {
      ZelPacket::free(frame);  // taken either way
      throw;
    }
    frames_.append(tail);
  }
  payloadBytes_ += length;
  std::memcpy(tail->payload() + tail->payloadLength, frame->payload(), static_cast<std::size_t>(length));
  tail->payloadLength += length;
  ZelPacket::free(frame);
}

ZelPacket* FragmentJoin::join(ZelPacket* last) {
  add(last);
  ZelPacket* joined = ZelPacket::alloc(static_cast<int>(payloadBytes_));
  const int32_t blockSize = joined->blockSize;
  std::memcpy(static_cast<void*>(joined), frames_.first(), PACKET_FIXED_SIZE);
  joined->blockSize = blockSize;
  joined->pNext = nullptr;
  joined->pPrevLink = nullptr;
  joined->beingSent = false;
  joined->valueTable = nullptr;
  joined->setMode(joined->mode() & ~ModeMoreFragments);
  joined->payloadLength = static_cast<int32_t>(payloadBytes_);
  uint8_t* end = joined->payload();
  while (ZelPacket* frame = frames_.popFront()) {
    std::memcpy(end, frame->payload(), static_cast<std::size_t>(frame->payloadLength));
    end += frame->payloadLength;
    ZelPacket::free(frame);
  }
  payloadBytes_ = 0;
  return joined;
}

ZelPacket* FragmentJoin::giveUp() {
  ZelPacket* first = frames_.popFront();
  clear();
  return first;
}

void FragmentJoin::clear() {
  while (ZelPacket* frame = frames_.popFront()) ZelPacket::free(frame);
  payloadBytes_ = 0;
}

}  // namespace zelkit::detail
