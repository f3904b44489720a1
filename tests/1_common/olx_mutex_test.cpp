#include "1_common/olx_mutex.h"
#include "1_common/clock.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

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

TEST(OLXMutex, ProcessWideLocksAreDistinct) {
    ASSERT_TRUE(SpecDeviceLock().TryLock(10));
    EXPECT_TRUE(SpecDiscoveryLock().TryLock(10));
    SpecDiscoveryLock().Unlock();
    SpecDeviceLock().Unlock();
}

}  // namespace
}  // namespace prismora
