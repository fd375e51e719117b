/*
 * Covers building wire frames from an output stream and both ends of fragmentation. One end splits
 * a large request payload into frames of at most 65504 bytes; the other joins the frames of a
 * fragmented reply back into one packet. A frame is a four-byte TPKT word holding the total
 * length, a 16-byte header whose second word starts with the mode and its more-fragments bit, and
 * then the payload. FragmentJoin collects frames into one growing block, and FragmentChains keeps
 * joins per key and picks the room a new join starts with. ZelPacket::liveCount is compared
 * throughout to catch packets leaked or held too long.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/list.h"
#include "core/wire/fragment_chains.h"
#include "core/wire/fragment_join.h"
#include "core/wire/frame_payload.h"
#include "core/wire/packet.h"
#include "core/wire/received_frame.h"
#include "zelkit/exceptions.h"
#include "zelkit/streams.h"

namespace zelkit::detail {
namespace {

using test::Bytes;

// A piece's payload can live in another packet's block. The frame is therefore rebuilt from the
// header bytes and framePayload, not read as one run of wire bytes.
Bytes frameOf(const ZelPacket* packet) {
  Bytes frame(packet->wire, packet->wire + FRAME_HEADER_SIZE);
  frame.insert(frame.end(), framePayload(packet), framePayload(packet) + framePayloadLength(packet));
  return frame;
}

TEST(Frame, EmptyPayloadIsTwentyBytes) {
  ZelOutputStream stream;
  const uint8_t* frame = stream.getZelPacket(ZelHeader(0xFF050C30, 0, 0x2A, 0, 0x01020304, 0x0506));
  // 0x14 in the TPKT word is the frame length, 20. The header's second word starts with the second
  // and third arguments, 0x00 and 0x2A, and has zero in its low half. The header ends with the
  // payload length, 0.
  const Bytes expected = {0x03, 0x00, 0x00, 0x14, 0xFF, 0x05, 0x0C, 0x30, 0x00, 0x2A,
                          0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00, 0x00};
  EXPECT_EQ(Bytes(frame, frame + 20), expected);
}

TEST(Frame, HeaderAndPayloadInWireOrder) {
  ZelOutputStream stream;
  stream.writeULong(0xA1B2C3D4);
  stream.writeOctet(0x99);
  // The client id is filled in when sending; the header's never goes out here.
  const uint8_t* frame = stream.getZelPacket(ZelHeader(0x12345678, 2, 0xFF, 0x7777, 0xCAFEBABE, 0x0102));
  // 0x19 is 20 header bytes plus 5 payload bytes, and 0x0005 at the header's end is the payload
  // length. The ULong goes out big-endian.
  const Bytes expected = {0x03, 0x00, 0x00, 0x19, 0x12, 0x34, 0x56, 0x78, 0x02, 0xFF, 0x00, 0x00, 0xCA,
                          0xFE, 0xBA, 0xBE, 0x01, 0x02, 0x00, 0x05, 0xA1, 0xB2, 0xC3, 0xD4, 0x99};
  EXPECT_EQ(Bytes(frame, frame + expected.size()), expected);
}

TEST(Frame, PayloadTooLargeForOneFrameIsRefused) {
  // 0xFFFF - 20 = 65515 payload bytes bring the frame to 0xFFFF, the largest a 16-bit length
  // holds. One more byte makes getZelPacket throw.
  const std::vector<uint8_t> fits(0xFFFF - 20, 1);
  ZelOutputStream largest(fits.data(), static_cast<int>(fits.size()));
  const uint8_t* frame = largest.getZelPacket(ZelHeader(1, 0));
  EXPECT_EQ(frame[2], 0xFF);
  EXPECT_EQ(frame[3], 0xFF);

  ZelOutputStream tooLarge(fits.data(), static_cast<int>(fits.size()));
  tooLarge.writeOctet(1);
  EXPECT_THROW(tooLarge.getZelPacket(ZelHeader(1, 0)), BadParameterException*);
}

// A request packet as submission leaves it before splitting.
ZelPacket* requestPacket(int payloadLength) {
  ZelPacket* packet = ZelPacket::alloc(payloadLength);
  packet->setTpktWord(0x03000000);
  packet->setHeaderWord(0, 0xFF050C30);
  packet->setHeaderWord(1, 0x00170000);  // request, transaction 0x17
  packet->setHeaderWord(2, 0x11223344);
  packet->setHeaderWord(3, 0x00090000);  // num 9
  packet->remainingMs = 5000;
  packet->payloadLength = payloadLength;
  // i * 7 alone repeats every 256 bytes. The i / 251 term makes bytes 256 apart differ by 1 or 2,
  // so a piece landing at a wrong offset shows in the comparison.
  for (int i = 0; i < payloadLength; ++i) packet->payload()[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return packet;
}

TEST(Fragments, LargePayloadsSplitIntoFramesOf65504Bytes) {
  struct Case {
    int payloadLength;
    std::vector<int> pieces;
  } cases[] = {
      {100, {100}},
      {65504, {65504}},
      {65505, {65504, 1}},
      {2 * 65504, {65504, 65504}},
      {3 * 65504 + 7, {65504, 65504, 65504, 7}},
  };
  for (const Case& c : cases) {
    ZelPacket* packet = requestPacket(c.payloadLength);
    const Bytes original(packet->payload(), packet->payload() + c.payloadLength);
    PacketChain chain = splitIntoFragments(packet, c.payloadLength);
    ASSERT_EQ(chain.count(), static_cast<int>(c.pieces.size())) << c.payloadLength;
    const bool sliced = c.pieces.size() > 1;
    if (!sliced) {
      EXPECT_EQ(chain.first(), packet) << "a payload of one frame stays in its packet";
    }
    // live is counted after the split, so it includes the source packet and every piece.
    const int live = ZelPacket::liveCount();

    Bytes joined;
    std::vector<ZelPacket*> pieces;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      ZelPacket* piece = chain.popFront();
      pieces.push_back(piece);
      const int length = c.pieces[i];
      const bool last = i + 1 == c.pieces.size();
      // Pieces of a split payload keep sliceSource pointing at the original packet, whose block
      // holds the bytes they send.
      if (sliced) {
        EXPECT_EQ(piece->sliceSource, packet) << c.payloadLength << " piece " << i << ": a copy";
      }
      const Bytes frame = frameOf(piece);
      ASSERT_EQ(frame.size(), static_cast<size_t>(length + 20));
      // Each piece repeats the request's header with its own lengths. All but the last set 0x80 in
      // the mode byte.
      const Bytes header = {0x03, 0x00, static_cast<uint8_t>((length + 20) >> 8), static_cast<uint8_t>(length + 20),
                            0xFF, 0x05, 0x0C, 0x30, static_cast<uint8_t>(last ? 0x00 : 0x80), 0x17, 0x00, 0x00,
                            0x11, 0x22, 0x33, 0x44, 0x00, 0x09, static_cast<uint8_t>(length >> 8),
                            static_cast<uint8_t>(length)};
      EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 20), header) << c.payloadLength << " piece " << i;
      // Only the first piece keeps the request's 5000 ms; the rest carry 0x7FFFFFFF.
      EXPECT_EQ(piece->remainingMs, i == 0 ? 5000 : 0x7FFFFFFF);
      joined.insert(joined.end(), frame.begin() + 20, frame.end());
    }
    EXPECT_TRUE(joined == original) << c.payloadLength << ": pieces are in ascending payload order";

    // The first piece (a request waiting for its reply) may outlive the
    // rest: the payload stays until the last piece that sends from it goes.
    for (size_t i = pieces.size(); i-- > 1;) ZelPacket::free(pieces[i]);
    // Freeing pieces from the last down to index 1 keeps the source alive while piece 0 still
    // sends from it. With two pieces, live drops by 1 here, then by 2 more, piece 0 and the
    // source, when piece 0 is freed.
    if (sliced) {
      EXPECT_EQ(ZelPacket::liveCount(), live - static_cast<int>(pieces.size()) + 1);
      const Bytes first = frameOf(pieces[0]);
      EXPECT_TRUE(Bytes(first.begin() + 20, first.end()) == Bytes(original.begin(), original.begin() + 65504));
    }
    ZelPacket::free(pieces[0]);
    EXPECT_EQ(ZelPacket::liveCount(), live - static_cast<int>(pieces.size()) - (sliced ? 1 : 0)) << c.payloadLength;
  }
}

// The TPKT word and header of a frame of a fragmented reply.
Bytes fragmentHead(int payloadLength, bool more) {
  // Mode 0x01, with 0x80 added while more frames follow. Transaction 0x17 and num 9 match
  // requestPacket.
  return {0x03, 0x00, static_cast<uint8_t>((payloadLength + 20) >> 8), static_cast<uint8_t>(payloadLength + 20),
          0xFF, 0x05, 0x0C, 0x30, static_cast<uint8_t>(more ? 0x81 : 0x01), 0x17, 0x00, 0x00,
          0x11, 0x22, 0x33, 0x44, 0x00, 0x09, static_cast<uint8_t>(payloadLength >> 8),
          static_cast<uint8_t>(payloadLength)};
}

// Receives the frames' payloads into their places as the receive path
// does; the payload joined so far goes to expected.
void receiveInPlace(FragmentJoin& join, const std::vector<int>& frames, int32_t limit, Bytes& expected) {
  // seed continues from the bytes already expected, so repeated calls on one join produce a
  // sequence that does not restart.
  int seed = static_cast<int>(expected.size());
  for (const int length : frames) {
    Bytes payload(static_cast<size_t>(length));
    for (uint8_t& byte : payload) {
      ++seed;
      byte = static_cast<uint8_t>(seed * 13 + seed / 253);
    }
    // placeFor gives the place for the next length bytes, within limit. Only after the copy does
    // append count them as received.
    uint8_t* place = join.placeFor(length, limit);
    // An empty frame still gets a place and an append, but nothing is copied.
    if (length > 0) std::memcpy(place, payload.data(), payload.size());
    join.append(length);
    expected.insert(expected.end(), payload.begin(), payload.end());
  }
}

TEST(FragmentJoin, JoinsEveryShapeInPlace) {
  constexpr int32_t kLimit = 64 << 20;
  struct Case {
    const char* name;
    std::vector<int> frames;
    // room is the capacity the join's block starts with; limit caps how far the block may grow.
    int32_t room;  // what the block starts with
    int32_t limit = kLimit;
  } cases[] = {
      {"two full frames and a byte in a block of their size", {65504, 65504, 1}, 131009},
      {"a megabyte as the library sends it, grown from two frames",
       {65504, 65504, 65504, 65504, 65504, 65504, 65504, 65504, 65504, 65504, 65504, 65504, 65504, 65504, 65504,
        65504, 16 * 32 + 512},
       131008},
      {"largest frames", {65515, 65515}, 4096},
      {"empty frames between", {100, 0, 0, 7}, 4096},
      {"empty first and last frames", {0, 10, 0}, 4096},
      {"small frames around the smallest room", {5000, 4095, 4096, 1, 65515, 3, 4095, 4095, 2048, 2049}, 4096},
      {"a small first frame, then large ones", {3, 65504, 65504}, 4096},
      {"nothing at all", {0, 0}, 4096},
      {"growth held to the limit", {65504, 65504, 65504}, 131008, 200000},
      {"a small message in the room of a large one before it", {3000, 2000}, 8 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int live = ZelPacket::liveCount();
    FragmentJoin join;
    // The join takes its header from the first frame's bytes, with the more-fragments bit still
    // set.
    join.start(fragmentHead(c.frames[0], true).data(), "zelp://device", c.room);
    Bytes expected;
    receiveInPlace(join, c.frames, c.limit, expected);
    EXPECT_EQ(join.payloadBytes(), static_cast<int64_t>(expected.size()));
    const int32_t capacity = join.capacity();
    ZelPacket* whole = join.finish();
    EXPECT_TRUE(join.isEmpty());
    EXPECT_EQ(ZelPacket::liveCount(), live + 1) << "one block, whatever it grew through";
    // None far larger than the message is handed on with it.
    const int32_t spare = whole->capacity() - whole->payloadLength;
    // In the last case, 5000 bytes arrive in an 8 MiB block. For this bound to hold, finish must
    // hand them on in a block far smaller than the one they were joined in.
    EXPECT_TRUE(spare <= MAX_FRAGMENT_PAYLOAD || spare <= whole->payloadLength) << whole->capacity();
    EXPECT_EQ(whole->payloadLength, static_cast<int32_t>(expected.size()));
    EXPECT_TRUE(Bytes(whole->payload(), whole->payload() + whole->payloadLength) == expected);
    // It grew only when the payload did not fit, by doubling, within the limit.
    const auto total = static_cast<int32_t>(expected.size());
    // "Two full frames and a byte" total 131009, equal to their room, so the capacity stays
    // 131009. "Growth held to the limit" totals 196512 against a room of 131008, and its bound is
    // min(393024, 200000) = 200000.
    if (total <= c.room)
      EXPECT_EQ(capacity, std::max(c.room, PACKET_MIN_CAPACITY));
    else
      EXPECT_LE(capacity, std::min(2 * total, c.limit));
    // The first frame's header, its more-fragments bit cleared.
    EXPECT_EQ(whole->headerWord(0), 0xFF050C30u);
    EXPECT_EQ(whole->mode(), 0x01);
    EXPECT_EQ(whole->transactionId(), 0x17);
    EXPECT_EQ(whole->headerWord(2), 0x11223344u);
    EXPECT_EQ(whole->headerWord(3) >> 16, 9u);
    // The URL given to start stays with the packet, which is handed on unlinked from any list.
    EXPECT_STREQ(whole->sourceUrl, "zelp://device");
    EXPECT_EQ(whole->pNext, nullptr);
    ZelPacket::free(whole);
  }
}

// A peer decides how its payload is cut: frames of a few bytes, or none,
// must not make a join hold far more memory than the bytes it holds.
TEST(FragmentJoin, SmallAndEmptyFramesHoldLittleMemory) {
  struct Case {
    int frameLength;
    int frames;
  } cases[] = {{0, 100000}, {1, 20000}, {100, 2000}, {4095, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frameLength);
    const int live = ZelPacket::liveCount();
    FragmentJoin join;
    join.start(fragmentHead(c.frameLength, true).data(), "zelp://device", 4096);
    Bytes expected;
    receiveInPlace(join, std::vector<int>(static_cast<size_t>(c.frames), c.frameLength), 64 << 20, expected);
    const int64_t bytes = join.payloadBytes();
    EXPECT_EQ(bytes, int64_t{c.frameLength} * c.frames);
    EXPECT_LE(join.capacity(), std::max<int64_t>(4096, 2 * bytes));
    EXPECT_EQ(ZelPacket::liveCount(), live + 1);
    // clear releases the block and all it joined, returning liveCount to where it started.
    join.clear();
    EXPECT_TRUE(join.isEmpty());
    EXPECT_EQ(join.payloadBytes(), 0);
    EXPECT_EQ(ZelPacket::liveCount(), live);
  }
}

// A chain's block starts with the room of the message joined last when it
// is the only chain, so that messages of one size land without growing;
// never beyond the limit.
TEST(FragmentChains, NewChainsStartWithTheRoomOfTheLastMessage) {
  // The two keys differ only in transaction id, 0x17 and 0x18, so they open separate chains.
  const ChainKey first{1, 0xFF050C30, 0x17};
  const ChainKey second{1, 0xFF050C30, 0x18};
  FragmentChains chains;
  FragmentChains::Chain* chain = chains.open(first);
  // With nothing joined yet, the room is two frames, 2 * 65504 = 131008. A 3-byte frame gets 4096,
  // and a limit of 65536 caps the 131008.
  EXPECT_EQ(chains.firstRoom(65504, 64 << 20), 131008) << "two frames with nothing joined before";
  EXPECT_EQ(chains.firstRoom(3, 64 << 20), 4096);
  EXPECT_EQ(chains.firstRoom(65504, 65536), 65536) << "held to the limit";
  chain->join.start(fragmentHead(65504, true).data(), "zelp://device", 4096);
  Bytes joined;
  // Sixteen frames of 65536 bytes join into 16 * 65536 = 1048576 bytes. The next firstRoom call
  // shows that finish kept this as the last message's size.
  receiveInPlace(chain->join, std::vector<int>(16, 65536), 64 << 20, joined);
  ZelPacket::free(chains.finish(chain));
  chain = chains.open(first);
  // The reopened chain is the only one, so it starts with that 1 MiB, still held to a smaller
  // limit when one is given.
  EXPECT_EQ(chains.firstRoom(65504, 64 << 20), 1 << 20) << "the last message's size";
  EXPECT_EQ(chains.firstRoom(65504, 65536), 65536);
  chains.open(second);
  // With a second chain open at the same time, the room falls back to two frames.
  EXPECT_EQ(chains.firstRoom(65504, 64 << 20), 131008) << "another chain joining at once";
  // clear drops every open chain along with its join.
  chains.clear();
  EXPECT_TRUE(chains.isEmpty());
}

}  // namespace
}  // namespace zelkit::detail
