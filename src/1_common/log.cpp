#include "1_common/log.h"

#include "1_common/fork_guard.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>

namespace prismora {
namespace {

// The sink and its context, changed and used under one lock so a line is
// never handed to a sink that has been replaced.  Recursive: a sink may log
// on the thread it was called on.
struct SinkSlot {
    SinkSlot();
    std::recursive_mutex mutex;
    LogSink sink = nullptr;
    void* context = nullptr;
};

// Whether this thread, forking, got the mutex before the fork (per thread:
// two threads may fork at once).
thread_local bool heldForFork = false;

SinkSlot& sinkSlot() {
    static SinkSlot slot;
    return slot;
}

// A thread inside a log line may be in a host's sink, waiting for something
// the forking thread holds (a Python sink waits for the interpreter lock),
// so the fork does not wait for it: the mutex is only tried, to keep a
// change of sink whole when it can be had.  The child gets a new mutex.
void prepareLogFork() { heldForFork = sinkSlot().mutex.try_lock(); }

void parentLogFork() {
    if (heldForFork) sinkSlot().mutex.unlock();
    heldForFork = false;
}

void childLogFork() {
    // Made afresh even when the forking thread took it: a recursive mutex
    // knows its owner by thread id, and the child's thread has another one,
    // so it could not release it.
    new (&sinkSlot().mutex) std::recursive_mutex;
}

SinkSlot::SinkSlot() {
    forkguard::add(forkguard::kRankLog, {&prepareLogFork, &parentLogFork, &childLogFork});
}

}  // namespace

void setLogSink(LogSink sink, void* context) {
    SinkSlot& slot = sinkSlot();
    std::lock_guard<std::recursive_mutex> lock(slot.mutex);
    slot.sink = sink;
    slot.context = sink != nullptr ? context : nullptr;
}

void SpecLogWrite(const char* text) {
    const char* line = text ? text : "";
    SinkSlot& slot = sinkSlot();
    std::lock_guard<std::recursive_mutex> lock(slot.mutex);
    if (slot.sink != nullptr)
        slot.sink(slot.context, line);
    else
        std::printf("%s\n", line);
}

void SpecLogf(const char* format, ...) {
    if (format == nullptr) return;
    // One stdio call per line, so lines from several threads never mix.
    // Lines are formatted on the stack; only an unusually long one goes to
    // the heap.
    char line[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int needed = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (needed >= 0 && static_cast<size_t>(needed) < sizeof line) {
        SpecLogWrite(line);
    } else if (needed >= 0) {
        auto big = std::make_unique<char[]>(static_cast<size_t>(needed) + 1);
        std::vsnprintf(big.get(), static_cast<size_t>(needed) + 1, format, again);
        SpecLogWrite(big.get());
    }
    va_end(again);
}

}  // namespace prismora
