// Receives a device's video and audio and counts the RTP packets of each
// payload type. By default the media comes over TCP through the device's
// HTTP port; --udp asks for UDP to this host instead. Exits 1 when no packet
// came.
//
//   zelkit_media_receiver http://service:secret@127.0.0.1:5012 [--udp] [SECONDS]
//
// (against examples/camera_device, whose HTTP port that is).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "zelkit/exceptions.h"
#include "zelkit/rtp_streamer.h"

namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr unsigned short kOverTcp = 0x0008;     // connectVideo flag: TCP through the HTTP port
constexpr unsigned short kUdpUnicast = 0x0020;  // connectVideo flag: UDP, no multicast
constexpr unsigned long kVideo = 1, kAudio = 2;
constexpr int kNoPacketReportMs = 3000;

struct Counts {
  std::atomic<long> packets[256] = {};
  std::atomic<long> bytes{0};
};

// The device's answer to the connect request, on the library's worker thread.
void onConnected(void*, zelkit::ZelHeader& header, zelkit::ZelInputStream& result) {
  if (header.errorCode != 0 || result.available() < 16) {
    std::printf("the device refused the streams (error 0x%x)\n", static_cast<unsigned>(header.errorCode));
    return;
  }
  result.readULong();
  result.readULong();
  result.readULong();  // what we send: nothing asked for
  const unsigned long receiving = result.readULong();
  std::printf("receiving%s%s\n", receiving & kVideo ? " video" : "", receiving & kAudio ? " audio" : "");
}

// Each packet's payload, on the streamer's own receiver thread.
void onPacket(void* context, zelkit::RtpPayloadType type, unsigned char const* data, int length) {
  auto* counts = static_cast<Counts*>(context);
  if (type == zelkit::RtpPacketComplete && data == nullptr) {
    std::printf("no packet for %d ms\n", kNoPacketReportMs);
    return;
  }
  ++counts->packets[type & 0xFF];
  counts->bytes += length;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL [--udp] [SECONDS]\n", argv[0]);
    return 2;
  }
  bool udp = false;
  int seconds = 10;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--udp") == 0)
      udp = true;
    else
      seconds = std::atoi(argv[i]);
  }

  static Counts counts;  // outlives the receiver thread, which stops with the streamer
  zelkit::RtpStreamer streamer(argv[1], 0);
  streamer.registerReceiverCallback(false, onPacket, &counts);
  streamer.setVideoTimeout(kNoPacketReportMs);
  try {
    streamer.connectVideo(kConnectTimeoutMs, udp ? kUdpUnicast : kOverTcp, 0, 0, kVideo | kAudio, onConnected,
                          nullptr);
  } catch (zelkit::Exception* error) {  // the local UDP sockets could not be opened
    std::printf("cannot receive: %s\n", error->what());
    return 1;
  }

  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  streamer.registerReceiverCallback(false, nullptr, nullptr);  // waits for a running callback
  streamer.disconnectVideo();

  long packets = 0;
  for (int type = 0; type < 256; ++type) {
    if (counts.packets[type] == 0) continue;
    std::printf("payload type %d: %ld packets\n", type, counts.packets[type].load());
    packets += counts.packets[type];
  }
  std::printf("%ld payload bytes in %d s\n", counts.bytes.load(), seconds);
  return packets > 0 ? 0 : 1;
}
