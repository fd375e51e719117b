#include "core/wire/fragment_join.h"

#include <algorithm>
#include <cstring>

namespace zelkit::detail {

void FragmentJoin::start(const uint8_t* frameHead, const char* sourceUrl, int32_t room) {
  ZelPacket* block = ZelPacket::alloc(room);
  std::memcpy(block->wire, frameHead, FRAME_HEADER_SIZE);
  block->sourceUrl = sourceUrl;
  block->context = nullptr;
  block->waiterEvent = nullptr;
  block->pNext = nullptr;
  clear();
  block_ = block;
}

uint8_t* FragmentJoin::placeFor(int32_t length, int32_t limit) {
  const int64_t needed = int64_t{block_->payloadLength} + length;
  if (needed > block_->capacity()) {
    const int64_t doubled = std::max<int64_t>(int64_t{block_->capacity()} * 2, needed);
    const auto room = static_cast<int32_t>(std::max(std::min<int64_t>(doubled, limit), needed));
    ZelPacket* grown = ZelPacket::alloc(room);
    const int32_t blockSize = grown->blockSize;
    std::memcpy(static_cast<void*>(grown), block_, PACKET_FIXED_SIZE + static_cast<std::size_t>(block_->payloadLength));
    grown->blockSize = blockSize;
    ZelPacket::free(block_);
    block_ = grown;
  }
  return block_->payload() + block_->payloadLength;
}

ZelPacket* FragmentJoin::finish() {
  ZelPacket* whole = block_;
  block_ = nullptr;
  whole->setMode(whole->mode() & ~ModeMoreFragments);
  return whole;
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
