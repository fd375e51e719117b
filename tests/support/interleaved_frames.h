#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <vector>

#include "support/wire_codec.h"

// Fragmented messages whose frames interleave on one connection, as a peer
// may write them.
namespace zeltest {

// A frame of one of the messages, named by a letter: its next `length`
// payload bytes, and whether it is the message's last.
struct FramePiece {
  char of;
  size_t length;
  bool last;
};

struct InterleavedFrames {
  Bytes frames;                    // the pieces' frames, in their order
  std::map<char, Bytes> payloads;  // what each message carries, its pieces joined
};

// headerOf gives a message's header without the more-fragments bit (set
// here on every piece that is not the last); patternOf(size, name) the
// first size bytes of its payload.
InterleavedFrames interleaveFrames(const std::vector<FramePiece>& pieces,
                                   const std::function<FrameHeader(char)>& headerOf,
                                   const std::function<Bytes(size_t, char)>& patternOf);

}  // namespace zeltest
