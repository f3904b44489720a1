#include "support/fork_child.h"

#ifdef _WIN32

namespace prismora::test {

bool forkAvailable() { return false; }

ChildOutcome runInForkedChild(const std::function<int()>&, int) { return {}; }

}  // namespace prismora::test

#else

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace prismora::test {

bool forkAvailable() { return true; }

ChildOutcome runInForkedChild(const std::function<int()>& body, int limitSeconds) {
    std::fflush(nullptr);  // nothing buffered is written twice
    ChildOutcome outcome;
    const pid_t pid = ::fork();
    if (pid < 0) return outcome;
    if (pid == 0) {
        int code = 3;
        try {
            code = body();
        } catch (...) {
        }
        std::exit(code);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            outcome.hung = true;
            return outcome;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) {
        outcome.exited = true;
        outcome.exitCode = WEXITSTATUS(status);
    }
    return outcome;
}

}  // namespace prismora::test

#endif
