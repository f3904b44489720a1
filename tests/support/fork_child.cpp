#include "support/fork_child.h"

#ifdef _WIN32

namespace prismora::test {

bool forkAvailable() { return false; }

bool forkWhileAllocatingSupported() { return false; }

ChildOutcome runInForkedChild(const std::function<int()>&, int) { return {}; }

bool ChildOutcome::exitCodeAsExpected() const { return false; }

}  // namespace prismora::test

#else

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/types.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define PRISMORA_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define PRISMORA_LEAK_CHECK 1
#endif
#endif

namespace prismora::test {

bool forkAvailable() { return true; }

bool forkWhileAllocatingSupported() {
#ifdef PRISMORA_LEAK_CHECK
    return false;
#else
    return true;
#endif
}

bool ChildOutcome::exitCodeAsExpected() const {
#ifdef PRISMORA_LEAK_CHECK
    if (exitCode == 1 || exitCode == 23) return true;  // the leak checker's status
#endif
    return exitCode == result;
}

namespace {

// The child's result into the pipe by the system call itself: a preload
// library that wraps write() behind a lock of its own (umockdev's, at the
// kernel level, which has no fork handler) may have had that lock taken by
// one of the parent's threads at the fork, and the child would wait for it
// for good.
ssize_t reportByte(int fd, unsigned char byte) {
#ifdef __linux__
    return ::syscall(SYS_write, fd, &byte, 1);
#else
    return ::write(fd, &byte, 1);
#endif
}

}  // namespace

ChildOutcome runInForkedChild(const std::function<int()>& body, int limitSeconds) {
    std::fflush(nullptr);  // nothing buffered is written twice
    ChildOutcome outcome;
    int report[2];
    if (::pipe(report) != 0) return outcome;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return outcome;
    }
    if (pid == 0) {
        ::close(report[0]);
        int code = 3;
        try {
            code = body();
        } catch (...) {
        }
        const unsigned char byte = static_cast<unsigned char>(code);
        if (reportByte(report[1], byte) != 1) code = 4;
        ::close(report[1]);
        std::exit(code);
    }
    ::close(report[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            outcome.hung = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    unsigned char byte = 0;
    if (::read(report[0], &byte, 1) == 1) outcome.result = byte;
    ::close(report[0]);
    if (!outcome.hung && WIFEXITED(status)) {
        outcome.exited = true;
        outcome.exitCode = WEXITSTATUS(status);
    }
    return outcome;
}

}  // namespace prismora::test

#endif
