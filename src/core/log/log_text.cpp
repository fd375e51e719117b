/*
 * Copies text to a file, writing printable bytes in unbroken runs and putting an escape sequence
 * in place of each other byte.
 */
#include "core/log/log_text.h"

namespace zelkit::detail {

namespace {

// Bytes from 0x80 up pass unchanged, so UTF-8 text keeps its characters.
bool writtenAsIs(unsigned char byte) { return byte >= 0x20 && byte != 0x7F && byte != '\\'; }

void writeEscape(std::FILE* file, unsigned char byte) {
  switch (byte) {
    case '\r':
      std::fputs("\\r", file);
      break;
    case '\n':
      std::fputs("\\n", file);
      break;
    case '\t':
      std::fputs("\\t", file);
      break;
    case '\\':
      std::fputs("\\\\", file);
      break;
    default:
      std::fprintf(file, "\\x%02x", byte);
  }
}

}  // namespace

void writeEscapedText(std::FILE* file, const char* text, std::size_t length) {
  const char* run = text;  // bytes written as they are, not yet written
  const char* const end = text + length;
  for (const char* at = text; at != end; ++at) {
    const auto byte = static_cast<unsigned char>(*at);
    if (writtenAsIs(byte)) continue;
    std::fwrite(run, 1, static_cast<std::size_t>(at - run), file);
    writeEscape(file, byte);
    run = at + 1;
  }
  // Writes the run after the last escape, or the whole text when no byte needed escaping; an empty
  // text writes zero bytes.
  std::fwrite(run, 1, static_cast<std::size_t>(end - run), file);
}

}  // namespace zelkit::detail
