#pragma once

namespace zelkit::platform {

// Hands the pages of the heap's free memory back to the system, in every
// arena; what is in use stays where it is. Nothing where the C library
// cannot do it.
void returnFreeHeapPages();

}  // namespace zelkit::platform
