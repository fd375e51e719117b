/*
 * Maps socket handles, which are descriptor numbers, to slots that live for the whole process, and
 * coordinates a close with synchronous calls still using the descriptor. A call takes a SocketUse,
 * which counts itself in the slot's users under the slot mutex; when it must wait, it registers
 * the thread's eventfd as a BlockedWaiter and polls the socket and that eventfd together.
 * closeSocket marks the slot Closing, bumps the generation, aborts port operations and signals
 * every registered waiter. The descriptor is then closed by whichever of closeSocket or the last
 * SocketUse::release finds the slot Closing with no users, and adoptDescriptor later resets the
 * slot for a new opening under its lock.
 */
#include "platform/socket_table.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/deadline.h"
#include "platform/errors.h"

namespace zelkit::platform {

namespace {

// Descriptors up to 2^20; slots come in chunks allocated on first use and
// never freed, so a slot pointer stays valid for the life of the process.
constexpr int ChunkBits = 10;
constexpr int ChunkSize = 1 << ChunkBits;
constexpr int ChunkCount = 1024;
std::atomic<SocketSlot*> chunks[ChunkCount];

// The high bits pick the chunk and the low 10 the slot: descriptor 1500 is chunk 1, slot 476. With
// create false, a chunk never made gives null.
SocketSlot* slotAt(int fd, bool create) {
  if (fd < 0 || fd >= ChunkSize * ChunkCount) return nullptr;
  std::atomic<SocketSlot*>& chunk = chunks[fd >> ChunkBits];
  SocketSlot* slots = chunk.load(std::memory_order_acquire);
  if (slots == nullptr) {
    if (!create) return nullptr;
    auto* fresh = new SocketSlot[ChunkSize];
    // When two threads race, the exchange installs one array; the loser deletes its own and uses
    // the winner's, which the failed exchange loaded into slots.
    if (chunk.compare_exchange_strong(slots, fresh, std::memory_order_acq_rel)) {
      slots = fresh;
    } else {
      delete[] fresh;  // another thread made it first; slots holds its chunk
    }
  }
  return &slots[fd & (ChunkSize - 1)];
}

// The descriptor is closed only when no synchronous call uses it any more.
void closeDescriptorIfUnused(SocketSlot& slot) {
  // Called under the slot mutex from release and closeSocket; whichever finds Closing with no
  // users closes the descriptor, once, because state then becomes Free.
  if (slot.state != SlotState::Closing || slot.users > 0) return;
  ::close(slot.fd);
  slot.state = SlotState::Free;
}

// The library treats handle 0 as "no socket": move such a descriptor up and
// keep 0 occupied, so no later socket lands there either.
int moveOffZero(int fd) {
  if (fd != 0) return fd;
  // F_DUPFD_CLOEXEC with 1 gives the lowest free descriptor from 1 up. If /dev/null cannot be
  // opened, 0 is closed and left free.
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
  if (moved < 0) return -1;
  const int placeholder = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (placeholder >= 0) {
    dup2(placeholder, 0);  // replaces the socket at 0
    ::close(placeholder);
  } else {
    ::close(0);
  }
  return moved;
}

// Thread-local holder whose destructor closes the thread's eventfd when the thread exits.
struct ThreadWake {
  int fd = -1;
  ~ThreadWake() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void OperationQueue::push(Overlapped* operation) {
  operation->nextPending = nullptr;
  if (tail != nullptr)
    tail->nextPending = operation;
  else
    head = operation;
  tail = operation;
}

Overlapped* OperationQueue::pop() {
  Overlapped* first = head;
  if (first != nullptr) {
    head = first->nextPending;
    // Emptying the queue resets tail too, so the next push sets head.
    if (head == nullptr) tail = nullptr;
    first->nextPending = nullptr;
  }
  return first;
}

SocketSlot* findSlot(Socket socket) { return slotAt(socket, false); }

Socket adoptDescriptor(int fd, bool stream, bool icmpDatagram) {
  const int moved = moveOffZero(fd);
  if (moved < 0) {
    // errno is saved before close, which may change it.
    const int error = errno;
    ::close(fd);
    setLastSocketErrorFromErrno(error);
    return InvalidSocket;
  }
  SocketSlot* slot = slotAt(moved, true);
  if (slot == nullptr) {
    ::close(moved);
    setLastError(wsa::TooManyOpen);
    return InvalidSocket;
  }
  std::lock_guard<std::mutex> guard(slot->mutex);
  // The increment makes SocketUse holders of an earlier opening of this number see it as no longer
  // open.
  ++slot->generation;
  slot->state = SlotState::Open;
  slot->fd = moved;
  slot->stream = stream;
  slot->icmpDatagram = icmpDatagram;
  slot->nonBlocking.store(false, std::memory_order_relaxed);
  slot->users = 0;
  slot->waiters = nullptr;
  slot->port = nullptr;
  slot->key = 0;
  slot->input = {};
  slot->output = {};
  slot->interest = 0;
  slot->receivesHeld = false;
  return moved;
}

LockedSlot::LockedSlot(Socket socket) {
  SocketSlot* slot = findSlot(socket);
  if (slot != nullptr) {
    guard_ = std::unique_lock<std::mutex>(slot->mutex);
    // The lock is kept only for an Open slot; a Closing or Free slot is unlocked and reported as
    // wsa::NotSocket.
    if (slot->state == SlotState::Open) {
      slot_ = slot;
      return;
    }
    guard_.unlock();
  }
  setLastError(wsa::NotSocket);
}

bool SocketUse::acquire(Socket socket) {
  release();
  LockedSlot slot(socket);
  if (!slot) return false;
  // Counted under the lock, so a concurrent close sees the user and leaves the descriptor to its
  // release.
  ++slot->users;
  slot_ = &*slot;
  generation_ = slot->generation;
  return true;
}

void SocketUse::release() {
  if (slot_ == nullptr) return;
  std::lock_guard<std::mutex> guard(slot_->mutex);
  if (watching_) {
    // The waiter lives inside this SocketUse, so it must be unlinked before the use ends; walking
    // by link pointer removes the head with no special case.
    for (BlockedWaiter** link = &slot_->waiters; *link != nullptr; link = &(*link)->next) {
      if (*link == &waiter_) {
        *link = waiter_.next;
        break;
      }
    }
    watching_ = false;
  }
  --slot_->users;
  closeDescriptorIfUnused(*slot_);
  slot_ = nullptr;
}

bool SocketUse::stillOpen() const {
  std::lock_guard<std::mutex> guard(slot_->mutex);
  return slot_->state == SlotState::Open && slot_->generation == generation_;
}

bool SocketUse::watchClose(int wakeFd) {
  std::lock_guard<std::mutex> guard(slot_->mutex);
  // State is checked and the waiter linked under the same lock closeSocket takes, so a close
  // either comes first and this returns false, or finds the waiter and signals it.
  if (slot_->state != SlotState::Open || slot_->generation != generation_) return false;
  if (!watching_ && wakeFd >= 0) {
    waiter_.wakeFd = wakeFd;
    waiter_.next = slot_->waiters;
    slot_->waiters = &waiter_;
    watching_ = true;
  }
  return true;
}

int threadWakeDescriptor() {
  thread_local ThreadWake wake;
  // Made once per thread on first use; after a failure the next call tries again.
  if (wake.fd < 0) wake.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return wake.fd;
}

void drainWakeDescriptor(int wakeFd) {
  uint64_t count;
  while (read(wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

void signalWakeDescriptor(int wakeFd) {
  const uint64_t one = 1;
  if (write(wakeFd, &one, sizeof one) < 0) {
    // An eventfd write fails only when its counter is full, and then it is readable anyway.
  }
}

bool waitUntilReady(SocketUse& use, short events) { return waitUntilReadyWithin(use, events, -1) > 0; }

int waitUntilReadyWithin(SocketUse& use, short events, int timeoutMs) {
  const int wakeFd = threadWakeDescriptor();
  // Drained before registering, so a signal left from an earlier close does not end the first poll
  // at once.
  drainWakeDescriptor(wakeFd);
  if (!use.watchClose(wakeFd)) {
    setLastError(wsa::Interrupted);
    return -1;
  }
  pollfd fds[2] = {{use.fd(), events, 0}, {wakeFd, POLLIN, 0}};
  const Deadline deadline(timeoutMs);
  for (;;) {
    // Without a wake descriptor the close is noticed by looking now and then.
    int waitMs = deadline.remainingMs();
    // Example: with no eventfd and no limit, the poll runs in 100 ms slices, checking stillOpen
    // after each.
    if (wakeFd < 0 && (waitMs < 0 || waitMs > 100)) waitMs = 100;
    const int ready = poll(fds, wakeFd >= 0 ? 2 : 1, waitMs);
    if (ready < 0 && errno != EINTR) {
      setLastSocketErrorFromErrno(errno);
      return -1;
    }
    // Checked after every poll return, including EINTR and time-outs, so a close takes precedence
    // over readiness.
    if (!use.stillOpen()) {
      setLastError(wsa::Interrupted);
      return -1;
    }
    // Any revents, including an error or hang-up, counts as ready; the next call on the socket
    // reports the failure.
    if (ready > 0 && fds[0].revents != 0) return 1;
    if (ready > 0 && fds[1].revents != 0) drainWakeDescriptor(wakeFd);
    if (deadline.remainingMs() == 0) {
      setLastError(wsa::TimedOut);
      return 0;
    }
  }
}

int closeSocket(Socket socket) {
  LockedSlot slot(socket);
  if (!slot) return -1;
  // The generation bump makes stillOpen and watchClose of current users fail even if the number is
  // reopened before they look.
  slot->state = SlotState::Closing;
  ++slot->generation;
  if (slot->port != nullptr) abortPortOperations(*slot);
  for (BlockedWaiter* waiter = slot->waiters; waiter != nullptr; waiter = waiter->next)
    signalWakeDescriptor(waiter->wakeFd);
  // When a call still holds a use, closing the descriptor is left to its release.
  closeDescriptorIfUnused(*slot);
  return 0;
}

}  // namespace zelkit::platform
