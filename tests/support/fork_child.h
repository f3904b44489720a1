// Runs a function in a child of fork() and reports how the child ended,
// for what a host's fork() leaves behind in the child (locks, threads).
#pragma once

#include <functional>

namespace prismora::test {

struct ChildOutcome {
    bool exited = false;   // ended by exit() / _exit() within the limit
    int exitCode = -1;     // its status when it did
    bool hung = false;     // still running at the limit (then killed)
};

// False where there is no fork() (Windows): tests that need it skip.
bool forkAvailable();

// Forks; the child runs `body` and then calls exit() with its result, so
// the process-wide objects' exit-time handling runs as in a host.  The
// parent waits up to `limitSeconds` of real time for the child.
ChildOutcome runInForkedChild(const std::function<int()>& body, int limitSeconds = 60);

}  // namespace prismora::test
