// The tool's signal watch, in a process of its own per test (CTest runs
// each test alone): a real SIGTERM sent to the process.
#include "prismora/system/interrupt.h"
#include "prismora/system/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace prismora::cli {
namespace {

bool blockedHere(int sig) {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, sig) == 1;
}

// Waits (generously: the machine may be busy) until `done` holds.
template <typename F>
bool eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(InterruptWatch, StopsWorkOnItsOwnThreadAndWhenTheSignalCameBeforeIt) {
    EXPECT_FALSE(interrupted());
    EXPECT_NO_THROW(throwIfInterrupted());
    std::atomic<int> calls{0};
    std::atomic<bool> onCaller{false};
    const std::thread::id caller = std::this_thread::get_id();
    {
        InterruptWatch watch([&] {
            if (std::this_thread::get_id() == caller) onCaller = true;
            ++calls;
        });
        // The signals go to the watch's thread, not to this one or the
        // threads it starts (their system calls are not cut short).
        EXPECT_TRUE(blockedHere(SIGINT));
        EXPECT_TRUE(blockedHere(SIGTERM));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(calls.load(), 0) << "called back without a signal";
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        ASSERT_TRUE(eventually([&] { return calls.load() > 0; }));
        // Called again while it lives, for work that started late.
        const int seen = calls.load();
        EXPECT_TRUE(eventually([&] { return calls.load() > seen; }));
    }
    EXPECT_FALSE(onCaller.load());
    EXPECT_TRUE(interrupted());
    try {
        throwIfInterrupted();
        ADD_FAILURE() << "no CliError after the signal";
    } catch (const CliError& e) {
        EXPECT_EQ(e.exitCode(), kExitCancelled);
    }
    const int before = calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(calls.load(), before) << "called back after the watch ended";

    // A watch that begins after the signal stops its work at once.
    std::atomic<bool> late{false};
    InterruptWatch second([&] { late = true; });
    EXPECT_TRUE(eventually([&] { return late.load(); }));
}

}  // namespace
}  // namespace prismora::cli
