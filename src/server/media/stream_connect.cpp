// Asking the device for media streams, keeping the media session alive and
// ending it.
#include <algorithm>

#include "core/engine/core.h"
#include "core/engine/lock.h"
#include "core/wire/conversions.h"
#include "security/rsa/random.h"
#include "server/media/rtp_streamer_private.h"

namespace zelkit {

namespace {

// Used by startKeepAlive as both the first delay and the period, so a keep-alive is due every 4000
// ms from the connect request until disconnectVideo sets the same timer with zero delay and zero
// period.
constexpr uint32_t KEEP_ALIVE_MS = 4000;
// The source passed to openStreamSocket for sockets opened without a group address; connectStream
// passes the caller's source instead.
constexpr uint32_t SOURCE_IS_DEVICE = 0xFFFFFFFF;

// Turns one flag test into one OR term, so each flag in connectVideo maps to its coding bits in a
// single expression; for example, when(f & 0x0001, 0x0001) gives 0x0001 only if that bit of f is
// set.
uint16_t when(bool condition, uint16_t bits) { return condition ? bits : 0; }

}  // namespace

// Maps one 16-bit flag word onto the transport and coding words of connectPrimitive. For example,
// flags 0x000A gives transport 0x0400, videoCoding 0x0004, audioCoding 0x0001 and no second video,
// and multicastRequest is false because bit 0x0008 is set.
void RtpStreamer::connectVideo(int timeoutMs, unsigned short flags, unsigned char streamParameter,
                               unsigned long sendMask, unsigned long receiveMask, ZelCallback callback, void* context) {
  const unsigned f = flags;
  const uint16_t transport =
      static_cast<uint16_t>((f & 0x0008 ? 0x0400 : 0x0100) | when(f & 0x0001, 0x0001) | when(f & 0x8000, 0x0002));
  const uint16_t videoCoding = when(f & 0x0002, 0x0004) | when(f & 0x0004, 0x8008) | when(f & 0x0200, 0x0040) |
                               when(f & 0x0400, 0x0080) | when(f & 0x0010, 0x4000);
  // Bits 0x0002, 0x0200 and 0x0400 all give audio 0x0001, so setting more than one of them ORs the
  // same bit and changes nothing.
  const uint16_t audioCoding = when(f & 0x0002, 0x0001) | when(f & 0x0004, 0x8000) |
                               when(f & (0x0200 | 0x0400), 0x0001) | when(f & 0x0010, 0x4000) |
                               when(f & 0x0800, 0x0010) | when(f & 0x1000, 0x0002);
  // Bit 0x0040 asks for a second video stream, and bit 0x0010 adds 0x4000 to it as it does to the
  // other two codings.
  const uint16_t secondVideoCoding = f & 0x0040 ? (0x0010 | when(f & 0x0010, 0x4000)) : 0;
  // connectPrimitive puts MULTICAST_REQUEST in the descriptor address only when neither 0x0008 nor
  // 0x0020 is set.
  const bool multicastRequest = (f & (0x0008 | 0x0020)) == 0;
  const auto send = static_cast<uint32_t>(sendMask);
  // The top byte of sendMask becomes the descriptor flags byte. connectPrimitive tests only the
  // low 16 bits of the mask to pick streams, so this byte asks for no stream itself.
  const uint8_t flagsByte = static_cast<uint8_t>(send >> 24);
  // This overload always asks for RTCP acknowledgements; the other overload clears the request
  // when option bit 0x08000000 is set.
  private_->rtcpAckWanted = 1;
  private_->connectPrimitive(*this, timeoutMs, transport, audioCoding, videoCoding, secondVideoCoding, multicastRequest,
                             flagsByte, streamParameter, send, static_cast<uint32_t>(receiveMask), callback, context);
  // The timer may fire before the reply arrives, but onKeepAliveTimer sends nothing while the
  // session id is still 0.
  private_->startKeepAlive(*this);
}

// Takes the codings directly. The low 16 bits of options are the transport and bits 16 to 23 are
// the flags byte; the fifth parameter is ignored. For example, options 0x03010400 gives transport
// 0x0400, flags byte 0x01, 0x4000 ORed into both codings, second video 0x4010, and no multicast
// request because bit 0x0400 is set.
void RtpStreamer::connectVideo(int timeoutMs, unsigned long options, unsigned long videoCoding,
                               unsigned long audioCoding, unsigned long, unsigned char streamParameter,
                               unsigned long sendMask, unsigned long receiveMask, ZelCallback callback, void* context) {
  const auto o = static_cast<uint32_t>(options);
  const uint16_t extended = when(o & 0x02000000, 0x4000);
  const uint16_t secondVideoCoding = o & 0x01000000 ? (0x0010 | extended) : 0;
  // Bit 0x0400 also lies in the transport word, so a transport carrying it never asks for
  // multicast, just as flag 0x0008 in the other overload does.
  const bool multicastRequest = (o & (0x00000400 | 0x04000000)) == 0;
  private_->rtcpAckWanted = (o & 0x08000000) != 0 ? 0 : 1;
  private_->connectPrimitive(*this, timeoutMs, static_cast<uint16_t>(o), static_cast<uint16_t>(audioCoding) | extended,
                             static_cast<uint16_t>(videoCoding) | extended, secondVideoCoding, multicastRequest,
                             static_cast<uint8_t>(o >> 16), streamParameter, static_cast<uint32_t>(sendMask),
                             static_cast<uint32_t>(receiveMask), callback, context);
  private_->startKeepAlive(*this);
}

// Unlike connectPrimitive, this changes neither rtcpAckWanted nor the receiver's tcpMode. The
// payload is the caller's value, then one UDP video descriptor that carries the local port of
// socket 0.
void RtpStreamer::connectNvrVideo(int timeoutMs, unsigned long value, ZelCallback callback, void* context) {
  // The recorder streams video over UDP whatever an earlier request asked for.
  private_->openStreamSocket(*this, 0, nullptr, 0, 0, SOURCE_IS_DEVICE, false);
  ZelOutputStream payload;
  payload.writeULong(value);
  detail::ConnectDescriptor video;
  video.media = detail::MediaVideo;
  video.transport = detail::Transport::Udp;
  {
    detail::CriticalSectionLock setup(&private_->setupLock);
    // Read under setupLock, as connectPrimitive reads its ports.
    video.port = private_->localPort[0];
  }
  detail::writeConnectDescriptor(payload, video);
  // Stored before the request goes out, so onConnectReply finds this caller's callback.
  private_->setConnectCallback(callback, context);
  sendRequest(timeoutMs, detail::MediaCommand::ConnectNvrVideo, payload, detail::RtpStreamerPrivate::onConnectReply,
              this);
  private_->startKeepAlive(*this);
}

// Opens one socket per stream index aimed at addresses[i] as IPv4, with the port passed
// separately. A count of zero or less opens nothing, and entries beyond STREAM_COLUMNS are
// ignored. The address is used as the bytes it holds in memory.
void RtpStreamer::connectStream(unsigned long source, unsigned long const* addresses, unsigned short const* ports,
                                int count) {
  for (int stream = 0; stream < std::min(count, detail::STREAM_COLUMNS); ++stream) {
    const auto address = static_cast<uint32_t>(addresses[stream]);
    sockaddr_in6 group{};
    detail::makeSockaddr(reinterpret_cast<sockaddr*>(&group), AF_INET, reinterpret_cast<const uint8_t*>(&address), 4,
                         0);
    private_->openStreamSocket(*this, stream, reinterpret_cast<sockaddr*>(&group), ports[stream], 0,
                               static_cast<uint32_t>(source), false);
  }
}

// The disconnect is sent before the streams close and the id is cleared. After the id is 0, any
// keep-alive tick that still runs sends nothing, and the timer is then set with zero delay and
// zero period.
void RtpStreamer::disconnectVideo() {
  {
    // The connect reply sets the session id on the worker, under the lock.
    detail::GlobalLock lock;
    sendUnawaited(detail::MediaCommand::DisconnectPrimitive);
  }
  private_->closeAllStreams();
  {
    detail::GlobalLock lock;
    setSessionId(0);
  }
  detail::core().setTimer(0, 0, detail::RtpStreamerPrivate::onKeepAliveTimer, this, nullptr);
}

// The alias is folded into ChannelSendVideo first. A channel outside
// ChannelVideo..ChannelSendVideo or a null key returns -1, and a true flag returns -2 without
// installing anything. A send-video key goes to column 0 of SEND_ROW; every other channel goes to
// RECEIVE_ROW at the column of its own value. The length argument is ignored.
int RtpStreamer::setEncryptionKey(ConnectChannels channel, bool flag, void* key, int) {
  const int slot = channel == ChannelSendVideoAlias ? ChannelSendVideo : channel;
  if (slot < ChannelVideo || slot > ChannelSendVideo || key == nullptr) return -1;
  if (flag) return -2;
  if (slot == ChannelSendVideo)
    private_->receiver->installCipher(detail::SEND_ROW, 0, static_cast<const uint8_t*>(key));
  else
    private_->receiver->installCipher(detail::RECEIVE_ROW, slot, static_cast<const uint8_t*>(key));
  return 0;
}

namespace detail {

// Descriptors go out in a fixed order: received video, other, audio and second video, then sent
// video, other, audio and second video. Only the sent video, audio and second video can carry
// keys, in columns 0, 1 and 2.
void RtpStreamerPrivate::connectPrimitive(RtpStreamer& streamer, int timeoutMs, uint16_t transport,
                                          uint16_t audioCoding, uint16_t videoCoding, uint16_t secondVideoCoding,
                                          bool multicastRequest, uint8_t flags, uint8_t parameter, uint32_t sendMask,
                                          uint32_t receiveMask, ZelCallback callback, void* context) {
  const bool tcp = (transport & Transport::TcpTunnel) != 0;
  {
    CriticalSectionLock setup(&setupLock);
    receiver->tcpMode = tcp ? 1 : 0;
  }
  // In tunnel mode no UDP socket is opened, so the ports sent are whatever localPort already
  // holds.
  if (!tcp) {
    for (int stream = 0; stream < STREAM_COLUMNS; ++stream)
      openStreamSocket(streamer, stream, nullptr, 0, 0, SOURCE_IS_DEVICE, false);
  }
  // The flag is copied into every descriptor through common, and it also makes withKey append a
  // key.
  if (streamer.isEncrypted()) flags |= DescriptorFlags::KeysFollow;

  // Copied once under the lock, so every descriptor of this request uses the same port snapshot.
  uint16_t ports[STREAM_COLUMNS];
  {
    CriticalSectionLock setup(&setupLock);
    std::copy(localPort, localPort + STREAM_COLUMNS, ports);
  }
  const uint32_t address = multicastRequest ? MULTICAST_REQUEST : 0;
  // The received audio and the received second video get the caller's parameter only when the
  // video coding has bit 0x4000; otherwise they get 0.
  const uint8_t audioParameter = (videoCoding & 0x4000) != 0 ? parameter : 0;
  ConnectDescriptor common;
  common.flags = flags;
  common.transport = transport;
  common.line = static_cast<uint8_t>(streamer.getNum());
  auto descriptor = [&](uint8_t clientSends, uint8_t media, uint16_t port, uint8_t byte16, uint16_t coding,
                        uint32_t requestAddress) {
    ConnectDescriptor d = common;
    d.clientSends = clientSends;
    d.media = media;
    d.port = port;
    d.parameter = byte16;
    d.coding = coding;
    d.address = requestAddress;
    return d;
  };

  ZelOutputStream payload;
  const bool keys = (flags & DescriptorFlags::KeysFollow) != 0;
  // Writes the descriptor and then, when keys follow, a fresh key for that column; received
  // descriptors never carry a key from this side.
  auto withKey = [&](const ConnectDescriptor& d, int column) {
    writeConnectDescriptor(payload, d);
    if (keys) makeStreamKey(payload, column);
  };
  if (receiveMask & 1)
    writeConnectDescriptor(payload, descriptor(0, MediaVideo, ports[0], parameter, videoCoding, address));
  if (receiveMask & 4) writeConnectDescriptor(payload, descriptor(0, MediaOther, 0, parameter, 0x0001, 0));
  if (receiveMask & 2)
    writeConnectDescriptor(payload, descriptor(0, MediaAudio, ports[1], audioParameter, audioCoding, address));
  // For example, receiveMask 3 with a second coding yields video on ports[0], audio on ports[1]
  // and video on ports[2].
  if (receiveMask != 0 && secondVideoCoding != 0)
    writeConnectDescriptor(payload, descriptor(0, MediaVideo, ports[2], audioParameter, secondVideoCoding, address));
  if (sendMask & 1) withKey(descriptor(1, MediaVideo, 0, parameter, videoCoding, address), 0);
  if (sendMask & 4) writeConnectDescriptor(payload, descriptor(1, MediaOther, 0, parameter, 0x0001, 0));
  // Sent audio ignores the caller's coding and parameter: it always uses coding 0x0001, parameter
  // 0 and address 0.
  if (sendMask & 2) withKey(descriptor(1, MediaAudio, 0, 0, 0x0001, 0), 1);
  // Any bit in the low 16 bits of sendMask is enough, so even a mask of 0x0008 with a second
  // coding adds this stream.
  if ((sendMask & 0xFFFF) != 0 && secondVideoCoding != 0)
    withKey(descriptor(1, MediaVideo, 0, 0, secondVideoCoding, address), 2);

  setConnectCallback(callback, context);
  streamer.sendRequest(timeoutMs, MediaCommand::ConnectPrimitive, payload, onConnectReply, &streamer);
}

// The key is installed as the send cipher of its column before it is written, so sent packets use
// the same key the peer reads from the request.
void RtpStreamerPrivate::makeStreamKey(ZelOutputStream& payload, int column) {
  uint8_t key[STREAM_KEY_SIZE];
  randomBytes(key, STREAM_KEY_SIZE);
  receiver->installCipher(SEND_ROW, column, key);
  writeKeyItems(payload, key);
}

void RtpStreamerPrivate::setConnectCallback(ZelCallback callback, void* context) {
  GlobalLock lock;
  connectCallback = callback;
  connectContext = context;
}

void RtpStreamerPrivate::startKeepAlive(RtpStreamer& streamer) {
  core().setTimer(KEEP_ALIVE_MS, KEEP_ALIVE_MS, onKeepAliveTimer, &streamer, nullptr);
}

// The id is read under GlobalLock because the connect reply sets it under that lock. A 0 id,
// before the reply or after disconnectVideo, sends no keep-alive.
void RtpStreamerPrivate::onKeepAliveTimer(void* context, ZelHeader&, ZelInputStream&) {
  auto* streamer = static_cast<RtpStreamer*>(context);
  uint32_t sessionId;
  {
    GlobalLock lock;
    sessionId = static_cast<uint32_t>(streamer->getSessionId());
  }
  if (sessionId != 0) streamer->sendUnawaited(MediaCommand::KeepAlive);
}

}  // namespace detail

}  // namespace zelkit
