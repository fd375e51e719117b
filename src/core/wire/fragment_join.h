#pragma once

#include <cstdint>

#include "core/wire/packet.h"

namespace zelkit::detail {

// The payload of a fragmented message, received in its place: one block
// holds the first frame's TPKT word and header and the payload so far, and
// each frame's body is received straight behind what came before it, so
// that no byte is copied to be joined. The wire does not tell the total:
// the block starts with the room it is given and doubles when a frame does
// not fit (the only copy, of what arrived before).
class FragmentJoin {
 public:
  bool isEmpty() const { return block_ == nullptr; }
  // The block: the first frame's header and bookkeeping (null when empty).
  const ZelPacket* first() const { return block_; }
  // Payload bytes joined so far.
  int64_t payloadBytes() const { return block_ == nullptr ? 0 : block_->payloadLength; }
  // Room for payload bytes before the block grows.
  int32_t capacity() const { return block_ == nullptr ? 0 : block_->capacity(); }
  // Starts with the first frame's TPKT word and header (FRAME_HEADER_SIZE
  // bytes) in a block with room for `room` payload bytes; a received
  // packet's bookkeeping, the source being `sourceUrl`.
  void start(const uint8_t* frameHead, const char* sourceUrl, int32_t room);
  // Where the next `length` payload bytes go. When they do not fit, the
  // block grows to twice its room at least, and to `limit` at most unless
  // they need more. When memory runs out what was joined stays.
  uint8_t* placeFor(int32_t length, int32_t limit);
  // Counts `length` bytes written at the place given last as joined.
  void append(int32_t length) { block_->payloadLength += length; }
  // The whole payload, with the first frame's header and the more-fragments
  // bit cleared; the join is empty afterwards.
  ZelPacket* finish();
  // Gives the block up for a failure notice of the message (null when
  // empty); the join is empty afterwards.
  ZelPacket* giveUp();
  // Frees the block.
  void clear();

 private:
  // The block's copy in one of the room given; the block is freed. Throws
  // std::bad_alloc, leaving the block as it was.
  static ZelPacket* movedTo(ZelPacket* block, int32_t room);
  // The block, or its copy in one that fits its payload when memory allows.
  static ZelPacket* fitted(ZelPacket* block);

  ZelPacket* block_ = nullptr;
};

}  // namespace zelkit::detail
