// The operating-system services of platform.h on Linux.
#include "1_common/platform.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace prismora::platform {

long currentThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

long currentProcessId() { return static_cast<long>(::getpid()); }

// Not needed here: the collection thread is joined by termination and by
// the library's exit handler (1_common/module.h).
void* pinModule() { return nullptr; }
void unpinModule(void*) {}

void atFork(void (*prepare)(), void (*parent)(), void (*child)()) {
    ::pthread_atfork(prepare, parent, child);
}

void sleepFor(std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); }

void sleepUntil(std::chrono::steady_clock::time_point deadline) {
    std::this_thread::sleep_until(deadline);
}

// Linux timers wake within microseconds of their time.
void beginFineTimer() {}
void endFineTimer() {}

}  // namespace prismora::platform
