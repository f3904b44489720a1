#include "prismora/system/wake_latency.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace prismora::cli {

namespace {

// The kernel's struct sched_attr (glibc 2.36 has no wrapper for it).
struct SchedAttr {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtimeNs;
    uint64_t deadlineNs;
    uint64_t periodNs;
};

// The slice asked for: the kernel's least, where its default is 3 ms.
constexpr uint64_t kSliceNs = 100000;

}  // namespace

void preferPromptWakeUps() {
#if defined(SYS_sched_getattr) && defined(SYS_sched_setattr)
    SchedAttr attr{};
    if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return;
    if (attr.policy != SCHED_OTHER) return;
    // The size of the struct this code knows; what the kernel returned
    // beyond it is not sent back.
    attr.size = sizeof attr;
    attr.flags = 0;
    attr.runtimeNs = kSliceNs;
    static_cast<void>(::syscall(SYS_sched_setattr, 0, &attr, 0));
#endif
}

}  // namespace prismora::cli
