#include "prismora/system/wake_latency.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

// The calling thread's time slice in ns as the kernel reports it, where it
// does (/proc/thread-self/sched, "se.slice").
std::optional<long long> sliceNs() {
    std::ifstream in("/proc/thread-self/sched");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("se.slice", 0) != 0) continue;
        const size_t colon = line.find(':');
        if (colon != std::string::npos) return std::stoll(line.substr(colon + 1));
    }
    return std::nullopt;
}

}  // namespace

// The short slice is asked for without touching the thread's nice value or
// policy, and a thread under another policy is left as it is.
TEST(WakeLatency, ShortSliceKeepsNiceAndPolicy) {
    std::thread([] {
        const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
        ASSERT_EQ(::setpriority(PRIO_PROCESS, tid, 3), 0);
        const std::optional<long long> before = sliceNs();
        prismora::cli::preferPromptWakeUps();
        EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
        EXPECT_EQ(::getpriority(PRIO_PROCESS, tid), 3);
        // Kernels that report a thread's slice show the one asked for.
        if (before) {
            EXPECT_EQ(sliceNs(), 100000) << "before: " << *before;
        }
    }).join();

    std::thread([] {
        sched_param p{};
        ASSERT_EQ(::sched_setscheduler(0, SCHED_BATCH, &p), 0);
        const std::optional<long long> before = sliceNs();
        prismora::cli::preferPromptWakeUps();
        EXPECT_EQ(::sched_getscheduler(0), SCHED_BATCH);
        EXPECT_EQ(sliceNs(), before);
    }).join();
}
