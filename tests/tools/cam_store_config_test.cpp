// CamStoreConfig run as a program against two test devices over the HTTP
// tunnel: an encoder on 127.0.0.2 and a camera on 127.0.0.3.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/external_tool.h"
#include "support/test_device.h"

namespace zeltest {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kSetStorageList = 0x0A370C31;
constexpr uint32_t kStartIscsiServer = 0x0A2B0831;
constexpr uint32_t kSetSpanManager = 0x0A360C31;

constexpr const char* kProgram = ZELKIT_CAMSTORECONFIG;

// A program's command line, through the tests' emulator when there is one.
std::vector<std::string> emulated(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv;
  if (std::string emulator = ZELKIT_TEST_EMULATOR; !emulator.empty()) argv.push_back(emulator);
  argv.push_back(program);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

std::vector<std::string> commandLine(const std::vector<std::string>& arguments) {
  return emulated(kProgram, arguments);
}

sockaddr_in socketAddress(const std::string& address, uint16_t port) {
  sockaddr_in socketAddress{};
  socketAddress.sin_family = AF_INET;
  socketAddress.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &socketAddress.sin_addr);
  return socketAddress;
}

// A port on the address that nothing listens on (a moment ago).
uint16_t unusedPort(const std::string& address) {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in bound = socketAddress(address, 0);
  EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  socklen_t length = sizeof bound;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&bound), &length);
  ::close(probe);
  return ntohs(bound.sin_port);
}

