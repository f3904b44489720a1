#include "1_common/clock.h"

#include "1_common/fork_guard.h"
#include "1_common/platform.h"

#include <atomic>
#include <cmath>
#include <mutex>


namespace prismora::clock {
namespace {

// Nominal time is accumulated piecewise so that a change of scale does not
// make it jump: each change records where nominal time stood at that moment.
struct ClockState {
    ClockState();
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

ClockState::ClockState() {
    forkguard::add(forkguard::kRankClock,
                   {[] { state().baseMutex.lock(); }, [] { state().baseMutex.unlock(); },
                    [] { state().baseMutex.unlock(); }});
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

void sleepMs(double ms) {
    const auto d = scaled(ms);
    if (d > SteadyClock::duration::zero()) platform::sleepFor(d);
}

void sleepUntil(SteadyClock::time_point deadline) { platform::sleepUntil(deadline); }

namespace {

struct FineTimer {
    FineTimer();
    std::mutex mutex;
    int holds = 0;
};

FineTimer& fineTimer() {
    static FineTimer t;
    return t;
}

FineTimer::FineTimer() {
    // Never held together with the nominal time's mutex: any order is safe.
    forkguard::add(forkguard::kRankClock + 1,
                   {[] { fineTimer().mutex.lock(); }, [] { fineTimer().mutex.unlock(); },
                    [] { fineTimer().mutex.unlock(); }});
}

}  // namespace

void holdFineTimer() {
    FineTimer& t = fineTimer();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.holds == 0) platform::beginFineTimer();
    ++t.holds;
}

void releaseFineTimer() {
    FineTimer& t = fineTimer();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.holds == 0) return;
    --t.holds;
    if (t.holds == 0) platform::endFineTimer();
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
