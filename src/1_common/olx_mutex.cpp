#include "1_common/olx_mutex.h"

#include "1_common/clock.h"
#include "1_common/fork_guard.h"
#include "1_common/log.h"
#include "1_common/no_destructor.h"

#include "1_common/platform.h"

#include <algorithm>

namespace prismora {

long currentThreadId() { return platform::currentThreadId(); }

bool OLXMutex::TryLock(int limitMs) {
    SpecLogf(" Locking Thread ID %ld", currentThreadId());
    const auto deadline = clock::deadlineAfter(limitMs);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!held_) {
            held_ = true;
            owner_ = std::this_thread::get_id();
            return true;
        }
        Waiter self;
        queue_.push_back(&self);
        // Waiting on a steady_clock time point uses CLOCK_MONOTONIC.
        while (!self.granted) {
            if (self.turn.wait_until(lock, deadline) == std::cv_status::timeout &&
                !self.granted) {
                queue_.erase(std::find(queue_.begin(), queue_.end(), &self));
                break;
            }
        }
        if (self.granted) {
            owner_ = std::this_thread::get_id();
            return true;
        }
    }
    SpecLogWrite("************** Failed to get a lock in OLXMutex::TryLock **************");
    return false;
}

void OLXMutex::Unlock() {
    SpecLogf(" Un Locking Thread ID %ld", currentThreadId());
    std::lock_guard<std::mutex> lock(mutex_);
    owner_ = std::thread::id();
    if (queue_.empty()) {
        held_ = false;
        return;
    }
    // Handed over: the lock stays held, now for the first waiter.  Notified
    // under the mutex, since the waiter's condition variable ends with its
    // TryLock, which cannot return before the mutex is released.
    Waiter* next = queue_.front();
    queue_.pop_front();
    next->granted = true;
    next->turn.notify_one();
}

size_t OLXMutex::waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

void OLXMutex::prepareFork() { mutex_.lock(); }

void OLXMutex::parentAfterFork() { mutex_.unlock(); }

void OLXMutex::childAfterFork() {
    // The queued waiters are threads of the parent; their stacks are never
    // unwound here, so they are forgotten, not woken.
    queue_.clear();
    if (held_ && owner_ != std::this_thread::get_id()) {
        held_ = false;
        owner_ = std::thread::id();
    }
    mutex_.unlock();
}

namespace {

struct ProcessLocks {
    ProcessLocks() {
        // The inner mutexes are taken across fork, so the child sees each
        // lock's state as a whole, never half-way through a change.
        forkguard::add(forkguard::kRankProcessLocks, {&prepare, &parent, &child});
    }
    static ProcessLocks& instance() {
        static NoDestructor<ProcessLocks> locks;
        return locks.get();
    }
    static void prepare() {
        instance().device.prepareFork();
        instance().discovery.prepareFork();
    }
    static void parent() {
        instance().discovery.parentAfterFork();
        instance().device.parentAfterFork();
    }
    static void child() {
        instance().discovery.childAfterFork();
        instance().device.childAfterFork();
    }

    OLXMutex device;
    OLXMutex discovery;
};

}  // namespace

OLXMutex& SpecDeviceLock() { return ProcessLocks::instance().device; }

OLXMutex& SpecDiscoveryLock() { return ProcessLocks::instance().discovery; }

}  // namespace prismora
