/*
 * Builds one stream of interleaved fragment frames and records, beside it, each letter-named
 * message's joined payload.
 */
#include "support/interleaved_frames.h"

namespace zeltest {

InterleavedFrames interleaveFrames(const std::vector<FramePiece>& pieces,
                                   const std::function<FrameHeader(char)>& headerOf,
                                   const std::function<Bytes(size_t, char)>& patternOf) {
  InterleavedFrames written;
  for (const FramePiece& piece : pieces) {
    FrameHeader header = headerOf(piece.of);
    if (!piece.last) header.modeByte |= kMoreFragments;
    Bytes& payload = written.payloads[piece.of];
    // Taking the tail of the pattern at the message's new total length continues the message:
    // after 10 bytes, a 5-byte piece is bytes 10 to 14.
    const Bytes bytes = patternOf(payload.size() + piece.length, piece.of);
    const Bytes part(bytes.end() - static_cast<std::ptrdiff_t>(piece.length), bytes.end());
    payload.insert(payload.end(), part.begin(), part.end());
    const Bytes frame = encodeFrame(header, part);
    written.frames.insert(written.frames.end(), frame.begin(), frame.end());
  }
  return written;
}

}  // namespace zeltest
