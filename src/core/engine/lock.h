#pragma once

#include "common/never_destroyed.h"
#include "platform/sync.h"

namespace zelkit::detail {

// A recursive lock for a single object (replay controllers, streamer
// sessions, the server, the packet pool).
class CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void enter() { lock_.lock(); }
  void leave() { lock_.unlock(); }

 private:
  platform::RecursiveLock lock_;
};

class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CriticalSection* section) : section_(section) { section_->enter(); }
  ~CriticalSectionLock() { section_->leave(); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CriticalSection* section_;
};

// The one library-wide lock: guards the core, the connections and their
// queues, the timers, the callback queue and the armed streams. Constant
// initialised, so usable by static initialisers before main; taken inline,
// several times for every request.
extern constinit NeverDestroyed<platform::RecursiveLock> libraryLock;

inline void lockGlobal() { libraryLock->lock(); }
inline void unlockGlobal() { libraryLock->unlock(); }
// Releases the library lock completely around a blocking wait and returns
// the depth to take it again at (callers that wait with the lock held).
inline int releaseGlobalCompletely() { return libraryLock->releaseAll(); }
inline void reacquireGlobal(int depth) { libraryLock->reacquire(depth); }
inline bool globalLockHeld() { return libraryLock->heldByCurrentThread(); }

class GlobalLock {
 public:
  GlobalLock() { lockGlobal(); }
  ~GlobalLock() { unlockGlobal(); }
  GlobalLock(const GlobalLock&) = delete;
  GlobalLock& operator=(const GlobalLock&) = delete;
};

// Lets go of the library lock completely for a scope and takes it back at
// the same depth however the scope ends, an exception included: the guards
// of the callers let go of it again.
class GlobalUnlock {
 public:
  GlobalUnlock() : depth_(releaseGlobalCompletely()) {}
  ~GlobalUnlock() { reacquireGlobal(depth_); }
  GlobalUnlock(const GlobalUnlock&) = delete;
  GlobalUnlock& operator=(const GlobalUnlock&) = delete;

 private:
  int depth_;
};

}  // namespace zelkit::detail
