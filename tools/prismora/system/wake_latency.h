// Threads that wait for one event after another (a spectrum stored, a
// message queued) and then work briefly.  On a busy machine such a thread,
// once woken, may wait for the running thread's whole time slice (several
// milliseconds) before it gets the processor, and a reader that comes late
// by more than a record period misses the record.
#pragma once

namespace prismora::cli {

// Asks the scheduler to give the calling thread short time slices, which
// lets it run soon after it wakes (Linux 6.12 and later; allowed without
// privileges; its priority, nice value and policy stay as they are).
// Nothing happens where the system has no such request or refuses it, or
// when the thread runs under another policy than the normal one.
void preferPromptWakeUps();

}  // namespace prismora::cli
