/*
 * Runs one-shot and periodic timers, each kept as a packet in the timers list and known by its
 * callback and context. remainingMs counts down, and the TPKT word holds the period, where 0 means
 * one-shot. runTimers delivers the timers that are due. timerCursor holds its next entry, and
 * setTimer and removeTimers move it past any timer they free, so a callback may remove timers
 * mid-walk.
 */
#include "core/engine/core.h"
#include "core/engine/lock.h"

namespace zelkit::detail {

namespace {

// Timer packets keep their period in the TPKT word.
uint32_t periodOf(const ZelPacket* timer) { return timer->tpktWord(); }

}  // namespace

// With timeMs 0, every timer with this callback and context is freed. Otherwise the first match is
// reused, unless a payload packet is given, which becomes a new entry.
void Core::setTimer(uint32_t timeMs, uint32_t periodMs, ZelCallback callback, void* context, ZelOutputStream* payload) {
  GlobalLock lock;
  ZelPacket* found = nullptr;
  for (ZelPacket* timer = timers.first(); timer != nullptr;) {
    ZelPacket* next = timer->pNext;
    if (timer->callback == callback && timer->context == context) {
      if (timeMs != 0) {
        found = timer;
        break;
      }
      if (timerCursor == timer) timerCursor = next;
      timers.remove(timer);
      ZelPacket::free(timer);
    }
    timer = next;
  }
  if (timeMs == 0) return;

  ZelPacket* timer;
  if (payload != nullptr && payload->getPacket() != nullptr) {
    timer = payload->extractPacket();
    timers.pushFront(timer);
  } else if (found != nullptr) {
    timer = found;
  } else {
    timer = ZelPacket::alloc(0);
    timer->payloadLength = 0;
    timers.pushFront(timer);
  }
  // For example, setTimer(500, 100, ...) fires first after 500 ms, then every 100 ms.
  timer->remainingMs = static_cast<int32_t>(timeMs);
  timer->callback = callback;
  timer->context = context;
  timer->waiterEvent = nullptr;
  timer->sourceUrl = nullptr;
  timer->setTpktWord(periodMs);
  // The Timer tag in header word 0 is what removeTimers matches on.
  timer->setHeaderWord(0, LocalEvent::Timer);
  timer->setHeaderWord(1, static_cast<uint32_t>(Message) << 24);
  timer->setHeaderWord(2, 0);
  timer->setHeaderWord(3, static_cast<uint32_t>(timer->payloadLength) & 0xFFFF);
  startWorker(false);
}

// The callback argument is ignored: timers are matched by context and the Timer tag only.
void Core::removeTimers(ZelCallback, void* context) {
  GlobalLock lock;
  // Local notifications share the list; they belong to their connection.
  auto removed = [&](const ZelPacket* packet) {
    return packet->headerWord(0) == LocalEvent::Timer && packet->context == context;
  };
  for (ZelPacket* timer = timers.first(); timer != nullptr;) {
    ZelPacket* next = timer->pNext;
    if (removed(timer)) {
      if (timerCursor == timer) timerCursor = next;
      timers.remove(timer);
      ZelPacket::free(timer);
    }
    timer = next;
  }
  // Firings already cloned into the callback queue but not yet run are dropped as well.
  for (ZelPacket* firing = callbackQueue.first(); firing != nullptr;) {
    ZelPacket* next = firing->pNext;
    if (removed(firing)) {
      callbackQueue.remove(firing);
      ZelPacket::free(firing);
    }
    firing = next;
  }
}

int Core::getTimerCount(int item) {
  // Only item 2 is answered, and any other value gives -1.
  if (item != 2) return -1;
  GlobalLock lock;
  int count = 0;
  for (ZelPacket* timer = timers.first(); timer != nullptr; timer = timer->pNext) ++count;
  return count;
}

void Core::runTimers(uint32_t elapsedMs) {
  // A callback may remove timers while it runs: the cursor holds the next
  // entry and removal moves it on.
  for (ZelPacket* timer = timers.first(); timer != nullptr; timer = timerCursor) {
    timerCursor = timer->pNext;
    timer->remainingMs -= static_cast<int32_t>(elapsedMs);
    // A timer is due once its time reaches 0 or less. With 30 ms left and 50 elapsed it reaches
    // -20 and fires, and a periodic one restarts at its full period, so the 20 ms overrun is not
    // carried over.
    if (timer->remainingMs >= 1) continue;
    if (periodOf(timer) != 0) {
      timer->remainingMs = static_cast<int32_t>(periodOf(timer));
      ZelPacket* firing;
      try {
        // A periodic timer delivers a copy and stays in the list.
        firing = ZelPacket::clone(timer);
      } catch (const std::bad_alloc&) {
        log(nullptr, "time", "Out of memory, a firing of timer %p lost", timer->context);
        // The time was already reset above, so only this firing is lost.
        continue;  // the next comes a period later
      }
      deliver(0, firing, nullptr);
    } else {
      // A one-shot timer leaves the list, and its own packet is delivered.
      timers.remove(timer);
      deliver(0, timer, nullptr);
    }
  }
  // Cleared so that later removals do not compare against an entry from this walk.
  timerCursor = nullptr;
}

}  // namespace zelkit::detail