bool acceptsConnections(const std::string& address, uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in target = socketAddress(address, port);
    const bool connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
    ::close(probe);
    if (connected) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

const Bytes kEncoderStorageList = {0, 0, 0, 9, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
const Bytes kStartIscsi = {0, 0, 0, 1};

Bytes cameraStorageList(uint8_t formatByte) {
  return {0, 0, 0, 4, 127, 0, 0, 2, 0, 1, 0, 0, 0, formatByte, 0, 0, 0, 0, 0, 0};
}

Bytes spanManager() {
  Bytes payload = {127, 0, 0, 3, 127, 0, 0, 2, 0, 1};
  payload.resize(256, 0);
  return payload;
}

// The tool's requests among everything a device received (login and live
// checks left out).
std::vector<RecordedFrame> configurationFrames(const TestDevice& device) {
  std::vector<RecordedFrame> frames = device.frames();
  std::erase_if(frames, [](const RecordedFrame& frame) {
    const uint32_t tag = frame.header.tag;
    return tag != kSetStorageList && tag != kStartIscsiServer && tag != kSetSpanManager;
  });
  return frames;
}

struct Devices {
  TestDevice encoder{"127.0.0.2"};
  TestDevice camera{"127.0.0.3"};

  Devices() {
    for (TestDevice* device : {&encoder, &camera}) {
      device->addAccount("service", "secret");
      device->start();
    }
  }

  static std::string url(const std::string& endpoint) { return "http://service:secret@" + endpoint; }

  ProcessResult run(const std::vector<std::string>& extra = {}) {
    return runWith(url(encoder.endpoint()), url(camera.endpoint()), extra);
  }

  static ProcessResult runWith(const std::string& encoderUrl, const std::string& cameraUrl,
                               const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments = {encoderUrl, cameraUrl};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return runProcess(commandLine(arguments), "", 90s);
  }
};

TEST(CamStoreConfig, ConfiguresEncoderThenCamera) {
  struct Case {
    std::vector<std::string> flag;
    uint8_t formatByte;
  };
  const Case cases[] = {{{}, 1}, {{"f"}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag.empty() ? "without flag" : "with f");
    Devices devices;
    const ProcessResult result = devices.run(c.flag);
    EXPECT_EQ(result.output,
              "set storage list\nstart iscsi server\nset storage list\nset span mgr\nconfiguration finished");
    EXPECT_EQ(result.exitStatus, 0);

    const auto encoderFrames = configurationFrames(devices.encoder);
    const auto cameraFrames = configurationFrames(devices.camera);
    ASSERT_EQ(encoderFrames.size(), 2u);
    ASSERT_EQ(cameraFrames.size(), 2u);
    EXPECT_EQ(encoderFrames[0].header.tag, kSetStorageList);
    EXPECT_EQ(encoderFrames[0].payload, kEncoderStorageList);
    EXPECT_EQ(encoderFrames[1].header.tag, kStartIscsiServer);
    EXPECT_EQ(encoderFrames[1].payload, kStartIscsi);
    EXPECT_EQ(cameraFrames[0].header.tag, kSetStorageList);
    EXPECT_EQ(cameraFrames[0].payload, cameraStorageList(c.formatByte));
    EXPECT_EQ(cameraFrames[0].header.num, 0);
    EXPECT_EQ(cameraFrames[1].header.tag, kSetSpanManager);
    EXPECT_EQ(cameraFrames[1].payload, spanManager());
    EXPECT_EQ(cameraFrames[1].header.num, 2);
    for (const auto* frames : {&encoderFrames, &cameraFrames}) {
      for (const RecordedFrame& frame : *frames) {
        EXPECT_EQ(frame.header.mode(), kModeRequest);
        EXPECT_EQ(frame.header.sessionId, 0u);
      }
    }
    // Each request only after the one before it was confirmed.
    EXPECT_LE(encoderFrames[1].time, cameraFrames[0].time);

    for (TestDevice* device : {&devices.encoder, &devices.camera}) {
      const auto tunnel = device->tunnelRequest(0);
      ASSERT_TRUE(tunnel);
      EXPECT_EQ(tunnel->requestLine, "GET /zel_tunnel HTTP/1.0");
      EXPECT_EQ(tunnel->host, device->address());
      EXPECT_EQ(tunnel->user, "service");
      EXPECT_EQ(tunnel->password, "");
      const auto registration = device->waitForRegistration(1s);
      ASSERT_TRUE(registration);
      EXPECT_TRUE(registration->challengeResponse);
      EXPECT_EQ(registration->outcome, Registration::Outcome::Accepted);
    }
  }
}

TEST(CamStoreConfig, EachStepFailingInTurn) {
  // A reply in request mode carries no error, but confirms nothing either.
  Rule notAReply = Rule::reply();
  notAReply.modeByte = kModeRequest;
  struct Case {
    const char* name;
    bool atCamera;
    uint32_t tag;
    Rule rule;
    int exitStatus;  // the step's negative code, modulo 256
    std::string output;
    size_t encoderRequests;
    size_t cameraRequests;
  };
  const std::string step1 = "set storage list\n";
  const std::string step2 = step1 + "start iscsi server\n";
  const std::string step3 = step2 + "set storage list\n";
  const std::string step4 = step3 + "set span mgr\n";
  const std::string refused = "Error getting zel: 0x41\nError on req";
  const Case cases[] = {
      {"step 1", false, kSetStorageList, Rule::error(0x41), 255, step1 + refused + "config iscsi lun failed", 1, 0},
      {"step 2", false, kStartIscsiServer, Rule::error(0x41), 254, step2 + refused + "start iscsi server failed", 2, 0},
      {"step 3", true, kSetStorageList, Rule::error(0x41), 253, step3 + refused + "iscsi rec storage failed", 2, 1},
      {"step 4", true, kSetSpanManager, Rule::error(0x41), 252, step4 + refused + "set sec rec failed", 2, 2},
      {"step 2 not confirmed after a confirmed step 1", false, kStartIscsiServer, notAReply, 254,
       step2 + "Error on reqstart iscsi server failed", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Devices devices;
    (c.atCamera ? devices.camera : devices.encoder).setRule(c.tag, c.rule);
    const ProcessResult result = devices.run();
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_EQ(configurationFrames(devices.encoder).size(), c.encoderRequests);
    EXPECT_EQ(configurationFrames(devices.camera).size(), c.cameraRequests);
    // Not even a login reaches the camera before the encoder is set up.
    EXPECT_EQ(devices.camera.connectionCount(), c.atCamera ? 1 : 0);
  }
}

TEST(CamStoreConfig, UnreachableEncoderStopsAtStepOne) {
  Devices devices;
  const std::string closedPort = "127.0.0.2:" + std::to_string(unusedPort("127.0.0.2"));

  const ProcessResult result = Devices::runWith(Devices::url(closedPort), Devices::url(devices.camera.endpoint()));
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_TRUE(result.output.starts_with("set storage list\n")) << result.output;
  EXPECT_TRUE(result.output.ends_with("config iscsi lun failed")) << result.output;
  EXPECT_EQ(devices.camera.connectionCount(), 0);
}

// An encoder that takes the connection and never answers: the first request
// fails with the library's report, well before the tool's own 10 s wait.
TEST(CamStoreConfig, SilentEncoderStopsAtStepOne) {
  Devices devices;
  devices.encoder.setSilent(true);
  const auto started = std::chrono::steady_clock::now();
  const ProcessResult result = devices.run();
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(result.exitStatus, 255);
  const std::string step1 = "set storage list\nError getting zel: ";
  const std::string end = "\nError on reqconfig iscsi lun failed";
  EXPECT_TRUE(result.output == step1 + "0x101" + end || result.output == step1 + "0x107" + end) << result.output;
  EXPECT_GE(seconds, 2.5);
  EXPECT_LT(seconds, 8.0);
  EXPECT_EQ(devices.encoder.connectionCount(), 1);
  EXPECT_TRUE(configurationFrames(devices.encoder).empty());
  EXPECT_EQ(devices.camera.connectionCount(), 0);
}

TEST(CamStoreConfig, UsageSendsNothing) {
  Devices devices;
  const std::string encoderUrl = Devices::url(devices.encoder.endpoint());
  const std::vector<std::vector<std::string>> argumentLists = {
      {encoderUrl},
      {encoderUrl, "http://service:secret@camera.example:80"},
      {encoderUrl, "http:/127.0.0.3:80"},
  };
  for (const auto& arguments : argumentLists) {
    SCOPED_TRACE(arguments.back());
    const ProcessResult result = runProcess(commandLine(arguments), "", 30s);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_TRUE(result.output.starts_with(
        "Usage: CamStoreConfig.exe <tavrobox url (IPv4)> <camera url(IPv4)> <optional f - format lun>\n"
        "Example: CamStoreConfig.exe http://service:vuj@"))
        << result.output;
    EXPECT_TRUE(result.output.ends_with(" f\n")) << result.output;
  }
  EXPECT_EQ(devices.encoder.connectionCount(), 0);
}

// The demo: the example device, a program built on the library's own
// server, twice, and the tool against them over the HTTP tunnel.
TEST(Demo, CamStoreConfigAgainstTwoExampleDevices) {
  struct ExampleDevice {
    ExampleDevice(std::string name, std::string address, std::vector<std::string> extra)
        : name(std::move(name)), address(std::move(address)), extra(std::move(extra)) {}

    std::string name;
    std::string address;
    std::vector<std::string> extra;
    uint16_t zelPort = unusedPort("127.0.0.1");
    uint16_t httpPort = unusedPort("127.0.0.1");
    std::string record = std::string(::testing::TempDir()) + "zelkit-demo-" + name + "-" + std::to_string(httpPort);
    ProcessResult result;
    std::thread thread;

    std::string url() const { return "http://service:secret@" + address + ":" + std::to_string(httpPort); }
    std::vector<std::string> recorded() const {
      std::ifstream file(record);
      std::vector<std::string> lines;
      for (std::string line; std::getline(file, line);) lines.push_back(line);
      return lines;
    }
  };
  const std::string encoderList = "0a370c31 0 " + zelkit::test::toHex(kEncoderStorageList);
  const std::string iscsi = "0a2b0831 0 " + zelkit::test::toHex(kStartIscsi);
  const std::string cameraList = "0a370c31 0 " + zelkit::test::toHex(cameraStorageList(2));
  const std::string span = "0a360c31 2 " + zelkit::test::toHex(spanManager());
  struct Case {
    const char* name;
    std::vector<std::string> cameraOptions;
    int exitStatus;
    std::string spanLine;
  };
  const Case cases[] = {
      {"accepted throughout", {}, 0, "set span mgr: camera 127.0.0.3, encoder 127.0.0.2, num 2"},
      {"the camera refuses the last step", {"--refuse", "0x0A360C31:0x41"}, 252,
       "set span mgr: camera 127.0.0.3, encoder 127.0.0.2, num 2 (refused with error 0x41)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExampleDevice encoder("encoder", "127.0.0.2", {});
    ExampleDevice camera("camera", "127.0.0.3", c.cameraOptions);
    for (ExampleDevice* device : {&encoder, &camera}) {
      std::vector<std::string> arguments = {device->name,  device->address, "secret", "--zel",
                                            std::to_string(device->zelPort), "--http", std::to_string(device->httpPort),
                                            "--record",    device->record,  "--count",  "2"};
      arguments.insert(arguments.end(), device->extra.begin(), device->extra.end());
      device->thread = std::thread([device, arguments] {
        device->result = runProcess(emulated(ZELKIT_RECORDING_DEVICE, arguments), "", 90s);
      });
    }
    for (ExampleDevice* device : {&encoder, &camera})
      EXPECT_TRUE(acceptsConnections("127.0.0.1", device->httpPort, 30s)) << device->name;

    const ProcessResult tool = Devices::runWith(encoder.url(), camera.url(), {"f"});
    for (ExampleDevice* device : {&encoder, &camera}) device->thread.join();

    EXPECT_EQ(tool.exitStatus, c.exitStatus) << tool.output;
    // What each device was told, byte for byte and in order.
    EXPECT_EQ(encoder.recorded(), (std::vector<std::string>{encoderList, iscsi}));
    EXPECT_EQ(camera.recorded(), (std::vector<std::string>{cameraList, span}));
    for (ExampleDevice* device : {&encoder, &camera}) {
      EXPECT_EQ(device->result.exitStatus, 0) << device->name;
      std::remove(device->record.c_str());
    }
    const std::string ports = "zel port " + std::to_string(encoder.zelPort) + ", http port " +
                              std::to_string(encoder.httpPort);
    EXPECT_EQ(encoder.result.output, "encoder 127.0.0.2: listening on " + ports + ", user service\n"
                                     "encoder 127.0.0.2: login of service accepted\n"
                                     "encoder 127.0.0.2: set storage list: local LUN\n"
                                     "encoder 127.0.0.2: start iscsi server\n");
    EXPECT_TRUE(camera.result.output.ends_with("camera 127.0.0.3: login of service accepted\n"
                                               "camera 127.0.0.3: set storage list: record to 127.0.0.2, format LUN\n"
                                               "camera 127.0.0.3: " + c.spanLine + "\n"))
        << camera.result.output;
  }
}

}  // namespace
}  // namespace zeltest
