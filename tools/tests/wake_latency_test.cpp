#include "prismora/system/wake_latency.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

namespace {

struct Attr {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtimeNs;
    uint64_t deadlineNs;
    uint64_t periodNs;
};

Attr current() {
    Attr a{};
    EXPECT_EQ(::syscall(SYS_sched_getattr, 0, &a, sizeof a, 0), 0);
    return a;
}

}  // namespace

// The short slice is asked for without touching the thread's nice value or
// policy, and a thread under another policy is left as it is.
TEST(WakeLatency, ShortSliceKeepsNiceAndPolicy) {
    std::thread([] {
        const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
        ASSERT_EQ(::setpriority(PRIO_PROCESS, tid, 3), 0);
        const Attr before = current();
        prismora::cli::preferPromptWakeUps();
        const Attr after = current();
        EXPECT_EQ(after.policy, static_cast<uint32_t>(SCHED_OTHER));
        EXPECT_EQ(after.nice, 3);
        EXPECT_EQ(::getpriority(PRIO_PROCESS, tid), 3);
        // Kernels that report a normal thread's slice show the one asked for.
        if (before.runtimeNs != 0) {
            EXPECT_EQ(after.runtimeNs, 100000u) << "before: " << before.runtimeNs;
        }
    }).join();

    std::thread([] {
        sched_param p{};
        ASSERT_EQ(::sched_setscheduler(0, SCHED_BATCH, &p), 0);
        const Attr before = current();
        prismora::cli::preferPromptWakeUps();
        const Attr after = current();
        EXPECT_EQ(after.policy, static_cast<uint32_t>(SCHED_BATCH));
        EXPECT_EQ(after.runtimeNs, before.runtimeNs);
    }).join();
}
