/*
 * Collects a fragmented message's payload in one growing packet block. start allocates the block
 * behind the first frame's header, and placeFor moves it to a larger block when the next bytes do
 * not fit. finish hands it out, shrinking it first when its spare room is far larger than its
 * payload.
 */
#include "core/wire/fragment_join.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zelkit::detail {

void FragmentJoin::start(const uint8_t* frameHead, const char* sourceUrl, int32_t room) {
  ZelPacket* block = ZelPacket::alloc(room);
  std::memcpy(block->wire, frameHead, FRAME_HEADER_SIZE);
  block->sourceUrl = sourceUrl;
  block->context = nullptr;
  block->waiterEvent = nullptr;
  block->pNext = nullptr;
  // Frees any block left from an earlier message before the new one is kept.
  clear();
  block_ = block;
}

uint8_t* FragmentJoin::placeFor(int32_t length, int32_t limit) {
  const int64_t needed = int64_t{block_->payloadLength} + length;
  if (needed > block_->capacity()) {
    const int64_t doubled = std::max<int64_t>(int64_t{block_->capacity()} * 2, needed);
    // Example: capacity 4096 with 3000 joined and 2000 more gives needed 5000 and doubled 8192; a
    // limit of 6000 gives 6000, and a limit under 5000 still gives 5000.
    const auto room = static_cast<int32_t>(std::max(std::min<int64_t>(doubled, limit), needed));
    block_ = movedTo(block_, room);
  }
  return block_->payload() + block_->payloadLength;
}

ZelPacket* FragmentJoin::finish() {
  ZelPacket* whole = block_;
  block_ = nullptr;
  whole->setMode(whole->mode() & ~ModeMoreFragments);
  // A block made for the larger message before this one is not handed on
  // with this one: the application may keep it long after.
  const int32_t spare = whole->capacity() - whole->payloadLength;
  // Shrinks only when the spare room exceeds both one fragment's payload and the payload itself.
  if (spare > MAX_FRAGMENT_PAYLOAD && spare > whole->payloadLength) return fitted(whole);
  return whole;
}

ZelPacket* FragmentJoin::fitted(ZelPacket* block) {
  try {
    return movedTo(block, block->payloadLength);
  } catch (const std::bad_alloc&) {
    return block;  // the larger block serves as well
  }
}

ZelPacket* FragmentJoin::movedTo(ZelPacket* block, int32_t room) {
  ZelPacket* moved = ZelPacket::alloc(room);
  const int32_t blockSize = moved->blockSize;
  // Copies the fixed part and the payload in one run, then puts back the new block's own size,
  // which the copy overwrote.
  std::memcpy(static_cast<void*>(moved), block, PACKET_FIXED_SIZE + static_cast<std::size_t>(block->payloadLength));
  moved->blockSize = blockSize;
  ZelPacket::free(block);
  return moved;
}

ZelPacket* FragmentJoin::giveUp() {
  ZelPacket* block = block_;
  block_ = nullptr;
  return block;
}

void FragmentJoin::clear() {
  ZelPacket::free(block_);
  block_ = nullptr;
}

}  // namespace zelkit::detail
