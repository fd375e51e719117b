#include "core/wire/fragment_chains.h"

namespace zelkit::detail {

ChainKey ChainKey::of(const ZelPacket* frame) {
  return {static_cast<uint8_t>(frame->mode() & ~(ModeMoreFragments | ModeValueTable)), frame->headerWord(0),
          frame->transactionId()};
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
  place->opened = ++openings_;
  return place;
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
