// Runs a function in a child of fork() and reports how the child ended,
// for what a host's fork() leaves behind in the child (locks, threads).
#pragma once

#include <functional>

namespace prismora::test {

struct ChildOutcome {
    bool hung = false;     // still running at the limit (then killed)
    bool exited = false;   // ended through exit() within the limit (no signal)
    int exitCode = -1;     // its exit status then
    int result = -1;       // what `body` returned, as the child reported it
    // The exit status is `result`, except in leak-checking builds, where the
    // checker may replace it with its own (1 under the address sanitizer,
    // 23 alone): at the child's exit the memory of the parent's other
    // threads, whose stacks the child does not have, looks leaked.
    bool exitCodeAsExpected() const;
};

// False where there is no fork() (Windows): tests that need it skip.
bool forkAvailable();

// False where a child of fork() cannot be expected to exit while other
// threads of the parent allocated memory at the moment of the fork: the
// address sanitizer's allocator of this toolchain takes no part in fork,
// so such a child may block inside the sanitizer's own lock.
bool forkWhileAllocatingSupported();

// Forks; the child runs `body`, reports its result to the parent and then
// calls exit() with it, so the process-wide objects' exit-time handling
// runs as in a host.  The parent waits up to `limitSeconds` of real time.
ChildOutcome runInForkedChild(const std::function<int()>& body, int limitSeconds = 60);

}  // namespace prismora::test
