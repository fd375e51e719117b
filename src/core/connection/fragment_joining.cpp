// Fragmented messages are joined each on its own, by mode, command word and
// transaction id, so that a frame of another message between the fragments
// of one is dispatched on its own instead of being glued into it. A payload
// is delivered whole, or its requester is told that it failed. Which chain
// a frame joins is known from its header, so its body is received straight
// into its place in the chain's block.

#include <cstdio>
#include <cstring>

#include "core/connection/connection.h"
#include "zelkit/server.h"

namespace zelkit::detail {

int32_t Connection::joinedPayloadLimit() const {
  const bool loggedIn = session == nullptr || session->getPrivilegeLevel() != 0;
  return loggedIn ? MAX_JOINED_PAYLOAD : MAX_JOINED_PAYLOAD_BEFORE_LOGIN;
}

uint8_t* Connection::placeInChain(const uint8_t* head, int bodyLength) {
  const uint8_t mode = head[FRAME_MODE_OFFSET];
  const bool more = (mode & ModeMoreFragments) != 0;
  if (fragments.isEmpty() && !more) return nullptr;
  const ChainKey key = ChainKey::of(head);
  FragmentChains::Chain* chain = fragments.find(key);
  // A frame that joins no chain is taken whole, and settled once it is.
  if (chain == nullptr ? !more : chain->abandoned) return nullptr;
  int joined = bodyLength;
  if (mode & ModeValueTable) {
    // Only the header's length joins; the table behind it is overwritten.
    joined = readBE16(head + FRAME_PAYLOAD_LENGTH_OFFSET);
    if (joined > bodyLength) {
      closeOnBadFrame("Tpkt header mismatch", 0);
      return nullptr;
    }
  }
  const int32_t limit = joinedPayloadLimit();
  if (fragments.payloadBytes() + joined > limit) {
    closeOnBadFrame(limit == MAX_JOINED_PAYLOAD ? "Fragmented packet larger than %d bytes"
                                                : "Fragmented packet larger than %d bytes before login",
                    static_cast<uint32_t>(limit));
    return nullptr;
  }
  if (chain == nullptr) {
    chain = fragments.open(key);
    if (chain == nullptr) {
      closeOnBadFrame("More than %d fragmented packets at once", MAX_FRAGMENT_CHAINS);
      return nullptr;
    }
    chain->join.start(head, url, fragments.firstRoom(bodyLength, limit));
  }
  uint8_t* place = chain->join.placeFor(bodyLength, limit);
  receiveChain = chain;
  return place;
}

bool Connection::completeFragment() {
  FragmentChains::Chain* chain = receiveChain;
  receiveChain = nullptr;
  const int bodyLength = readBE16(frameHead + 2) - FRAME_HEADER_SIZE;
  if (hasLog()) logFragment(chain, bodyLength);
  const uint8_t mode = frameHead[FRAME_MODE_OFFSET];
  chain->join.append((mode & ModeValueTable) ? readBE16(frameHead + FRAME_PAYLOAD_LENGTH_OFFSET) : bodyLength);
  fragmentFollows = (mode & ModeMoreFragments) != 0;
  if (fragmentFollows) return true;
  dispatchWhole(fragments.finish(chain));
  return true;
}

void Connection::logFragment(const FragmentChains::Chain* chain, int bodyLength) {
  // The frame as it came, for the dump; logging costs far more than the copy.
  ZelPacket* frame = newReceivePacket(frameHead);
  std::memcpy(frame->wire, frameHead, FRAME_HEADER_SIZE);
  const ZelPacket* block = chain->join.first();
  std::memcpy(frame->payload(), block->payload() + block->payloadLength, static_cast<std::size_t>(bodyLength));
  logPacket("recv", frame);
  ZelPacket::free(frame);
}

ZelPacket* Connection::settleUnjoinedFrame(ZelPacket* frame) {
  if (fragments.isEmpty()) return frame;
  const ChainKey key = ChainKey::of(frame);
  FragmentChains::Chain* chain = fragments.find(key);
  if (chain == nullptr) return frameWithoutChain(frame, key);
  // Frames of a live chain join it in place: this one's chain was given up.
  return restOfAbandonedChain(chain, frame);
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
