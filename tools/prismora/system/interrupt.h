// Ctrl-C (SIGINT) and SIGTERM while a command runs.  The first signal is
// noted and the command stops at its next step: a calibration or a
// measurement switches the light back on, the instrument is terminated
// (the Instrument's destructor) and the tool exits with kExitCancelled (15).
// A library call under way is let finish, so the instrument is never left
// half-way through a command.  A second signal ends the tool at once.
//
// This is the tool's one place that takes signals: a handler notes the
// signal and wakes the InterruptWatch of a command whose work runs on
// threads of its own (serve, publish), which then stops that work.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace prismora::cli {

// Installs the handlers (no SA_RESTART: a prompt's read returns at once).
// Idempotent.
void catchInterrupts();
bool interrupted();
// Throws CliError (kExitCancelled) once a signal came.
void throwIfInterrupted();

// Calls `onInterrupt` on a thread of its own once a signal came (at once
// when one came before), then again every 100 ms until the watch is
// destroyed, so that work which had not yet started when the signal came is
// stopped too: it must be idempotent.  While the watch lives, the signals
// reach only its thread, so no other thread's system call is cut short by
// them.  Installs the handlers.
class InterruptWatch {
public:
    explicit InterruptWatch(std::function<void()> onInterrupt);
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace prismora::cli
