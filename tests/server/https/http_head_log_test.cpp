// Request heads the server writes into its connection log: whatever bytes a
// peer puts in them, every line of the log is one the library began, with
// its time stamp and category, and the peer's control bytes show escaped.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/engine/core.h"
#include "server/server_test_util.h"
#include "support/background_process.h"
#include "support/external_tool.h"
#include "support/log_lines.h"

namespace {

using namespace servertest;

void answerNothing(zelkit::ZelSessionRef const&, zelkit::ZelHeader&, zelkit::ZelInputStream&) {}

// A line of the library's: its time stamp, a category of four characters,
// a blank and the text, each byte printable.
bool isLibraryLine(const std::string& line) {
  static constexpr char kStamp[] = "0000-00-00 00:00:00.000 ";  // 0: a digit
  constexpr size_t kStampLength = sizeof kStamp - 1;
  if (line.size() < kStampLength + 5 || line[kStampLength + 4] != ' ') return false;
  for (size_t i = 0; i < kStampLength; ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kStamp[i] == '0' ? !digit : line[i] != kStamp[i]) return false;
  }
  return std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

std::vector<std::string> allLines(const std::filesystem::path& directory) {
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

// A fake line of the library's, a terminal escape, a NUL and DEL.
const std::string kForged = std::string("a\n2026-01-01 00:00:00.000 fin  Client disconnect\r\x1b[2J") + '\0' + "\x7f";
const std::string kForgedEscaped = "a\\n2026-01-01 00:00:00.000 fin  Client disconnect\\r\\x1b[2J\\x00\\x7f";

TEST(HttpHeadLog, PeerBytesStayOnTheLineTheyAreLoggedOn) {
  ZELKIT_REQUIRE_TOOL("python3");
  struct Case {
    const char* name;
    std::string request;                    // written by a plain socket; empty: the Python peer's
    std::string expected;                   // a logged "http" line holds it
  };
  const Case cases[] = {
      {"tunnel head", "GET /zel_tunnel HTTP/1.0\r\nHost: h\r\nX-Forged: " + kForged + "\r\n\r\n",
       "GET /zel_tunnel HTTP/1.0\\r\\nHost: h\\r\\nX-Forged: " + kForgedEscaped},
      // The request line up to its first blank; the path holds none.
      {"media tunnel request", "GET /media_tunnel/\r\n2026-01-01\x1b[2J\x7f/" + std::string(30, 'm') + " HTTP/1.0\r\n\r\n",
       "GET /media_tunnel/\\r\\n2026-01-01\\x1b[2J\\x7f/" + std::string(30, 'm')},
      {"request for the handler", "GET / HTTP/1.0\r\nX-Forged: " + kForged + "\r\n\r\n",
       "GET / HTTP/1.0\\r\\nX-Forged: " + kForgedEscaped},
      {"POST", "POST /x HTTP/1.1\r\nX-Forged: " + kForged + "\r\nContent-Length: 2\r\n\r\nok",
       "POST /x HTTP/1.1\\r\\nX-Forged: " + kForgedEscaped},
      // http.client lets a value run on in a folded line, and passes the
      // other control bytes as they are.
      {"POST by http.client", "", "X-Forged: a\\r\\n 2026-01-01 00:00:00.000 fin  Client disconnect\\x1b[2J\\x7f"},
  };
  const uint16_t port = zeltest::freeLoopbackPort();
  HttpPostServer server;
  server.bindHttpPort(port, false, answerNothing);
  server.start(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto logs = zeltest::temporaryDirectory("http-head-log");
    zelkit::detail::core().setLoggingDirectory(logs.c_str());
    if (c.request.empty()) {
      const std::string script =
          "import http.client, sys\n"
          "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=10)\n"
          "c.putrequest('POST', '/x')\n"
          "c.putheader('X-Forged', 'a\\r\\n 2026-01-01 00:00:00.000 fin  Client disconnect\\x1b[2J\\x7f')\n"
          "c.putheader('Content-Length', '2')\n"
          "c.endheaders(b'ok')\n"
          "c.sock.recv(100)\n";
      zeltest::BackgroundProcess peer({"python3", "-c", script, std::to_string(port)});
      ASSERT_EQ(peer.waitForExit(20s), 0) << peer.output();
    } else {
      zeltest::RawClient client(port);
      ASSERT_TRUE(client.write(c.request));
      client.readToEndOrReset(1s);  // whatever the server does with it
    }
    auto logged = [&] {
      for (const std::string& line : zeltest::logLines(logs, "http"))
        if (line.find(c.expected) != std::string::npos) return true;
      return false;
    };
    EXPECT_TRUE(waitUntil(logged)) << testing::PrintToString(zeltest::logLines(logs, "http"));
    zelkit::detail::core().setLoggingDirectory(nullptr);
    for (const std::string& line : allLines(logs)) EXPECT_TRUE(isLibraryLine(line)) << testing::PrintToString(line);
  }
}

}  // namespace
