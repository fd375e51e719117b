#pragma once

#include <cstdint>

#include "core/wire/fragment_join.h"
#include "core/wire/packet.h"

namespace zelkit::detail {

// Fragmented messages a connection may receive at once: a device pushes a
// message while a large reply is on its way, a client interleaves two
// requests. Past this the peer is taken for a broken one.
constexpr int MAX_FRAGMENT_CHAINS = 8;

// Offsets in a frame's TPKT word and header, read before its packet exists.
constexpr int FRAME_TAG_OFFSET = 4;
constexpr int FRAME_MODE_OFFSET = 8;
constexpr int FRAME_TRANSACTION_ID_OFFSET = 9;
constexpr int FRAME_PAYLOAD_LENGTH_OFFSET = 18;

// What the frames of one fragmented message share, and those of another
// message do not: its mode, command word and transaction id (in a message
// its sequence number).
struct ChainKey {
  uint8_t mode = 0;  // without the more-fragments and value-table bits
  uint32_t tag = 0;
  uint8_t transactionId = 0;

  static ChainKey of(const ZelPacket* frame) { return of(frame->wire); }
  // Of a frame's TPKT word and header (FRAME_HEADER_SIZE bytes).
  static ChainKey of(const uint8_t* frameHead);
  bool operator==(const ChainKey&) const = default;
};

// The fragmented messages being received on one connection, each joined on
// its own, in its place (see FragmentJoin). A chain that was given up keeps
// its key and swallows the rest of its frames, up to its last one, so that
// they cannot start a message of their own.
class FragmentChains {
 public:
  struct Chain {
    ChainKey key;
    FragmentJoin join;
    bool inUse = false;
    bool abandoned = false;
    uint64_t opened = 0;  // order of opening
  };

  bool isEmpty() const { return inUse_ == 0; }
  Chain* find(const ChainKey& key);
  // A chain still joining whose mode and id are the key's, under another
  // command word.
  Chain* findUnderOtherTag(const ChainKey& key);
  // A new chain for the key, in a free place or in that of the chain given
  // up longest ago; null when every place holds a chain still joining.
  Chain* open(const ChainKey& key);
  // The room a new chain's block starts with, for a first frame of
  // `firstLength` payload bytes: as much as the message joined last on this
  // connection (a peer tends to send messages of one size, which then land
  // in a block of their size) when no other chain is joining, else two
  // frames' worth; never more than `limit`.
  int32_t firstRoom(int32_t firstLength, int32_t limit) const;
  // The chain's whole payload; frees its place.
  ZelPacket* finish(Chain* chain);
  // Frees the chain's block and its place.
  void close(Chain* chain);
  // Gives up the chain's block, which it returns with the first frame's
  // header; the chain keeps its place and swallows the rest of its frames.
  ZelPacket* abandon(Chain* chain);
  // Payload bytes held by all chains.
  int64_t payloadBytes() const;
  void clear();

 private:
  Chain chains_[MAX_FRAGMENT_CHAINS];
  int inUse_ = 0;
  uint64_t openings_ = 0;
  int32_t lastJoinedBytes_ = 0;
};

}  // namespace zelkit::detail
