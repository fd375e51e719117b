#pragma once

#include <cstdint>

#include "core/wire/packet.h"

namespace zelkit::detail {

// Where the payload bytes of an outgoing frame are: behind its header, or,
// for a frame of a large payload, in its slice of the packet that holds the
// whole payload (splitIntoFragments).
inline const uint8_t* framePayload(const ZelPacket* frame) {
  return frame->sliceSource != nullptr ? frame->sliceSource->payload() + frame->sliceOffset : frame->payload();
}

inline uint32_t framePayloadLength(const ZelPacket* frame) {
  return static_cast<uint32_t>(frame->tpktLength() - FRAME_HEADER_SIZE);
}

// The memory an outgoing frame holds: its block, and its slice.
inline int64_t frameHeldBytes(const ZelPacket* frame) {
  return frame->blockSize + (frame->sliceSource != nullptr ? int64_t{framePayloadLength(frame)} : 0);
}

}  // namespace zelkit::detail
