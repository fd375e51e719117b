// The example programs run as the README runs them: each against
// examples/camera_device on loopback (the scan across a veth link between
// two namespaces of the test's own), and each exits non-zero when what it
// set out to do failed.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/background_process.h"
#include "support/child_process.h"
#include "support/namespace_pair.h"
#include "support/raw_client.h"

namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

constexpr char kPassword[] = "secret";

// A program's command line, through the tests' emulator when there is one,
// and inside a namespace when one is named.
Argv commandLine(const std::string& program, const Argv& arguments, const std::string& netns = "") {
  Argv argv;
  if (!netns.empty()) argv = {"ip", "netns", "exec", netns};
  if (std::string emulator = ZELKIT_TEST_EMULATOR; !emulator.empty()) argv.push_back(emulator);
  argv.push_back(program);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// examples/camera_device on free ports, until the object goes.
class Camera {
 public:
  explicit Camera(const Argv& extra = {}, const std::string& netns = "")
      : zelPort_(zeltest::freeLoopbackPort()),
        httpPort_(zeltest::freeLoopbackPort()),
        process_(commandLine(ZELKIT_CAMERA_DEVICE,
                             concat({kPassword, "--zel", std::to_string(zelPort_), "--http", std::to_string(httpPort_)},
                                    extra),
                             netns)) {}

  bool started() { return process_.waitForLine("camera:", 20s).has_value(); }
  std::string url(const std::string& scheme, const std::string& password = kPassword,
                  const std::string& host = "127.0.0.1") const {
    const uint16_t port = scheme == "zelp" ? zelPort_ : httpPort_;
    return scheme + "://service:" + password + "@" + host + ":" + std::to_string(port);
  }
  const std::string& output() const { return process_.output(); }

 private:
  static Argv concat(Argv first, const Argv& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
  }

  const uint16_t zelPort_;
  const uint16_t httpPort_;
  zeltest::BackgroundProcess process_;
};

TEST(ClientExample, PrintsTheRepliesAndThePushedMessages) {
  Camera camera;
  ASSERT_TRUE(camera.started()) << camera.output();
  const auto result = zeltest::runProcess(
      commandLine(ZELKIT_CLIENT, {camera.url("zelp"), "0x0A2B0831", "0x0A2C0030", "3"}), "", 60s);
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_NE(result.output.find("synchronous reply (4 bytes)"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("asynchronous reply (4 bytes)"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("message 0a2c0030"), std::string::npos) << result.output;
}

TEST(ClientExample, ExitsWithAnErrorWhenTheRequestsFail) {
  Camera camera;
  ASSERT_TRUE(camera.started()) << camera.output();
  const auto result =
      zeltest::runProcess(commandLine(ZELKIT_CLIENT, {camera.url("zelp", "wrong"), "0x0A2B0831"}), "", 60s);
  EXPECT_EQ(result.exitStatus, 1) << result.output;
  EXPECT_NE(result.output.find("synchronous request failed: zelkit::InvalidAuthorizationLevel (0xa0)"),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("asynchronous request failed with error 0xa0"), std::string::npos) << result.output;
}

TEST(MediaReceiverExample, CountsTheCamerasVideoAndAudioOverTcpAndUdp) {
  Camera camera;
  ASSERT_TRUE(camera.started()) << camera.output();
  for (const Argv& transport : {Argv{}, Argv{"--udp"}}) {
    SCOPED_TRACE(transport.empty() ? "tcp" : "udp");
    Argv arguments{camera.url("http")};
    arguments.insert(arguments.end(), transport.begin(), transport.end());
    arguments.push_back("2");
    const auto result = zeltest::runProcess(commandLine(ZELKIT_MEDIA_RECEIVER, arguments), "", 60s);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_NE(result.output.find("receiving video audio"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("payload type 0: "), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("payload type 26: "), std::string::npos) << result.output;
  }
}

TEST(MediaReceiverExample, ExitsWithAnErrorWhenNothingArrives) {
  const auto result = zeltest::runProcess(
      commandLine(ZELKIT_MEDIA_RECEIVER,
                  {"http://service:secret@127.0.0.1:" + std::to_string(zeltest::freeLoopbackPort()), "1"}),
      "", 60s);
  EXPECT_EQ(result.exitStatus, 1) << result.output;
}

TEST(NetworkScanExample, FindsTheCameraAcrossALinkAndNothingWithoutARoute) {
  zeltest::NamespacePair namespaces;
  ASSERT_EQ(namespaces.create(), "");
  Camera camera({"--discovery"}, namespaces.responder);
  ASSERT_TRUE(camera.started()) << camera.output();

  auto found = zeltest::runProcess(commandLine(ZELKIT_NETWORK_SCAN, {}, namespaces.scanner), "", 60s);
  EXPECT_EQ(found.exitStatus, 0) << found.output;
  EXPECT_EQ(found.output.find("10.91.0.1\n"), 0u) << found.output;
  EXPECT_NE(found.output.find("<friendlyName>Example camera</friendlyName>"), std::string::npos) << found.output;
  EXPECT_NE(found.output.find("\n1 device\n"), std::string::npos) << found.output;

  ASSERT_EQ(namespaces.dropScannerRoute(), "");
  auto none = zeltest::runProcess(commandLine(ZELKIT_NETWORK_SCAN, {}, namespaces.scanner), "", 60s);
  EXPECT_EQ(none.exitStatus, 1) << none.output;
  EXPECT_NE(none.output.find("0 devices"), std::string::npos) << none.output;
}

}  // namespace
