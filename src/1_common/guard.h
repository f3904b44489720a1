// Scope guards shared by the exports and by the workers that take the device
// lock themselves (the collection step, the search's pause of collection):
// a callable run with every exception turned into a status, a lock released
// when its scope ends, and a worker run under a timed lock.
#pragma once

#include "PrismoraSDK.h"
#include "1_common/olx_mutex.h"

#include <utility>

namespace prismora {


// Runs a callable and turns any exception into `onThrow`.
template <typename Result, typename Fn>
Result guarded(Result onThrow, Fn&& fn) noexcept {
    try {
        return std::forward<Fn>(fn)();
    } catch (...) {
        return onThrow;
    }
}

// Releases an OLXMutex when the scope ends (also on an exception).
class LockRelease {
public:
    explicit LockRelease(OLXMutex& lock) : lock_(lock) {}
    LockRelease(const LockRelease&) = delete;
    LockRelease& operator=(const LockRelease&) = delete;
    ~LockRelease() { lock_.Unlock(); }

private:
    OLXMutex& lock_;
};

// Takes `lock` (already logged by the caller or not) and runs the worker.
// `onLockFailure` is what the export returns when the lock is not obtained.
template <typename Fn>
int lockedCall(OLXMutex& lock, int onLockFailure, Fn&& worker) noexcept {
    if (!guarded(false, [&] { return lock.TryLock(kExportLockLimitMs); })) return onLockFailure;
    LockRelease release(lock);
    return guarded(SPEC_ERR_FAILED, std::forward<Fn>(worker));
}

}  // namespace prismora
