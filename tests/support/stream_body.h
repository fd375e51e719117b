#pragma once

// Payloads that describe themselves, as the stream harness's outside peer
// writes them (stream_body.py): a 16-byte prefix (id, length, the size of
// the reply asked for, the size of a raw frame asked for) and then bytes
// that depend on the id and their offset. A payload spliced from two
// messages, cut short, shifted or glued to another never passes for one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "support/wire_codec.h"

namespace zeltest {

inline constexpr size_t kStreamBodyPrefix = 16;

struct StreamBodyFields {
  uint32_t id = 0;
  uint32_t reply = 0;  // the size of the reply asked for
  uint32_t raw = 0;    // the size of the raw frame asked for, 0 for none
};

// The payload of message id, size bytes (at least the prefix).
Bytes streamBody(uint32_t id, size_t size, uint32_t reply = 0, uint32_t raw = 0);

// The fields of a payload that is exactly one body; otherwise nothing, and
// problem says what is wrong with it.
std::optional<StreamBodyFields> readStreamBody(const uint8_t* data, size_t size, std::string& problem);

}  // namespace zeltest
