// The library's process-wide locks in the child of fork().
//
// A host may fork while other threads of its process (its own, or the
// library's collection thread) are inside one of the library's locks.  The
// child has only the forking thread, so such a lock would stay taken there
// for good.  Every owner of a process-wide lock therefore registers hooks:
// before the fork the lock is taken (the child then gets the guarded state
// whole, never half-way through a change), after it the lock is released
// in the parent and, in the child, released or made afresh.  A lock whose
// holder may wait for something the forking thread holds (the log sink
// calls host code) is only tried before the fork and made afresh in the
// child when it could not be had.
//
// Hooks run in ascending rank before the fork and in descending rank after
// it, so a lock that is taken while another is held gets the higher rank.
// Where there is no fork() (Windows) the hooks are kept but never run.
#pragma once

namespace prismora::forkguard {

struct Hooks {
    void (*prepare)();
    void (*parent)();
    void (*child)();
};

// Ranks, outer locks first.
inline constexpr int kRankProcessLocks = 10;     // SpecDeviceLock, SpecDiscoveryLock
inline constexpr int kRankSimulator = 20;        // simulated instruments, their list and handles
inline constexpr int kRankBackends = 50;         // backend choice, simulation time
inline constexpr int kRankPlatformBackends = 55; // hidapi, libusb
inline constexpr int kRankTransportState = 60;   // Ocean Optics integration state
inline constexpr int kRankStore = 70;            // the current record's store
inline constexpr int kRankClock = 80;            // nominal time, fine timer
inline constexpr int kRankSimulatorPort = 85;   // the kernel level's port gate (taken alone)
inline constexpr int kRankLog = 90;              // the log sink

// Registers hooks once per owner (any thread, any time; the hooks of an
// owner registered while another thread forks may miss that fork).
void add(int rank, Hooks hooks);

// The hooks registered with `rank` (the first, when several are), or all
// null.  Tests use an owner's prepare and parent hooks to hold its locks
// the way a thread inside them does.
Hooks registered(int rank);

}  // namespace prismora::forkguard
