// A server whose process runs out of descriptors: its listener must neither
// spin on the failing accept nor stop accepting for good.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/engine_test_util.h"
#include "support/limited_server_process.h"
#include "support/raw_client.h"
#include "zelkit/server.h"
#include "zelkit/system.h"

namespace {

using namespace std::chrono_literals;
using enginetest::waitUntil;
using zeltest::RawClient;

constexpr rlim_t kDescriptorLimit = 128;
constexpr int kHeldConnections = 300;
constexpr uint32_t kEcho = 0x0A010C31;

void echo(zelkit::ZelSessionRef const& session, zelkit::ZelHeader& header, zelkit::ZelInputStream& payload) {
  zelkit::ZelOutputStream reply;
  while (payload.available() > 0) reply.writeOctet(payload.readOctet());
  session->respond(header, reply);
}

// The server of the child process: Zel port only, logging to the system
// log alone (a log per connection would take descriptors too).
void startServer(uint16_t port, const std::string& logDirectory) {
  zelkit::System::setLoggingFilter("^no connection$");
  zelkit::System::setLoggingDirectory(logDirectory.c_str());
  auto* server = new zelkit::ZelServer();  // lives until the process ends
  server->registerCallback(kEcho, echo);
  server->start(port);
}

// A connection the listener may not take yet: connected in the kernel's
// backlog, then held.
struct HeldConnection {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  explicit HeldConnection(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~HeldConnection() { ::close(fd); }
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;
};

// The lines of the child's system log that hold the text.
int logLinesWith(const std::string& directory, const std::string& text) {
  std::ifstream file(directory + "/127.1.1.1.log");
  int count = 0;
  for (std::string line; std::getline(file, line);)
    if (line.find(text) != std::string::npos) ++count;
  return count;
}

bool echoes(RawClient& client, uint8_t marker) {
  const auto reply = client.call(kEcho, {marker});
  return reply && reply->payload == zeltest::Bytes{marker};
}

TEST(ListenerDescriptorLimit, PausesWhileOutOfDescriptorsAndAcceptsOnceSomeAreFree) {
  const uint16_t port = zeltest::freeLoopbackPort();
  char directory[] = "/tmp/zelkit-descriptor-limit-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  zeltest::LimitedServerProcess child(kDescriptorLimit, [&] { startServer(port, directory); });
  ASSERT_TRUE(child.ready());
  RawClient early(port);
  ASSERT_TRUE(early.connected());
  ASSERT_TRUE(echoes(early, 1));

  std::vector<std::unique_ptr<HeldConnection>> held;
  for (int i = 0; i < kHeldConnections; ++i) held.push_back(std::make_unique<HeldConnection>(port));
  ASSERT_TRUE(waitUntil([&] { return child.openDescriptors() >= static_cast<int>(kDescriptorLimit); }, 10s))
      << "the child holds " << child.openDescriptors() << " descriptors";

  // Saturated: the accept fails for as long as the connections are held.
  const double cpuBefore = child.cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double share = (child.cpuSeconds() - cpuBefore) / elapsed;
  EXPECT_LT(share, 0.2) << "the server used " << share * 100 << "% of a core while out of descriptors";

  EXPECT_TRUE(echoes(early, 2)) << "a session open before the limit was reached is no longer served";

  held.clear();
  const auto freed = std::chrono::steady_clock::now();
  RawClient late(port);
  ASSERT_TRUE(late.connected());
  EXPECT_TRUE(echoes(late, 3)) << "no connection is accepted once descriptors are free again";
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - freed);
  EXPECT_LT(waited, 2s);
  EXPECT_TRUE(echoes(early, 4));

  // One line per episode (the closes may run into the limit again for a
  // moment), not one per failed accept.
  const int episodes = logLinesWith(directory, "out of descriptors or memory");
  EXPECT_GE(episodes, 1);
  EXPECT_LE(episodes, 5);
  EXPECT_EQ(logLinesWith(directory, "accepts again"), episodes);
  EXPECT_EQ(logLinesWith(directory, "Restart listener"), 0);
  std::filesystem::remove_all(directory);
}

}  // namespace
