#include "1_common/wait_cancel.h"

#include "1_common/olx_mutex.h"

#include <atomic>

namespace prismora::waits {
namespace {

std::atomic<uint64_t>& epochCounter() {
    static std::atomic<uint64_t> counter{1};
    return counter;
}

thread_local int giveWayDepth = 0;

}  // namespace

uint64_t epoch() { return epochCounter().load(); }

void endWaits() { epochCounter().fetch_add(1); }

GiveWayScope::GiveWayScope() { ++giveWayDepth; }
GiveWayScope::~GiveWayScope() { --giveWayDepth; }

bool waitEnded(uint64_t startEpoch) {
    if (epochCounter().load() != startEpoch) return true;
    return giveWayDepth > 0 && SpecDeviceLock().waiting() > 0;
}

}  // namespace prismora::waits
