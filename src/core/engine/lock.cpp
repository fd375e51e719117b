/*
 * Defines the library-wide recursive lock, never destroyed.
 */
#include "core/engine/lock.h"

namespace zelkit::detail {

constinit NeverDestroyed<platform::RecursiveLock> libraryLock;

}  // namespace zelkit::detail
