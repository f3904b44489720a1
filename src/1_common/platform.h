// The operating-system services the portable code of the library uses,
// one function each.  platform_posix.cpp implements them for Linux,
// platform_windows.cpp for Windows; the build compiles exactly one of the
// two (cmake/PrismoraSources.cmake), and the portable code never asks which
// system it runs on (only the platform backends of 3_transport, files named
// for their platform, are system code too).  None of these throws.
#pragma once

#include <chrono>

namespace prismora::platform {

// The operating system's own id of the calling thread (what its debuggers
// and process tools show), not the C++ library's.
long currentThreadId();

// The id of this process; 0 where there is no fork() (Windows), so that a
// thread is always this process's own.
long currentProcessId();

// A new reference to the module that holds the library's code, which keeps
// a DLL loaded until unpinModule(); null when none could be taken or where
// the library is not a module that can be unloaded under a running thread
// (Linux).
void* pinModule();
// Releases a reference from pinModule() (null: nothing).
void unpinModule(void* pin);

// Has prepare() run before every fork() of the process and parent() and
// child() after it, in the parent and in the child (pthread_atfork);
// nothing where there is no fork() (Windows).
void atFork(void (*prepare)(), void (*parent)(), void (*child)());

// Pauses the calling thread for `d` or until `deadline` (real time, steady
// clock); never ends early.
void sleepFor(std::chrono::steady_clock::duration d);
void sleepUntil(std::chrono::steady_clock::time_point deadline);

// Asks the system for its finest timer while the library needs exact
// pauses (1 ms on Windows, where it is 15.6 ms otherwise), and gives it
// back; nothing where timers are always fine.  Calls pair up; the clock
// facility counts them (1_common/clock.h).
void beginFineTimer();
void endFineTimer();

}  // namespace prismora::platform
