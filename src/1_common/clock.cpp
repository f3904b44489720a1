#include "1_common/clock.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <timeapi.h>
#endif

namespace prismora::clock {
namespace {

// Nominal time is accumulated piecewise so that a change of scale does not
// make it jump: each change records where nominal time stood at that moment.
struct ClockState {
    std::atomic<double> scale{1.0};
    std::mutex baseMutex;
    SteadyClock::time_point realAtChange = SteadyClock::now();
    double nominalNsAtChange = 0.0;

    double nominalNsLocked(SteadyClock::time_point now) const {
        const double realNs =
            std::chrono::duration<double, std::nano>(now - realAtChange).count();
        return nominalNsAtChange + realNs / scale.load(std::memory_order_relaxed);
    }
};

ClockState& state() {
    static ClockState s;
    return s;
}

}  // namespace

double timeScale() { return state().scale.load(std::memory_order_relaxed); }

bool setTimeScale(double scale) {
    if (!(scale > 0.0) || !std::isfinite(scale)) return false;
    ClockState& s = state();
    std::lock_guard<std::mutex> lock(s.baseMutex);
    const auto now = SteadyClock::now();
    s.nominalNsAtChange = s.nominalNsLocked(now);
    s.realAtChange = now;
    s.scale.store(scale, std::memory_order_relaxed);
    return true;
}

SteadyClock::duration scaled(double ms) {
    if (!(ms > 0.0)) return SteadyClock::duration::zero();
    const double ns = ms * 1e6 * timeScale();
    // Anything beyond a few centuries is "forever" for our purposes.
    if (!(ns < 1e19)) return std::chrono::duration_cast<SteadyClock::duration>(
                                 std::chrono::hours(24 * 365 * 100));
    return std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double, std::nano>(ns));
}

SteadyClock::time_point deadlineAfter(double ms) { return SteadyClock::now() + scaled(ms); }

#ifdef _WIN32
namespace {

// Windows sleeps in whole timer ticks: Sleep() and winpthreads' nanosleep
// truncate to milliseconds (a pause under 1 ms becomes Sleep(0) and
// vanishes) and wake on the system timer, whose period is 15.6 ms unless
// raised (fineTimerHold below).  A pause therefore waits on a waitable
// timer, high-resolution where the system has one (Windows 10 1803 and
// later), for all but the last part, and yields the processor until the
// deadline for the rest, so that it never ends early.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// Below this much remaining time the pause yields instead of waiting on a
// timer, which could wake a whole tick late.
constexpr auto kYieldBelow = std::chrono::milliseconds(1);

class WaitableTimer {
public:
    WaitableTimer() {
        handle_ = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                           TIMER_ALL_ACCESS);
        if (handle_ == nullptr) handle_ = ::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    }
    ~WaitableTimer() {
        if (handle_ != nullptr) ::CloseHandle(handle_);
    }
    WaitableTimer(const WaitableTimer&) = delete;
    WaitableTimer& operator=(const WaitableTimer&) = delete;

    // Waits about `d` (at least 100 ns ticks of it); false when no timer
    // could be made.
    bool wait(SteadyClock::duration d) {
        if (handle_ == nullptr) return false;
        const auto ticks = std::chrono::duration_cast<std::chrono::duration<LONGLONG, std::ratio<1, 10000000>>>(d).count();
        LARGE_INTEGER due;
        due.QuadPart = -std::max<LONGLONG>(ticks, 1);  // negative: relative
        if (!::SetWaitableTimer(handle_, &due, 0, nullptr, nullptr, FALSE)) return false;
        return ::WaitForSingleObject(handle_, INFINITE) == WAIT_OBJECT_0;
    }

private:
    HANDLE handle_ = nullptr;
};

void preciseSleepUntil(SteadyClock::time_point deadline) {
    for (;;) {
        const auto now = SteadyClock::now();
        if (now >= deadline) return;
        const auto left = deadline - now;
        if (left > kYieldBelow) {
            // One timer per pause: pauses come from any thread, and making a
            // timer costs microseconds against the milliseconds waited.  (Not
            // a thread_local one: a thread_local with a destructor makes the
            // mingw runtime hold the DLL loaded, so FreeLibrary would never
            // unload it.)
            WaitableTimer timer;
            if (timer.wait(left - kYieldBelow / 2)) continue;
            ::Sleep(static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
            continue;
        }
        if (!::SwitchToThread()) ::Sleep(0);
    }
}

}  // namespace

void sleepMs(double ms) {
    const auto d = scaled(ms);
    if (d > SteadyClock::duration::zero()) preciseSleepUntil(SteadyClock::now() + d);
}

void sleepUntil(SteadyClock::time_point deadline) { preciseSleepUntil(deadline); }
#else
void sleepMs(double ms) {
    const auto d = scaled(ms);
    if (d > SteadyClock::duration::zero()) std::this_thread::sleep_for(d);
}

void sleepUntil(SteadyClock::time_point deadline) { std::this_thread::sleep_until(deadline); }
#endif

namespace {

struct FineTimer {
    std::mutex mutex;
    int holds = 0;
};

FineTimer& fineTimer() {
    static FineTimer t;
    return t;
}

}  // namespace

void holdFineTimer() {
    FineTimer& t = fineTimer();
    std::lock_guard<std::mutex> lock(t.mutex);
#ifdef _WIN32
    if (t.holds == 0) ::timeBeginPeriod(1);
#endif
    ++t.holds;
}

void releaseFineTimer() {
    FineTimer& t = fineTimer();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.holds == 0) return;
    --t.holds;
#ifdef _WIN32
    if (t.holds == 0) ::timeEndPeriod(1);
#endif
}

int fineTimerHolds() {
    FineTimer& t = fineTimer();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.holds;
}

double nominalMs(SteadyClock::time_point from, SteadyClock::time_point to) {
    const double realMs = std::chrono::duration<double, std::milli>(to - from).count();
    return realMs / timeScale();
}

int64_t systemTicks() {
    using namespace std::chrono;
    return duration_cast<duration<int64_t, std::ratio<1, 10000000>>>(
               system_clock::now().time_since_epoch())
        .count();
}

int64_t nominalTicks() {
    ClockState& s = state();
    std::lock_guard<std::mutex> lock(s.baseMutex);
    return static_cast<int64_t>(s.nominalNsLocked(SteadyClock::now()) / 100.0);
}

}  // namespace prismora::clock
