/*
 * Generates and checks self-describing payloads: a 16-byte prefix, then a fixed 251-byte cycle
 * read from an offset that shifts with the id. The checker confirms the declared length and every
 * pattern byte.
 */
#include "support/stream_body.h"

#include <array>

namespace zeltest {

namespace {

constexpr size_t kCycle = 251;

const std::array<uint8_t, kCycle>& cycle() {
  static const std::array<uint8_t, kCycle> bytes = [] {
    std::array<uint8_t, kCycle> made{};
    // Because 7 is odd, i*7+3 gives 251 distinct byte values, so no two offsets within one cycle
    // expect the same byte.
    for (size_t i = 0; i < kCycle; ++i) made[i] = static_cast<uint8_t>(i * 7 + 3);
    return made;
  }();
  return bytes;
}

// For example, id 2 at offset 20 gives (20+26) mod 251 = 46, and cycle()[46] is 46*7+3 = 325,
// stored as 69.
uint8_t patternByte(uint32_t id, size_t offset) { return cycle()[(offset + 13 * static_cast<size_t>(id)) % kCycle]; }

}  // namespace

Bytes streamBody(uint32_t id, size_t size, uint32_t reply, uint32_t raw) {
  Bytes out;
  out.reserve(size);
  appendU32(out, id);
  appendU32(out, static_cast<uint32_t>(size));
  appendU32(out, reply);
  appendU32(out, raw);
  for (size_t offset = kStreamBodyPrefix; offset < size; ++offset) out.push_back(patternByte(id, offset));
  return out;
}

std::optional<StreamBodyFields> readStreamBody(const uint8_t* data, size_t size, std::string& problem) {
  if (size < kStreamBodyPrefix) {
    problem = std::to_string(size) + " bytes, shorter than the prefix";
    return std::nullopt;
  }
  // The declared length sits at offset 4, between id and reply, so it is read separately.
  StreamBodyFields fields{readU32(data), readU32(data + 8), readU32(data + 12)};
  const uint32_t declared = readU32(data + 4);
  if (declared != size) {
    problem = std::to_string(size) + " bytes where its prefix (id " + std::to_string(fields.id) + ") says " +
              std::to_string(declared);
    return std::nullopt;
  }
  for (size_t offset = kStreamBodyPrefix; offset < size; ++offset) {
    if (data[offset] != patternByte(fields.id, offset)) {
      problem = std::to_string(size) + " bytes of id " + std::to_string(fields.id) + ", differing from byte " +
                std::to_string(offset) + " on";
      return std::nullopt;
    }
  }
  return fields;
}

}  // namespace zeltest
