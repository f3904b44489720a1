#include "prismora/system/interrupt.h"

#include "prismora/system/status.h"

#include <atomic>
#include <csignal>

namespace prismora::cli {
namespace {

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void onSignal(int) { g_interrupted.store(true); }

}  // namespace

void catchInterrupts() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    // The second signal takes the default action: the tool ends at once.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool interrupted() { return g_interrupted.load(); }

void throwIfInterrupted() {
    if (interrupted()) throw CliError(kExitCancelled, "interrupted; the instrument was closed");
}

}  // namespace prismora::cli
