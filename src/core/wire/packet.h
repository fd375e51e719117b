#pragma once

#include <cstddef>
#include <cstdint>

#include "core/wire/byte_io.h"
#include "zelkit/exceptions.h"
#include "zelkit/streams.h"

namespace zelkit::detail {

class PacketChain;

enum PacketMode : uint8_t {
  Request = 0,
  Reply = 1,
  Message = 2,
  ErrorReply = 3,
  LocalError = 0xFF,
};

// Mode-byte bits on the wire.
constexpr uint8_t ModeValueTable = 0x40;
constexpr uint8_t ModeMoreFragments = 0x80;

constexpr int MAX_FRAGMENT_PAYLOAD = 65504;  // 0xFFE0
constexpr int PACKET_MIN_CAPACITY = 128;
constexpr int PACKET_CACHE_MAX = 100;
// Bytes of larger freed blocks kept for reuse, process-wide.
constexpr int64_t PACKET_LARGE_CACHE_BYTES = 64 << 20;
constexpr int TPKT_HEADER_SIZE = 4;
constexpr int ZEL_HEADER_SIZE = 16;
constexpr int FRAME_HEADER_SIZE = TPKT_HEADER_SIZE + ZEL_HEADER_SIZE;  // 20

// One Zel packet in memory: bookkeeping for the engine, then the exact wire
// image (TPKT word, 16-byte header, payload capacity), contiguous, so a
// frame is sent from and received into one buffer. Also carries timers
// (period in the TPKT word) and local notifications.
struct ZelPacket {
  ZelCallback callback;
  void* context;
  int32_t remainingMs;
  bool beingSent;  // a connection's outstanding send still reads the wire image
  void* waiterEvent;
  const char* sourceUrl;
  int32_t blockSize;
  // Payload bytes in use (an outgoing packet built by a stream includes an
  // appended value table; a received packet counts the payload alone).
  int32_t payloadLength;
  ZelOutputStream* valueTable;
  ZelPacket* pNext;
  // The link that points here while the packet is in a connection's
  // pending list (null elsewhere).
  ZelPacket** pPrevLink;
  // A frame of a large payload sends its bytes from the packet that holds
  // the whole payload (sliceSource, from sliceOffset on) instead of a copy
  // of its own; that packet lives until the last of its frames is freed
  // (sliceHolders counts them). Null for a packet with its own payload.
  ZelPacket* sliceSource;
  int32_t sliceOffset;
  int32_t sliceHolders;
  // The wire image, in network byte order.
  uint8_t wire[FRAME_HEADER_SIZE];
  // payload capacity follows

  static ZelPacket* alloc(int capacity);
  static void free(ZelPacket* packet);
  static ZelPacket* grow(ZelPacket* packet, int capacity);
  static ZelPacket* clone(const ZelPacket* packet);
  static void setError(ZelPacket* packet, ErrorCodes code);
  // Packets allocated and not yet freed.
  static int liveCount();
  // Blocks held in the cache of freed minimum-size packets.
  static int cachedCount();
  // Bytes of the larger freed blocks held for reuse.
  static int64_t cachedLargeBytes();
  // Hands the larger blocks that stood unused since the call before the
  // previous one back to the heap, and the heap's free pages to the system
  // once no block of a frame or more was taken since the previous call
  // (housekeeping calls it).
  static void releaseIdleBlocks();
  // Larger freed blocks are kept for reuse only while housekeeping runs:
  // the worker turns it on when it starts, and off when it ends, which
  // hands back every block kept.
  static void keepLargerBlocks(bool keep);

  uint8_t* payload();
  const uint8_t* payload() const;
  int capacity() const;

  // The TPKT word (version, reserved, frame length) and the four header
  // words (tag; mode, transaction id, client id; session id; num, payload
  // length), as 32-bit host values.
  uint32_t tpktWord() const;
  void setTpktWord(uint32_t value);
  uint32_t headerWord(int index) const;  // 0 tag .. 3 num/length
  void setHeaderWord(int index, uint32_t value);

  int tpktLength() const;
  int payloadEndOffset() const;
  uint8_t mode() const;
  void setMode(uint8_t mode);
  uint8_t transactionId() const;
  void* getContext() const;

  ZelOutputStream* getValueTable();
  void addValueTableEntry(int entryLength);
  bool hasValueTable() const;
  uint8_t* valueTablePointer();
  int valueTableLength() const;
  // An entry of a received table, or null when it does not lie within it.
  const uint8_t* getValueTableEntry(uint32_t offset) const;
};

// A block: bookkeeping, TPKT word and header in front of the payload
// capacity, a few spare bytes behind it.
constexpr std::size_t PACKET_FIXED_SIZE = offsetof(ZelPacket, wire) + FRAME_HEADER_SIZE;
constexpr std::size_t PACKET_SPARE_BYTES = 4;

// The accessors of the wire image, read on every packet, inline.
inline uint8_t* ZelPacket::payload() { return reinterpret_cast<uint8_t*>(this) + PACKET_FIXED_SIZE; }
inline const uint8_t* ZelPacket::payload() const { return reinterpret_cast<const uint8_t*>(this) + PACKET_FIXED_SIZE; }
inline int ZelPacket::capacity() const { return blockSize - static_cast<int>(PACKET_FIXED_SIZE + PACKET_SPARE_BYTES); }

inline uint32_t ZelPacket::tpktWord() const { return readBE32(wire); }
inline void ZelPacket::setTpktWord(uint32_t value) { writeBE32(wire, value); }
inline uint32_t ZelPacket::headerWord(int index) const { return readBE32(wire + TPKT_HEADER_SIZE + 4 * index); }
inline void ZelPacket::setHeaderWord(int index, uint32_t value) {
  writeBE32(wire + TPKT_HEADER_SIZE + 4 * index, value);
}

inline int ZelPacket::tpktLength() const { return readBE16(wire + 2); }
inline int ZelPacket::payloadEndOffset() const { return (headerWord(3) & 0xFFFF) + FRAME_HEADER_SIZE; }
inline uint8_t ZelPacket::mode() const { return wire[8]; }
inline void ZelPacket::setMode(uint8_t mode) { wire[8] = mode; }
inline uint8_t ZelPacket::transactionId() const { return wire[9]; }
inline void* ZelPacket::getContext() const { return context; }
inline bool ZelPacket::hasValueTable() const { return valueTable != nullptr; }
inline uint8_t* ZelPacket::valueTablePointer() { return payload() + payloadLength; }

// Splits a packet whose payload is MAX_FRAGMENT_PAYLOAD bytes or more into
// frames of 65504 payload bytes (bit 0x80 on all but the last), in
// ascending payload order. A payload of one frame stays in the packet;
// a larger one stays where it is, and each frame is a packet of its own
// header that sends a slice of it (sliceSource). When memory runs out the
// pieces made are freed, and the packet stays the caller's.
PacketChain splitIntoFragments(ZelPacket* packet, int payloadLength);
// Lets go of the slice source of a frame being freed.
void releaseSliceSource(ZelPacket* frame);

}  // namespace zelkit::detail
