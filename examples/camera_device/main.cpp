// A camera built on the library's server, for trying the other examples on
// one machine: it takes logins of the user "service", answers the command
// 0x0A2B0831 with the number of video frames it has sent, pushes the message
// 0x0A2C0030 with that number every second, streams a test pattern (video
// and audio) to every client that asks for media, and with --discovery
// answers network scans.
//
//   zelkit_camera_device secret --zel 5011 --http 5012 [--discovery] [--seconds N]
//
// It runs until SIGINT or SIGTERM, or for N seconds.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zelkit/exceptions.h"
#include "zelkit/server.h"

namespace {

constexpr const char* kUser = "service";
constexpr unsigned long kFrameCountCommand = 0x0A2B0831;
constexpr unsigned long kFrameCountMessage = 0x0A2C0030;
constexpr auto kAudioInterval = std::chrono::milliseconds(20);  // a video frame every second one: 25 per second
constexpr int kVideoFrameBytes = 1000;
constexpr int kAudioFrameBytes = 160;
constexpr auto kVideoType = static_cast<zelkit::RtpPayloadType>(26);  // JPEG
constexpr auto kAudioType = static_cast<zelkit::RtpPayloadType>(0);   // G.711 mu-law
constexpr int kLines = 256;

const char* kUsage =
    "usage: zelkit_camera_device PASSWORD [--zel PORT] [--http PORT] [--discovery] [--seconds N]\n"
    "  A camera for the user service with PASSWORD on a Zel port and an HTTP port (the tunnel and\n"
    "  media over TCP); --discovery answers network scans (UDP port 1757 and the discovery group).\n";

std::string password;
std::atomic<unsigned long> videoFrames{0};

class CameraSession : public zelkit::ZelSession {
  int onLogin(const zelkit::ZelHeader&, const char* user, const char* received) override {
    const bool accepted = std::strcmp(user, kUser) == 0 && checkAuthentication(user, password.c_str(), received);
    std::printf("login of %s %s\n", user, accepted ? "accepted" : "refused");
    return accepted ? 2 : 0;
  }
};

class Camera : public zelkit::ZelServer {
  zelkit::ZelSession* createSession() override { return new CameraSession(); }
  // Every stream asked for is granted; the pacing thread feeds them.
  zelkit::RtpStreamerSession* createRtpStreamerSession(zelkit::ZelSessionRef const& session,
                                                       zelkit::RtpStreamDescriptor* streams, int count,
                                                       int& error) override {
    if (session->getPrivilegeLevel() == 0) {
      error = zelkit::InvalidAuthorizationLevel;
      return nullptr;
    }
    std::printf("media session with %d %s\n", count, count == 1 ? "stream" : "streams");
    return new zelkit::RtpStreamerSession(streams, count);
  }
};

void onFrameCount(zelkit::ZelSessionRef const& session, zelkit::ZelHeader& header, zelkit::ZelInputStream&) {
  if (session->getPrivilegeLevel() == 0) zelkit::Exception::doThrow(zelkit::InvalidAuthorizationLevel);
  zelkit::ZelOutputStream reply;
  reply.writeULong(videoFrames.load());
  session->respond(header, reply);
}

// Sends one frame to every media session; a session's line is its client's
// choice (RtpStreamer's num), so every line that has one is fed.
void sendToEveryLine(zelkit::RtpPayloadType type, const std::vector<unsigned char>& frame, unsigned long timestamp) {
  for (int line = 0; line < kLines; ++line)
    if (zelkit::RtpStreamerSession::activeByLine(line) > 0)
      zelkit::RtpStreamerSession::multicast(line, type, frame.data(), static_cast<int>(frame.size()), timestamp, 1);
}

// Media is paced from the application's own thread: the library's timers
// run only every half second or so.
void stream(Camera& camera, const std::atomic<bool>& stopping) {
  std::vector<unsigned char> video(kVideoFrameBytes);
  std::vector<unsigned char> audio(kAudioFrameBytes, 0xFF);  // silence
  auto next = std::chrono::steady_clock::now();
  unsigned long tick = 0;
  unsigned char messageSequence = 0;
  while (!stopping) {
    sendToEveryLine(kAudioType, audio, tick * kAudioFrameBytes);
    if (tick % 2 == 0) {
      // The pattern moves by one byte per frame.
      for (int i = 0; i < kVideoFrameBytes; ++i) video[i] = static_cast<unsigned char>(i + videoFrames);
      sendToEveryLine(kVideoType, video, tick * 1800);  // 90 kHz clock
      ++videoFrames;
    }
    if (tick % 50 == 0) {
      zelkit::ZelHeader header(kFrameCountMessage, messageSequence++);
      zelkit::ZelOutputStream count;
      count.writeULong(videoFrames.load());
      camera.notify(header, count);
    }
    ++tick;
    next += kAudioInterval;
    std::this_thread::sleep_until(next);
  }
}

bool readPort(const char* text, unsigned short& port) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 1 || value > 65535) return false;
  port = static_cast<unsigned short>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short zelPort = 0, httpPort = 0;
  bool discovery = false;
  long seconds = 0;
  bool good = argc >= 2;
  for (int i = 2; good && i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--discovery")
      discovery = true;
    else if (i + 1 == argc)
      good = false;
    else if (option == "--zel")
      good = readPort(argv[++i], zelPort);
    else if (option == "--http")
      good = readPort(argv[++i], httpPort);
    else if (option == "--seconds")
      good = (seconds = std::atol(argv[++i])) > 0;
    else
      good = false;
  }
  if (!good || (zelPort == 0 && httpPort == 0)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  password = argv[1];
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The library's threads start with these signals blocked; this thread
  // takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Never destroyed: the library's thread serves it until the process ends.
  auto* camera = new Camera();
  camera->registerCallback(kFrameCountCommand, onFrameCount);
  if (httpPort != 0) camera->bindHttpPort(httpPort, false, nullptr);
  if (discovery) camera->initDiscoveryPort(0, L"Example camera", 0x21000000, 1);
  camera->start(zelPort);
  std::printf("camera: zel port %u, http port %u, user %s%s\n", zelPort, httpPort, kUser,
              discovery ? ", answering scans" : "");

  static std::atomic<bool> stopping{false};
  std::thread pacing(stream, std::ref(*camera), std::cref(stopping));
  if (seconds > 0) {
    const timespec limit{static_cast<time_t>(seconds), 0};
    sigtimedwait(&stopSignals, nullptr, &limit);
  } else {
    int signal = 0;
    sigwait(&stopSignals, &signal);
  }
  stopping = true;
  pacing.join();
  std::printf("camera: %lu video frames sent\n", videoFrames.load());
  return 0;
}
