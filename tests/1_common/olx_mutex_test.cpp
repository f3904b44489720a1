#include "1_common/olx_mutex.h"
#include "1_common/clock.h"
#include "support/fork_child.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace prismora {
namespace {

using test::findLine;
using test::LogCapture;

const std::string kBanner =
    "************** Failed to get a lock in OLXMutex::TryLock **************";

std::string lockLine(long id) { return " Locking Thread ID " + std::to_string(id); }
std::string unlockLine(long id) { return " Un Locking Thread ID " + std::to_string(id); }

TEST(OLXMutex, LogsTheThreadIdAroundEachAcquisitionAndRelease) {
    OLXMutex mutex;
    LogCapture log;
    ASSERT_TRUE(mutex.TryLock(1000));
    mutex.Unlock();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], lockLine(currentThreadId()));
    EXPECT_EQ(lines[1], unlockLine(currentThreadId()));
}

TEST(OLXMutex, SecondThreadWaitsAndItsAttemptIsLoggedBeforeTheFirstRelease) {
    OLXMutex mutex;
    std::atomic<long> firstId{0}, secondId{0};
    std::atomic<bool> firstHolds{false};
    std::atomic<bool> secondGotIt{false};
    std::atomic<bool> secondGotItWhileFirstHeld{false};
    std::atomic<bool> firstReleased{false};

    LogCapture log;
    std::thread first([&] {
        firstId = currentThreadId();
        ASSERT_TRUE(mutex.TryLock(20000));
        firstHolds = true;
        // Give the second thread ample time to log its attempt and block.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        firstReleased = true;
        mutex.Unlock();
    });
    while (!firstHolds) std::this_thread::yield();
    std::thread second([&] {
        secondId = currentThreadId();
        const bool got = mutex.TryLock(20000);
        secondGotIt = got;
        secondGotItWhileFirstHeld = got && !firstReleased;
        if (got) mutex.Unlock();
    });
    first.join();
    second.join();
    const auto lines = log.lines();

    EXPECT_TRUE(secondGotIt);
    EXPECT_FALSE(secondGotItWhileFirstHeld);
    const int a = findLine(lines, lockLine(firstId));
    const int b = findLine(lines, lockLine(secondId));
    const int ua = findLine(lines, unlockLine(firstId));
    const int ub = findLine(lines, unlockLine(secondId));
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_LT(a, b);
    EXPECT_LT(b, ua) << "the second attempt is logged before the first release";
    EXPECT_LT(ua, ub);
    EXPECT_EQ(findLine(lines, kBanner), -1);
}

TEST(OLXMutex, IsNotRecursiveAndFailsAfterTheLimitWithTheBanner) {
    ASSERT_TRUE(clock::setTimeScale(0.001));  // 20 000 ms become 20 ms
    OLXMutex mutex;
    ASSERT_TRUE(mutex.TryLock(20000));
    LogCapture log;
    EXPECT_FALSE(mutex.TryLock(20000));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], lockLine(currentThreadId())) << "the attempt is logged before it fails";
    EXPECT_EQ(lines[1], kBanner);
    mutex.Unlock();
    EXPECT_TRUE(mutex.TryLock(0)) << "free again after the release";
    mutex.Unlock();
}

// Waits (without a time limit of its own) until `n` threads are queued.
void waitForQueue(OLXMutex& mutex, size_t n) {
    while (mutex.waiting() < n) std::this_thread::yield();
}

// Threads that queue one after another while the lock is held, each taking
// it once: the order in which they got it, and whether each got it.
class Arrivals {
public:
    explicit Arrivals(int count) : results_(static_cast<size_t>(count)) {
        for (auto& r : results_) r = -1;
        threads_.resize(static_cast<size_t>(count));
    }
    ~Arrivals() {
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }

    // Starts thread `index` asking with `limitMs`; each time it gets the
    // lock it records its index and releases at once; it asks `times` times
    // in a row.
    void start(OLXMutex& mutex, int index, int limitMs, int times = 1) {
        threads_[static_cast<size_t>(index)] = std::thread([this, &mutex, index, limitMs, times] {
            bool got = true;
            for (int k = 0; k < times && got; ++k) {
                got = mutex.TryLock(limitMs);
                if (got) {
                    std::lock_guard<std::mutex> lock(orderMutex_);
                    order_.push_back(index);
                }
                if (got) mutex.Unlock();
            }
            results_[static_cast<size_t>(index)] = got ? 1 : 0;
        });
    }
    // -1 while thread `index` is still trying, else 1 (got it) or 0.
    int result(int index) const { return results_[static_cast<size_t>(index)]; }
    void join(int index) { threads_[static_cast<size_t>(index)].join(); }
    std::vector<int> order() {
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
        return order_;
    }

private:
    std::mutex orderMutex_;
    std::vector<int> order_;
    std::vector<std::atomic<int>> results_;
    std::vector<std::thread> threads_;
};

