// Waits that another thread can end: a request that waits for an
// instrument's trigger holds the device lock for as long as the trigger
// takes, so the calls that must not wait behind it (termination, a change of
// trigger mode) end it from outside the lock.  Such a wait runs in slices
// through the clock facility and, between slices, asks waitEnded() with the
// epoch it began at.
#pragma once

#include <cstdint>

namespace prismora::waits {

// The current epoch; a wait remembers it when it begins.
uint64_t epoch();
// Ends every wait begun before this call (a new epoch).  Any thread, no lock.
void endWaits();

// While alive, the calling thread's waits also end as soon as another
// thread waits for the device lock (the collection thread gives way to the
// exports).  Nestable.
class GiveWayScope {
public:
    GiveWayScope();
    ~GiveWayScope();
    GiveWayScope(const GiveWayScope&) = delete;
    GiveWayScope& operator=(const GiveWayScope&) = delete;
};

// True when a wait begun at `startEpoch` is to end now.
bool waitEnded(uint64_t startEpoch);

}  // namespace prismora::waits
