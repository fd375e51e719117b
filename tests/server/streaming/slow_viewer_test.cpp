// A viewer that reads its media tunnel slowly (media_viewer.py): the socket
// fills, frames are dropped, and still every frame reported sent arrives
// whole and in order, and nothing of a dropped one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "server/streaming/streaming_test_util.h"
#include "support/background_process.h"
#include "support/external_tool.h"

namespace {

using namespace std::chrono_literals;
using namespace streamingtest;

constexpr uint32_t kFrames = 3000;
constexpr auto kJpeg = static_cast<zelkit::RtpPayloadType>(26);
constexpr int kRtpHeader = 12;

std::string viewerScript() { return std::string(ZELKIT_SOURCE_DIR) + "/tests/support/media_viewer.py"; }

// media_viewer.py's frame_payload: 988 to 1088 bytes, the index first.
Bytes framePayload(uint32_t index) {
  const size_t length = 988 + (index * 37) % 101;
  Bytes out;
  zeltest::appendU32(out, index);
  for (size_t k = 0; out.size() < length; ++k) out.push_back(static_cast<uint8_t>((index * 7 + k) % 251));
  return out;
}

// The indices as media_viewer.py prints them: "0-3,7,9-12".
std::string ranges(const std::vector<uint32_t>& indices) {
  std::string out;
  for (size_t at = 0; at < indices.size();) {
    size_t last = at;
    while (last + 1 < indices.size() && indices[last + 1] == indices[last] + 1) ++last;
    if (!out.empty()) out += ',';
    out += std::to_string(indices[at]);
    if (last != at) out += '-' + std::to_string(indices[last]);
    at = last + 1;
  }
  return out;
}

// The library's end of the viewer's connection gets the small send buffer
// that Windows gives by default, so that it fills and drains many times
// over the run instead of once, after megabytes.
bool shrinkSendBufferTowards(uint16_t peerPort) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != peerPort)
      continue;
    const int size = 8192;
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
  }
  return false;
}

int transmitFrame(zelkit::RtpStreamerSession& session, uint32_t index) {
  const Bytes payload = framePayload(index);
  return session.transmit(kJpeg, payload.data(), static_cast<int>(payload.size()), index, 0);
}

struct Transport {
  const char* name;
  bool tls;
};

void PrintTo(const Transport& transport, std::ostream* out) { *out << transport.name; }

class SlowMediaViewer : public ::testing::TestWithParam<Transport> {};

TEST_P(SlowMediaViewer, GetsEveryFrameReportedSentWholeAndInOrder) {
  ZELKIT_REQUIRE_TOOL("python3");
  const bool tls = GetParam().tls;
  RunningServer running;
  SessionMaker maker(running);
  const uint8_t line = 3;
  Descriptor video = requestDescriptor(1, 0x0400, 0, line);
  if (tls) video.flags = 0x40;  // the stream keeps the tunnel's TLS
  const auto session = maker.make({video});
  ASSERT_TRUE(session);
  char sessionId[9];
  std::snprintf(sessionId, sizeof sessionId, "%08lx", session->sessionId());
  std::vector<std::string> argv = {"python3",   viewerScript(),
                                   "--port",    std::to_string(tls ? running.httpsPort : running.httpPort),
                                   "--session", sessionId,
                                   "--line",    std::to_string(line),
                                   "--end",     std::to_string(kFrames)};
  if (tls) argv.push_back("--tls");
  zeltest::BackgroundProcess viewer(argv);
  const auto tunnel = viewer.waitForLine("TUNNEL ", 10s);
  ASSERT_TRUE(tunnel) << viewer.output();
  ASSERT_TRUE(mediaSession(session)->waitEstablished(10s)) << viewer.output();
  ASSERT_TRUE(shrinkSendBufferTowards(static_cast<uint16_t>(std::stoi(tunnel->substr(7)))));

  std::vector<uint32_t> sent;
  for (uint32_t index = 0; index < kFrames; ++index) {
    const int result = transmitFrame(*session.get(), index);
    if (result < 0) {
      ASSERT_EQ(result, -1) << "frame " << index;
    } else {
      ASSERT_EQ(result, kRtpHeader + static_cast<int>(framePayload(index).size())) << "frame " << index;
      sent.push_back(index);
    }
    std::this_thread::sleep_for(200us);
  }
  ASSERT_LT(sent.size(), kFrames) << "the viewer kept up: its socket never filled";
  // Frames beyond the last push out what the socket has not taken of it,
  // and the first of them that arrives ends the viewer.
  uint32_t next = kFrames;
  const bool ended = servertest::waitUntil(
      [&] {
        transmitFrame(*session.get(), next++);
        return viewer.waitForExit(2ms).has_value();
      },
      10s);
  ASSERT_TRUE(ended) << viewer.output();
  EXPECT_EQ(viewer.waitForExit(0ms), 0) << viewer.output();
  EXPECT_EQ(viewer.waitForLine("GOT ", 0ms).value_or(viewer.output()), "GOT " + ranges(sent));
}

INSTANTIATE_TEST_SUITE_P(Tunnels, SlowMediaViewer, ::testing::Values(Transport{"plain", false}, Transport{"tls", true}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });

}  // namespace
