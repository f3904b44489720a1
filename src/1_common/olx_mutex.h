// OLXMutex: a timed, non-recursive lock.
// Every attempt and every release writes a log line with the caller's
// thread id, so the log shows how threads interleave.  Waits are measured on
// the monotonic clock (a change of wall-clock time neither shortens nor
// lengthens them) and follow the process-wide time scale.
#pragma once

#include <condition_variable>
#include <mutex>

namespace prismora {

class OLXMutex {
public:
    OLXMutex() = default;
    OLXMutex(const OLXMutex&) = delete;
    OLXMutex& operator=(const OLXMutex&) = delete;

    // Logs " Locking Thread ID <id>", then tries for at most limitMs
    // (nominal) milliseconds.  On failure logs the failure banner and
    // returns false.  A thread that already holds the lock waits like any
    // other and fails.
    bool TryLock(int limitMs);
    // Logs " Un Locking Thread ID <id>", then releases.
    void Unlock();

private:
    // A flag guarded by a mutex and a condition variable rather than a
    // timed mutex: a second attempt by the holding thread is then a plain
    // wait that runs out, not undefined behaviour.
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
};

// Decimal id of the calling thread (the operating system's thread id).
long currentThreadId();

// The two process-wide locks.
OLXMutex& SpecDeviceLock();
OLXMutex& SpecDiscoveryLock();

inline constexpr int kExportLockLimitMs = 20000;
inline constexpr int kCollectionLockLimitMs = 100;

}  // namespace prismora
