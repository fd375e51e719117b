// A media session of the server: its streams, its place in the line lists,
// and what it tells about itself.
#include <algorithm>
#include <cstring>

#include "core/engine/lock.h"
#include "server/streaming/media_cipher.h"
#include "server/media/connect_descriptor.h"
#include "server/media/media_socket.h"
#include "server/streaming/media_tables.h"

namespace zelkit {

namespace {

// The value keepAlive_ starts at and that updateKeepAlive restores.
constexpr int32_t KEEP_ALIVE_START = 10;
constexpr uint8_t MULTICAST_REQUEST_BYTES[4] = {0xE0, 0, 0, 0};

// Compares the address bytes in memory order with the marker bytes, so the address must lie in
// network byte order.
bool isMulticastRequest(uint32_t networkAddress) {
  return std::memcmp(&networkAddress, MULTICAST_REQUEST_BYTES, 4) == 0;
}

// Stream types index sockets_ and ciphers_ at type - 1.
bool isStreamType(uint8_t type) { return type >= RtpStreamDescriptor::Video && type <= RtpStreamDescriptor::ThirdStream; }

}  // namespace

// For each stream descriptor, this creates the socket at index type - 1; a repeated type deletes
// the earlier socket. OverTcp streams wait in Connecting. A UDP stream that holds the multicast
// marker uses the line's group when one is set; a marker with no group, or address 0, uses the
// peer address; any other address is kept. With no stream descriptors, line_ stays NO_LINE.
RtpStreamerSession::RtpStreamerSession(RtpStreamDescriptor const* descriptors, int count)
    : descriptors_(nullptr),
      descriptorCount_(0),
      keepAlive_(KEEP_ALIVE_START),
      sessionId_(0),
      line_(detail::NO_LINE),
      sockets_{},
      sequence_{},
      nextInLine_(nullptr),
      disconnected_(false),
      ciphers_{},
      keyedInReply_(0) {
  detail::GlobalLock lock;
  detail::MediaTables& tables = detail::mediaTables();
  if (descriptors != nullptr && count > 0) {
    descriptors_ = new RtpStreamDescriptor[count];
    std::copy(descriptors, descriptors + count, descriptors_);
    descriptorCount_ = count;
  }
  for (int i = 0; i < descriptorCount_; ++i) {
    RtpStreamDescriptor& d = descriptors_[i];
    if (!isStreamType(d.type)) continue;
    const int stream = d.type - 1;
    const uint32_t line = detail::isMediaLine(d.line) ? d.line : 0;
    delete sockets_[stream];
    auto* socket = new detail::MediaSocket();
    sockets_[stream] = socket;
    socket->reset(nullptr);
    if ((d.flags & RtpStreamDescriptor::OverTcp) != 0) {
      socket->setState(detail::MediaSocketState::Connecting);
    } else {
      detail::MediaTables::MulticastTarget group;
      {
        detail::CriticalSectionLock table(&tables.lock);
        group = tables.multicast[line][stream];
      }
      if (group.address != 0 && isMulticastRequest(d.address)) {
        d.address = group.address;
        d.port = group.port;
      } else if (isMulticastRequest(d.address) || d.address == 0) {
        d.address = d.peerAddress;
      }
      socket->openUdp(d.address, d.port);
    }
    if (d.type == RtpStreamDescriptor::Video || line_ == detail::NO_LINE) line_ = line;
  }
  detail::CriticalSectionLock table(&tables.lock);
  sessionId_ = tables.nextSessionId(line_);
  if (detail::isMediaLine(line_)) tables.link(this);
}

// Unlinks under GlobalLock and the table lock, then frees the sockets, ciphers and descriptor
// copy.
RtpStreamerSession::~RtpStreamerSession() {
  {
    // A session leaves its line through transmit; one that did not is taken
    // out here rather than left behind for the walks of the lists.
    detail::GlobalLock lock;
    detail::CriticalSectionLock table(&detail::mediaTables().lock);
    detail::mediaTables().unlink(this);
  }
  for (detail::MediaSocket* socket : sockets_) delete socket;
  for (auto& cipher : ciphers_) delete cipher.load();
  delete[] descriptors_;
}

void RtpStreamerSession::onConnectionEstablished() {}

void RtpStreamerSession::updateKeepAlive() { keepAlive_.store(KEEP_ALIVE_START, std::memory_order_relaxed); }

// False while any stream's socket is missing or still Connecting; a session with no stream
// descriptors counts as ready.
bool RtpStreamerSession::socketsReady() const {
  for (int i = 0; i < descriptorCount_; ++i) {
    const uint8_t type = descriptors_[i].type;
    if (!isStreamType(type)) continue;
    const detail::MediaSocket* socket = sockets_[type - 1];
    if (socket == nullptr || socket->currentState() == detail::MediaSocketState::Connecting) return false;
  }
  return true;
}

bool RtpStreamerSession::hasTcpStream() const {
  for (int i = 0; i < descriptorCount_; ++i)
    if (isStreamType(descriptors_[i].type) && (descriptors_[i].flags & RtpStreamDescriptor::OverTcp) != 0) return true;
  return false;
}

// Starts at 1 and adds one per session the line walk visits; a session off every media line
// reports 1.
int RtpStreamerSession::concurrentStreamCount() const {
  if (!detail::isMediaLine(line_)) return 1;
  detail::MediaTables& tables = detail::mediaTables();
  detail::CriticalSectionLock table(&tables.lock);
  int count = 1;
  tables.forEachInLine(static_cast<int>(line_), [&](RtpStreamerSession*) { ++count; });
  return count;
}

int RtpStreamerSession::activeByLine(int line) {
  if (!detail::isMediaLine(line)) return 0;
  detail::MediaTables& tables = detail::mediaTables();
  detail::CriticalSectionLock table(&tables.lock);
  int count = 0;
  // Counts only sessions whose streams are all ready, so sessions still waiting for a tunnel are
  // left out.
  tables.forEachInLine(line, [&](RtpStreamerSession* session) { count += session->socketsReady() ? 1 : 0; });
  return count;
}

// Line and type are checked before the write, and -1 means nothing was stored. The group applies
// to sessions constructed later, and each call overwrites the line's noKeepAlive.
int RtpStreamerSession::setMulticastAddress(unsigned line, RtpStreamDescriptor::Type type, unsigned long address,
                                            unsigned short port, bool noKeepAlive) {
  if (line >= static_cast<unsigned>(detail::MEDIA_LINES) || !isStreamType(type)) return -1;
  detail::MediaTables& tables = detail::mediaTables();
  detail::CriticalSectionLock table(&tables.lock);
  tables.multicast[line][type - 1] = {static_cast<uint32_t>(address), port};
  tables.noKeepAlive[line] = noKeepAlive ? 1 : 0;
  return 0;
}

RtpStreamerSessionRef RtpStreamerSession::handle() {
  detail::GlobalLock lock;
  return RtpStreamerSessionRef(self_);
}

// For example, with two descriptors and keyedInReply_ 1: item 1 maps to descriptor 0, the next
// descriptor's item is 1 + 1 + STREAM_KEY_ITEMS + 1 = 7, and items 2 to 6 map to -1.
int RtpStreamerSession::descriptorAtReplyItem(unsigned index) const {
  // The reply puts five items (four key items and the end item) behind
  // each descriptor that got a key.
  unsigned item = 1;
  for (int i = 0; i < descriptorCount_; ++i) {
    if (item == index) return i;
    item += 1;
    // Only the first 32 descriptors can have keys counted, since keyedInReply_ has 32 bits.
    if (i < 32 && (keyedInReply_ & (1u << i)) != 0) item += detail::STREAM_KEY_ITEMS + 1;
  }
  return -1;
}

}  // namespace zelkit
