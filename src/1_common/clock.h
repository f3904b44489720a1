// The one place through which every pause, time-out and timed-lock wait of
// the library goes.  A process-wide time scale stretches or shrinks all of
// them at once: 1.0 is real time, 0.01 runs a hundred times faster.  The
// simulated instruments use the same scale for their own durations, so a
// test can run a whole session quickly while every ratio stays the same.
// The library sets the scale only through the simulator's time scale
// (3_transport/backends.h), which reaches this clock only while simulation
// is enabled: with real instruments the clock runs in real time.
#pragma once

#include <chrono>
#include <cstdint>

namespace prismora::clock {

using SteadyClock = std::chrono::steady_clock;

// Current time scale (> 0).  Default 1.0.
double timeScale();
// Sets the time scale; returns false (and changes nothing) for a scale that
// is not a finite number above 0.
bool setTimeScale(double scale);

// A duration of `ms` nominal milliseconds in real time, after scaling.
SteadyClock::duration scaled(double ms);
// Real monotonic deadline `ms` nominal milliseconds from now.
SteadyClock::time_point deadlineAfter(double ms);
// Sleeps for `ms` nominal milliseconds (scaled); 0 or less returns at once.
void sleepMs(double ms);
// Sleeps until a real deadline (as returned by deadlineAfter).
void sleepUntil(SteadyClock::time_point deadline);

// Windows: the system timer runs at 15.6 ms by default, coarser than the
// protocols' 10 ms pauses.  While at least one hold is taken (the Windows
// transports take one per open instrument handle) it runs at 1 ms
// (timeBeginPeriod(1) for the first hold, timeEndPeriod(1) after the last).
// Elsewhere both do nothing.
void holdFineTimer();
void releaseFineTimer();
// Holds taken and not released.
int fineTimerHolds();

// Nominal milliseconds between two monotonic time points (real elapsed time
// divided by the scale).
double nominalMs(SteadyClock::time_point from, SteadyClock::time_point to);

// Wall-clock time in 100-nanosecond ticks since 1970-01-01 00:00 UTC.
int64_t systemTicks();

// Monotonic nominal time in 100-nanosecond ticks, for measuring durations:
// the difference of two readings is the elapsed time divided by the scale,
// so measured durations come out in the instrument's own time.
int64_t nominalTicks();

}  // namespace prismora::clock
