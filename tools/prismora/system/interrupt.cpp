#include "prismora/system/interrupt.h"

#include "prismora/system/status.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace prismora::cli {
namespace {

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// The handler writes a byte here to wake a watch; both ends non-blocking.
int g_wakeRead = -1;
int g_wakeWrite = -1;

void onSignal(int) {
    const int saved = errno;
    g_interrupted.store(true);
    if (g_wakeWrite >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(g_wakeWrite, &byte, 1);
    }
    errno = saved;
}

sigset_t interruptSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void wake() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_wakeWrite, &byte, 1);
}

}  // namespace

void catchInterrupts() {
    static std::once_flag once;
    std::call_once(once, [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            g_wakeRead = fds[0];
            g_wakeWrite = fds[1];
        }
        struct sigaction action {};
        action.sa_handler = onSignal;
        // The second signal takes the default action: the tool ends at once.
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    });
}

bool interrupted() { return g_interrupted.load(); }

void throwIfInterrupted() {
    if (interrupted()) throw CliError(kExitCancelled, "interrupted; the instrument was closed");
}

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt) {
    catchInterrupts();
    if (g_wakeRead < 0) throw CliError(kExitSystemError, "cannot watch for Ctrl-C (no pipe)");
    // This thread, and every thread it starts from now on, leaves the
    // signals to the watch's thread (which unblocks them again).
    const sigset_t set = interruptSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this, set, onInterrupt = std::move(onInterrupt)] {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        pollfd fd{g_wakeRead, POLLIN, 0};
        while (!done_.load()) {
            // A signal cuts the wait short (EINTR) or leaves its byte.
            ::poll(&fd, 1, 100);
            char drain[64];
            while (::read(g_wakeRead, drain, sizeof drain) > 0) {
            }
            if (!done_.load() && interrupted()) onInterrupt();
        }
    });
}

InterruptWatch::~InterruptWatch() {
    done_.store(true);
    wake();
    if (thread_.joinable()) thread_.join();
}

}  // namespace prismora::cli
