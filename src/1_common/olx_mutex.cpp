#include "1_common/olx_mutex.h"

#include "1_common/log.h"
#include "1_common/clock.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace prismora {

// The operating system's own id of the thread (what its debuggers and
// process tools show), not the C++ library's.
#ifdef _WIN32
long currentThreadId() { return static_cast<long>(::GetCurrentThreadId()); }
#else
long currentThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }
#endif

bool OLXMutex::TryLock(int limitMs) {
    SpecLogf(" Locking Thread ID %ld", currentThreadId());
    const auto deadline = clock::deadlineAfter(limitMs);
    {
        // Waiting on a steady_clock time point uses CLOCK_MONOTONIC.
        std::unique_lock<std::mutex> lock(mutex_);
        if (released_.wait_until(lock, deadline, [this] { return !held_; })) {
            held_ = true;
            return true;
        }
    }
    SpecLogWrite("************** Failed to get a lock in OLXMutex::TryLock **************");
    return false;
}

void OLXMutex::Unlock() {
    SpecLogf(" Un Locking Thread ID %ld", currentThreadId());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
    }
    released_.notify_one();
}

OLXMutex& SpecDeviceLock() {
    static OLXMutex lock;
    return lock;
}

OLXMutex& SpecDiscoveryLock() {
    static OLXMutex lock;
    return lock;
}

}  // namespace prismora