// Each thread asks again right after its release, behind all the threads
// that queued before the first release: it must not overtake any of them.
// (The order of the second round follows the order of those second
// requests, which the threads make as they are scheduled.)
TEST(OLXMutex, WaitersGetTheLockInArrivalOrder) {
    OLXMutex mutex;
    ASSERT_TRUE(mutex.TryLock(0));
    constexpr int kThreads = 8;
    Arrivals arrivals(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        arrivals.start(mutex, i, 600000, 2);
        waitForQueue(mutex, static_cast<size_t>(i) + 1);
    }
    mutex.Unlock();
    std::vector<int> expected;
    for (int i = 0; i < kThreads; ++i) expected.push_back(i);
    const std::vector<int> order = arrivals.order();
    ASSERT_EQ(order.size(), 2u * kThreads);
    EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + kThreads), expected);
    std::vector<int> second(order.begin() + kThreads, order.end());
    std::sort(second.begin(), second.end());
    EXPECT_EQ(second, expected);
    EXPECT_EQ(mutex.waiting(), 0u);
}

TEST(OLXMutex, AReleasingThreadCannotTakeTheLockBackFromAWaiter) {
    OLXMutex mutex;
    ASSERT_TRUE(mutex.TryLock(0));
    std::atomic<bool> waiterHolds{false};
    std::atomic<bool> release{false};
    std::thread waiter([&] {
        if (!mutex.TryLock(600000)) return;
        waiterHolds = true;
        while (!release) std::this_thread::yield();
        mutex.Unlock();
    });
    waitForQueue(mutex, 1);
    mutex.Unlock();
    // The lock went to the waiter at the release, whether or not it has run
    // since: asking again at once does not get it.
    EXPECT_FALSE(mutex.TryLock(0));
    release = true;
    waiter.join();
    EXPECT_TRUE(waiterHolds);
    EXPECT_TRUE(mutex.TryLock(0));
    mutex.Unlock();
}

TEST(OLXMutex, AWaiterWhoseLimitRunsOutLeavesTheQueueWithoutBlockingTheOthers) {
    OLXMutex mutex;
    ASSERT_TRUE(mutex.TryLock(0));
    Arrivals arrivals(3);
    arrivals.start(mutex, 0, 600000);
    waitForQueue(mutex, 1);
    arrivals.start(mutex, 1, 200);  // runs out while the lock is held
    while (mutex.waiting() < 2 && arrivals.result(1) < 0) std::this_thread::yield();
    // Thread 2 queues behind it (on a slow machine, perhaps after it left).
    arrivals.start(mutex, 2, 600000);
    arrivals.join(1);
    EXPECT_EQ(arrivals.result(1), 0) << "the short attempt fails while the lock is held";
    waitForQueue(mutex, 2);
    EXPECT_EQ(mutex.waiting(), 2u);
    mutex.Unlock();
    EXPECT_EQ(arrivals.order(), (std::vector<int>{0, 2}));
    EXPECT_EQ(mutex.waiting(), 0u);
    EXPECT_TRUE(mutex.TryLock(0)) << "free once every waiter is served";
    mutex.Unlock();
}

// A host forks while one of its threads holds the device lock and another
// waits for it.  The child has neither thread: it must find the lock free,
// and its exit() must not wait for the vanished waiter.
TEST(OLXMutex, TheChildOfForkFindsTheProcessWideLocksFreeAndExits) {
    if (!test::forkAvailable()) GTEST_SKIP() << "no fork() on this platform";
    OLXMutex& device = SpecDeviceLock();
    std::atomic<bool> holds{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        if (!device.TryLock(600000)) return;
        holds = true;
        while (!release) std::this_thread::yield();
        device.Unlock();
    });
    while (!holds) std::this_thread::yield();
    std::thread waiter([&] {
        if (device.TryLock(600000)) device.Unlock();
    });
    waitForQueue(device, 1);
    ASSERT_TRUE(SpecDiscoveryLock().TryLock(0));  // held by the forking thread itself

    const test::ChildOutcome child = test::runInForkedChild([] {
        if (!SpecDeviceLock().TryLock(0)) return 10;  // still held by a thread that is gone
        SpecDeviceLock().Unlock();
        if (SpecDeviceLock().waiting() != 0) return 11;
        SpecDiscoveryLock().Unlock();  // the child's own thread still holds this one
        if (!SpecDiscoveryLock().TryLock(0)) return 12;
        SpecDiscoveryLock().Unlock();
        return 0;
    });
    SpecDiscoveryLock().Unlock();
    release = true;
    holder.join();
    waiter.join();
    EXPECT_FALSE(child.hung) << "the child's exit() hung";
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.result, 0);
    EXPECT_TRUE(child.exitCodeAsExpected()) << child.exitCode;
}

TEST(OLXMutex, ProcessWideLocksAreDistinct) {
    ASSERT_TRUE(SpecDeviceLock().TryLock(10));
    EXPECT_TRUE(SpecDiscoveryLock().TryLock(10));
    SpecDiscoveryLock().Unlock();
    SpecDeviceLock().Unlock();
}

}  // namespace
}  // namespace prismora
