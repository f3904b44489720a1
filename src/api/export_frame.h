// The frame every export puts around its worker: log the export's name,
// take the lock with the 20 000 ms limit (SPEC_ERR_LOCK_TIMEOUT when it is
// not obtained, with nothing examined or written), call the worker, release
// the lock, return the worker's status unchanged.  A worker that throws
// (out of memory, for instance) yields SPEC_ERR_FAILED; the lock is still
// released and nothing crosses the C boundary.
#pragma once

#include "PrismoraSDK.h"
#include "api/log.h"
#include "api/olx_mutex.h"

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

// The common wrapper: name, SpecDeviceLock, worker, unlock.
template <typename Fn>
int deviceExport(const char* name, Fn&& worker) noexcept {
    guarded(0, [&] {
        SpecLogWrite(name);
        return 0;
    });
    return lockedCall(SpecDeviceLock(), SPEC_ERR_LOCK_TIMEOUT, std::forward<Fn>(worker));
}

}  // namespace prismora
