#pragma once

#include <cstddef>
#include <cstdio>

namespace zelkit::detail {

// Writes text into a log line so that it stays on that line, whoever wrote
// it (a peer's request head, a device's name): line breaks, the other
// control bytes, DEL and the backslash come out as escapes ("\r", "\n",
// "\t", "\\", "\x1b"), so every line of a log is one the library began.
void writeEscapedText(std::FILE* file, const char* text, std::size_t length);

}  // namespace zelkit::detail
