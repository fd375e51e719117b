/*
 * Tracks the fragmented messages of one connection in a fixed array of places, each keyed by
 * ChainKey and joined by its own FragmentJoin. inUse_ counts the occupied places, so lookups and
 * byte counts return at once when nothing is joining. open takes a free place or the oldest
 * abandoned one, finish and close free a place, and abandon keeps it occupied so the message's
 * later frames still find it.
 */
#include "core/wire/fragment_chains.h"

#include <algorithm>

#include "core/wire/byte_io.h"

namespace zelkit::detail {

ChainKey ChainKey::of(const uint8_t* frameHead) {
  // Masking the more-fragments and value-table bits gives every frame of one message the same key,
  // whatever its position.
  return {static_cast<uint8_t>(frameHead[FRAME_MODE_OFFSET] & ~(ModeMoreFragments | ModeValueTable)),
          readBE32(frameHead + FRAME_TAG_OFFSET), frameHead[FRAME_TRANSACTION_ID_OFFSET]};
}

FragmentChains::Chain* FragmentChains::find(const ChainKey& key) {
  if (inUse_ == 0) return nullptr;
  for (Chain& chain : chains_)
    if (chain.inUse && chain.key == key) return &chain;
  return nullptr;
}

FragmentChains::Chain* FragmentChains::findUnderOtherTag(const ChainKey& key) {
  if (inUse_ == 0) return nullptr;
  for (Chain& chain : chains_)
    if (chain.inUse && !chain.abandoned && chain.key.mode == key.mode && chain.key.transactionId == key.transactionId &&
        chain.key.tag != key.tag)
      return &chain;
  return nullptr;
}

FragmentChains::Chain* FragmentChains::open(const ChainKey& key) {
  Chain* place = nullptr;
  for (Chain& chain : chains_) {
    if (!chain.inUse) {
      place = &chain;
      break;
    }
    // The rest of a chain given up follows it closely; one given up long
    // ago most likely ended with the frame that gave it up.
    if (chain.abandoned && (place == nullptr || chain.opened < place->opened)) place = &chain;
  }
  if (place == nullptr) return nullptr;
  if (!place->inUse) ++inUse_;
  place->key = key;
  place->inUse = true;
  place->abandoned = false;
  // openings_ only grows, so a smaller opened value marks an earlier opening; open relies on this
  // to reuse the abandoned place opened first.
  place->opened = ++openings_;
  return place;
}

int32_t FragmentChains::firstRoom(int32_t firstLength, int32_t limit) const {
  // The smallest room keeps a chain of tiny frames from growing many times.
  constexpr int32_t kSmallestRoom = 4096;
  // Example: with exactly one place in use and 20000 bytes joined last, a 1000-byte first frame
  // gets 20000; otherwise it gets max(2000, 4096) = 4096. The limit then caps the room, but it
  // never falls below firstLength.
  const int32_t room = inUse_ == 1 && lastJoinedBytes_ > firstLength ? lastJoinedBytes_
                                                                     : std::max(2 * firstLength, kSmallestRoom);
  return std::max(std::min(room, limit), firstLength);
}

ZelPacket* FragmentChains::finish(Chain* chain) {
  ZelPacket* whole = chain->join.finish();
  lastJoinedBytes_ = whole->payloadLength;
  close(chain);
  return whole;
}

void FragmentChains::close(Chain* chain) {
  chain->join.clear();
  chain->inUse = false;
  chain->abandoned = false;
  --inUse_;
}

ZelPacket* FragmentChains::abandon(Chain* chain) {
  chain->abandoned = true;
  return chain->join.giveUp();
}

int64_t FragmentChains::payloadBytes() const {
  int64_t bytes = 0;
  if (inUse_ == 0) return bytes;
  for (const Chain& chain : chains_) bytes += chain.join.payloadBytes();
  return bytes;
}

void FragmentChains::clear() {
  for (Chain& chain : chains_)
    if (chain.inUse) close(&chain);
}

}  // namespace zelkit::detail
