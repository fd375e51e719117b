#include <algorithm>
#include <cstring>

#include "core/connection/connection.h"
#include "core/engine/lock.h"
#include "platform/completion_port.h"
#include "zelkit/server.h"

namespace zelkit::detail {

void Connection::startReceive(void* buffer, uint32_t length) {
  if (socketHandle <= 0) return;
  const uint32_t ticket = stampNextTicket(receiveOp);
  const uint32_t error = platform::startReceive(socketHandle, buffer, length, &receiveOp.record);
  if (error != 0) {
    close(LocalEvent::ConnectionClosed, "Error setting up reader (%d).", error);
    return;
  }
  receiveTicket = ticket;
  receiveLength = length;
  if (session != nullptr) session->retain();
}

uint32_t Connection::stampNextTicket(IoOperation& operation) {
  if (++lastTicket == 0) ++lastTicket;  // 0 stands for none
  operation.record.ticket = lastTicket;
  return lastTicket;
}

bool Connection::claimCompletion(uint32_t mode, uint32_t ticket) {
  uint32_t& outstanding = mode == ConnectionReceive ? receiveTicket : sendTicket;
  if (ticket == 0 || ticket != outstanding) return false;
  outstanding = 0;
  return true;
}

void Connection::startHeaderReceive() {
  receivePhase = ReceivePhase::Header;
  if (inbox == nullptr) inbox = new uint8_t[INBOX_CAPACITY];
  // Behind a fragment that more follow, the next frame is most likely the
  // next one: only its head is read ahead, and all of its body straight
  // into its place.
  const bool headOnly = fragmentFollows && inboxLength < FRAME_HEADER_SIZE;
  const int room = headOnly ? FRAME_HEADER_SIZE - inboxLength : INBOX_CAPACITY - inboxLength;
  startReceive(inbox + inboxLength, static_cast<uint32_t>(room));
}

void Connection::startDatagramReceive() {
  receivePhase = ReceivePhase::Datagram;
  tpktWord = 51;
  if (receivePacket == nullptr) receivePacket = ZelPacket::alloc(DATAGRAM_PACKET_CAPACITY);
  startReceive(receivePacket->wire + TPKT_HEADER_SIZE, DATAGRAM_RECEIVE_SIZE);
}

void Connection::onReceived(uint32_t bytes) {
  // No count, however wrong, moves an offset past the buffer it was given.
  if (bytes > receiveLength) {
    close(LocalEvent::ConnectionClosed, "Receive of %d bytes overran its buffer", bytes);
    return;
  }
  // One clock read per receive, however many frames it carries.
  lastActivityTick = tickCount();
  switch (receivePhase) {
    case ReceivePhase::Datagram:
      onDatagram(bytes);
      return;
    case ReceivePhase::Tls:
      onSslReceived(bytes);
      return;
    case ReceivePhase::Http:
      onHttpReceived(bytes);
      return;
    case ReceivePhase::Discard:
      discardInput(bytes);
      return;
    case ReceivePhase::Header:
      inboxLength += static_cast<int>(bytes);
      parseInbox();
      return;
    case ReceivePhase::Body: {
      receiveRemaining -= static_cast<int32_t>(bytes);
      if (receiveRemaining > 0) {
        startReceive(receiveEnd - receiveRemaining, static_cast<uint32_t>(receiveRemaining));
        return;
      }
      const uint32_t generation = socketGeneration;
      if (finishFrame() && socketStillOpen(generation)) parseInbox();  // empty: the next read
      return;
    }
  }
}

ZelPacket* Connection::newReceivePacket(const uint8_t* tpkt) {
  const int payloadLength = readBE16(tpkt + 2) - FRAME_HEADER_SIZE;
  ZelPacket* packet = ZelPacket::alloc(payloadLength);
  packet->payloadLength = payloadLength;
  packet->sourceUrl = url;
  packet->context = nullptr;
  packet->waiterEvent = nullptr;
  return packet;
}

void Connection::parseInbox() {
  // Dispatch may run callbacks with the lock released; if the socket is
  // closed meanwhile, what is left in the buffer belongs to no one.
  const uint32_t generation = socketGeneration;
  int offset = 0;
  bool paused = false;
  while (inboxLength - offset >= TPKT_HEADER_SIZE) {
    // The frames left in the buffer wait there while reading is paused.
    if (pauseReadingIfFull()) {
      paused = true;
      break;
    }
    const uint8_t* frame = inbox + offset;
    const int frameLength = readBE16(frame + 2);
    if (frame[0] != 3 || frameLength < FRAME_HEADER_SIZE) {
      closeOnBadFrame("Tpkt header mismatch", 0);
      return;
    }
    // The header tells where the rest of the frame goes.
    if (inboxLength - offset < FRAME_HEADER_SIZE) break;
    if (!beginFrame(frame)) return;
    const int buffered = std::min(inboxLength - offset - FRAME_HEADER_SIZE, static_cast<int>(receiveRemaining));
    std::memcpy(receiveEnd - receiveRemaining, frame + FRAME_HEADER_SIZE, static_cast<std::size_t>(buffered));
    offset += FRAME_HEADER_SIZE + buffered;
    receiveRemaining -= buffered;
    if (receiveRemaining > 0) {
      // The rest is read straight into its place.
      inboxLength = 0;
      receivePhase = ReceivePhase::Body;
      startReceive(receiveEnd - receiveRemaining, static_cast<uint32_t>(receiveRemaining));
      return;
    }
    if (!finishFrame() || !socketStillOpen(generation)) return;
  }
  // A frame head that arrived in part waits at the front for its other bytes.
  inboxLength -= offset;
  std::memmove(inbox, inbox + offset, static_cast<std::size_t>(inboxLength));
  receivePhase = ReceivePhase::Header;
  if (paused || pauseReadingIfFull()) return;
  startHeaderReceive();
}

bool Connection::beginFrame(const uint8_t* head) {
  const int bodyLength = readBE16(head + 2) - FRAME_HEADER_SIZE;
  std::memcpy(frameHead, head, FRAME_HEADER_SIZE);
  receiveRemaining = bodyLength;
  const uint32_t generation = socketGeneration;
  uint8_t* place = placeInChain(head, bodyLength);
  if (place == nullptr) {
    if (!socketStillOpen(generation)) return false;
    receivePacket = newReceivePacket(head);
    std::memcpy(receivePacket->wire, head, FRAME_HEADER_SIZE);
    place = receivePacket->payload();
  }
  receiveEnd = place + bodyLength;
  return true;
}

bool Connection::finishFrame() {
  receiveEnd = nullptr;
  if (receiveChain != nullptr) return completeFragment();
  ZelPacket* packet = receivePacket;
  receivePacket = nullptr;
  return completeFrame(packet);
}

bool Connection::completeFrame(ZelPacket* packet) {
  fragmentFollows = false;
  if (hasLog()) logPacket("recv", packet);
  if (packet->mode() & ModeValueTable) {
    // The header then gives the payload length; the table follows it.
    const int declared = static_cast<int>(packet->headerWord(3) & 0xFFFF);
    if (declared > packet->payloadLength) {
      ZelPacket::free(packet);
      closeOnBadFrame("Tpkt header mismatch", 0);
      return false;
    }
    packet->payloadLength = declared;
  }
  if (ZelPacket* whole = settleUnjoinedFrame(packet)) dispatchWhole(whole);
  return true;
}

void Connection::dispatchWhole(ZelPacket* whole) {
  if (session != nullptr)
    session->dispatch(whole);
  else
    dispatchPacket(whole);
}

void Connection::closeOnBadFrame(const char* reasonFormat, uint32_t argument) {
  // The sends deferred to the end of this completion would find the socket
  // closed. (The receive's reference on the session keeps this alive.)
  const uint32_t generation = socketGeneration;
  if (sendDeferred) {
    core().forgetDeferredSend(this);
    if (readyToSend()) sendQueued();
  }
  if (socketStillOpen(generation)) close(LocalEvent::ConnectionClosed, reasonFormat, argument);
}

void Connection::onDatagram(uint32_t bytes) {
  const uint32_t generation = socketGeneration;
  // A datagram shorter than the header carries nothing to dispatch.
  if (bytes >= static_cast<uint32_t>(ZEL_HEADER_SIZE)) {
    ZelPacket* packet = receivePacket;
    receivePacket = nullptr;
    packet->payloadLength = static_cast<int32_t>(bytes) - ZEL_HEADER_SIZE;
    packet->sourceUrl = url;
    packet->context = nullptr;
    packet->waiterEvent = nullptr;
    if (hasLog()) logPacket("recv", packet);
    dispatchPacket(packet);
  }
  if (socketStillOpen(generation)) startDatagramReceive();
}

}  // namespace zelkit::detail
