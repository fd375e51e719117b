/*
 * Checks the request-head parser against raw byte strings, along with the end-of-head search and
 * the text ranges that fields are split with. Each table row feeds parseHttpHead one buffer and
 * compares every field it fills: the head's length up to and including the blank line, the listed
 * lines, and the keep-alive, expectation and content-length findings. A head that has not ended
 * keeps a length of zero, but its complete lines are already counted; a line still arriving is
 * not.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/http/http_head.h"
#include "core/http/text_range.h"

namespace zelkit::detail {
namespace {

TEST(HttpHead, Table) {
  // One row's expected parse. In "complete", headerLength is 18 bytes of request line, 20 of the
  // Content-Length line and 2 of the blank line, giving 40 and leaving the body out. Rows with no
  // CRLF CRLF expect 0 there, and a bare line feed does not end the head.
  struct Case {
    const char* name;
    std::string text;
    int headerLength;
    int lineCount;
    bool keepAlive;
    bool expectation;
    bool hasContentLength;
    int64_t contentLength;
    // Only the row with two differing numbers sets this. The later number, 100, is kept there. An
    // equal repeat, or a repeat without digits, leaves the flag false and keeps 5.
    bool conflictingContentLengths = false;
  };
  const std::string post = "POST /x HTTP/1.1\r\n";
  const Case cases[] = {
      {"complete", post + "Content-Length: 12\r\n\r\nbody", 40, 2, false, false, true, 12},
      {"not ended yet", post + "Content-Length: 12\r\n", 0, 2, false, false, true, 12},
      {"line still arriving", post + "Content-Len", 0, 1, false, false, false, 0},
      {"ended by a bare line feed", post + "\n\r\n", 0, 1, false, false, false, 0},
      {"names ignore case, values are trimmed", post + "CONNECTION:  Keep-Alive \r\nexpect: 100-continue\r\n\r\n", 68,
       3, true, true, false, 0},
      {"continuation lines are not listed, and their names keep the blank", post + " Content-Length: 7\r\n\r\n", 40,
       1, false, false, false, 0},
      {"negative length", post + "Content-Length: -5\r\n\r\n", 40, 2, false, false, true, -5},
      {"length of 2^31", post + "Content-Length: 2147483648\r\n\r\n", 48, 2, false, false, true, INT64_C(2147483648)},
      {"length of more digits than fit", post + "Content-Length: 123456789012345678901234567890\r\n\r\n", 68, 2, false,
       false, true, HTTP_CONTENT_LENGTH_MAX_READ},
      {"length without digits", post + "Content-Length: x\r\n\r\n", 39, 2, false, false, false, 0},
      {"name with a blank before the colon", post + "Content-Length : 5\r\n\r\n", 40, 2, false, false, false, 0},
      {"the same length twice", post + "Content-Length: 5\r\ncontent-length:  5\r\n\r\n", 59, 3, false, false, true,
       5},
      {"two lengths", post + "Content-Length: 5\r\nContent-Length: 100\r\n\r\n", 60, 3, false, false, true, 100, true},
      {"a length and one without digits", post + "Content-Length: 5\r\nContent-Length: x\r\n\r\n", 58, 3, false,
       false, true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpHead head;
    parseHttpHead(c.text.data(), static_cast<int>(c.text.size()), head);
    EXPECT_EQ(head.headerLength, c.headerLength);
    EXPECT_EQ(head.lineCount, c.lineCount);
    // The lines array is closed by a null entry at lineCount. Its first entry points into the
    // caller's buffer itself.
    EXPECT_EQ(head.lines[head.lineCount], nullptr);
    EXPECT_EQ(head.lines[0], c.text.data());
    EXPECT_EQ(head.keepAlive, c.keepAlive);
    EXPECT_EQ(head.expectation, c.expectation);
    EXPECT_EQ(head.hasContentLength, c.hasContentLength);
    EXPECT_EQ(head.contentLength, c.contentLength);
    EXPECT_EQ(head.conflictingContentLengths, c.conflictingContentLengths);
  }
}

// The 80 header lines plus the request line make 81. lineCount stops at 63 while headerLength
// still covers the whole text, so lines beyond the cap are skipped rather than ending the parse.
TEST(HttpHead, KeepsAtMost63Lines) {
  std::string text = "GET / HTTP/1.0\r\n";
  for (int i = 0; i < 80; ++i) text += "X-Line: " + std::to_string(i) + "\r\n";
  text += "\r\n";
  HttpHead head;
  parseHttpHead(text.data(), static_cast<int>(text.size()), head);
  EXPECT_EQ(head.lineCount, 63);
  EXPECT_EQ(head.headerLength, static_cast<int>(text.size()));
}

// findHeadEnd returns the offset just past CRLF CRLF: 3 + 1 + 11 + 1 bytes of request line and 4
// bytes of line ends give 20. With only 19 bytes the second line end is incomplete, so it returns
// 0. A buffer holding nothing but the blank line also gives 0.
TEST(HttpHead, HeadEnd) {
  const std::string text = "GET /zel_tunnel \r\n\r\nrest";
  EXPECT_EQ(findHeadEnd(text.data(), static_cast<int>(text.size()), 20), 20);
  EXPECT_EQ(findHeadEnd(text.data(), 19, 4), 0);
  EXPECT_EQ(findHeadEnd("\r\n\r\n", 4, 20), 0);
}

// splitKeyValue trims blanks and the carriage return around the value but not around the name. A
// quoted value runs from the first quote to the last one on the line, and an unclosed quote runs
// to the end. A line without the delimiter is all name with an empty value.
TEST(TextRange, SplitKeyValue) {
  struct Case {
    const char* line;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"Name:  value \r", "Name", "value"},
      {"Name: \"quoted: \"inner\" text\" rest\r", "Name", "quoted: \"inner\" text"},
      {"Name: \"open", "Name", "open"},
      {" Name :value", " Name ", "value"},
      {"no delimiter", "no delimiter", ""},
      {"Empty:", "Empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const TextRange line{c.line, c.line + std::strlen(c.line)};
    const KeyValueRange field = line.splitKeyValue(':');
    EXPECT_EQ(std::string(field.name.begin, field.name.end), c.name);
    EXPECT_EQ(std::string(field.value.begin, field.value.end), c.value);
  }
  // word's end is null, so only ranges built from its begin are compared. equalsNoCase needs equal
  // lengths as well as equal letters: 10 bytes match "keep-alive" and 9 do not.
  const TextRange word{"Keep-Alive", nullptr};
  EXPECT_TRUE((TextRange{word.begin, word.begin + 10}.equalsNoCase("keep-alive")));
  EXPECT_FALSE((TextRange{word.begin, word.begin + 9}.equalsNoCase("keep-alive")));
}

}  // namespace
}  // namespace zelkit::detail
