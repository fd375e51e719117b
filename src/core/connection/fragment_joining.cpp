// Fragmented messages are joined each on its own, by mode, command word and
// transaction id, so that a frame of another message between the fragments
// of one is dispatched on its own instead of being glued into it. A payload
// is delivered whole, or its requester is told that it failed.

#include <cstdio>

#include "core/connection/connection.h"
#include "zelkit/server.h"

namespace zelkit::detail {

int32_t Connection::joinedPayloadLimit() const {
  const bool loggedIn = session == nullptr || session->getPrivilegeLevel() != 0;
  return loggedIn ? MAX_JOINED_PAYLOAD : MAX_JOINED_PAYLOAD_BEFORE_LOGIN;
}

ZelPacket* Connection::joinFragments(ZelPacket* frame) {
  const bool more = (frame->mode() & ModeMoreFragments) != 0;
  if (fragments.isEmpty() && !more) return frame;
  const ChainKey key = ChainKey::of(frame);
  FragmentChains::Chain* chain = fragments.find(key);
  if (chain == nullptr && !more) return frameWithoutChain(frame, key);
  if (chain != nullptr && chain->abandoned) return restOfAbandonedChain(chain, frame);
  const int32_t limit = joinedPayloadLimit();
  if (fragments.payloadBytes() + frame->payloadLength > limit) {
    ZelPacket::free(frame);
    closeOnBadFrame(limit == MAX_JOINED_PAYLOAD ? "Fragmented packet larger than %d bytes"
                                                : "Fragmented packet larger than %d bytes before login",
                    static_cast<uint32_t>(limit));
    return nullptr;
  }
  if (chain == nullptr) chain = fragments.open(key);
  if (chain == nullptr) {
    ZelPacket::free(frame);
    closeOnBadFrame("More than %d fragmented packets at once", MAX_FRAGMENT_CHAINS);
    return nullptr;
  }
  if (more) {
    chain->join.add(frame);
    return nullptr;
  }
  ZelPacket* whole = chain->join.join(frame);
  fragments.close(chain);
  return whole;
}

ZelPacket* Connection::frameWithoutChain(ZelPacket* frame, const ChainKey& key) {
  FragmentChains::Chain* chain = fragments.findUnderOtherTag(key);
  if (chain == nullptr) return frame;
  // Replies of two requests whose ids are the same under their own tags.
  const bool frameAwaited = awaitsReply(frame);
  const bool chainAwaited = awaitsReply(chain->join.first());
  if (frameAwaited && chainAwaited) return frame;
  // Else the frame ends the chain under the wrong tag: the chain's requester
  // learns of it (on a server, its peer, from an error reply), or the one
  // that waits under the frame's tag.
  std::printf("extensions-mismatch\n");
  ZelPacket* first = fragments.abandon(chain);
  ZelPacket* failed = nullptr;
  if (chainAwaited || session != nullptr) {
    failed = first;
    ZelPacket::free(frame);
  } else if (frameAwaited) {
    failed = frame;
    ZelPacket::free(first);
  } else {
    ZelPacket::free(first);
    ZelPacket::free(frame);
    return nullptr;
  }
  ZelPacket::setError(failed, ExtensionMismatch);
  return failed;
}

ZelPacket* Connection::restOfAbandonedChain(FragmentChains::Chain* chain, ZelPacket* frame) {
  if (frame->mode() & ModeMoreFragments) {
    ZelPacket::free(frame);
    return nullptr;
  }
  fragments.close(chain);
  // Normally no one waits for it any more. A request that has taken the
  // chain's id since would have its reply swallowed: it fails at once.
  if (!awaitsReply(frame)) {
    ZelPacket::free(frame);
    return nullptr;
  }
  ZelPacket::setError(frame, ExtensionMismatch);
  return frame;
}

bool Connection::awaitsReply(const ZelPacket* frame) {
  if (session != nullptr || (frame->mode() & 0x0F) == Message) return false;
  const ZelPacket* request = transactionIdHolder(frame);
  return request != nullptr && PendingList::contains(request);
}

}  // namespace zelkit::detail
