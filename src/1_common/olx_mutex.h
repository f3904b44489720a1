// OLXMutex: a timed, non-recursive lock that hands itself over in arrival
// order.
// Every attempt and every release writes a log line with the caller's
// thread id, so the log shows how threads interleave.  Waits are measured on
// the monotonic clock (a change of wall-clock time neither shortens nor
// lengthens them) and follow the clock facility's time scale.
//
// Fairness: a thread that finds the lock taken joins a queue.  A release
// gives the lock directly to the first thread in the queue, so the
// releasing thread cannot take it back before that waiter has run, and no
// waiter is overtaken by a thread that asked later.  A waiter whose limit
// runs out leaves the queue; those behind it move up.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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
    // Logs " Un Locking Thread ID <id>", then releases (to the first waiter,
    // when there is one).
    void Unlock();

    // Number of threads waiting in the queue (for tests and diagnostics).
    size_t waiting();

    // For the child of fork(), where only the forking thread exists: the
    // waiters of other threads are dropped, and a lock held by another
    // thread becomes free.  The process-wide locks run this (with their
    // inner mutex taken across fork) through pthread_atfork handlers.
    void prepareFork();
    void parentAfterFork();
    void childAfterFork();

private:
    // Each waiter waits on its own condition variable (it lives on the
    // waiter's stack), so a release wakes exactly the thread it hands the
    // lock to, and the lock object itself holds no condition variable that
    // a vanished waiter could keep busy.
    struct Waiter {
        std::condition_variable turn;
        bool granted = false;
    };

    std::mutex mutex_;
    bool held_ = false;  // while false, the queue is empty
    std::thread::id owner_;
    std::deque<Waiter*> queue_;
};

// Decimal id of the calling thread (the operating system's thread id).
long currentThreadId();

// The two process-wide locks.  Built on first use, never destroyed (a
// thread still waiting at exit, or the child of fork, can always use them),
// and reset in the child of fork.
OLXMutex& SpecDeviceLock();
OLXMutex& SpecDiscoveryLock();

inline constexpr int kExportLockLimitMs = 20000;
inline constexpr int kCollectionLockLimitMs = 100;

}  // namespace prismora
