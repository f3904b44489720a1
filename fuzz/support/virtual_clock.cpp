// The clock facility of the fuzz targets (it stands in for
// src/1_common/clock.cpp there).  The scripted instruments answer at once, so
// nothing needs to wait: every time-out and timed-lock wait ends
// immediately, and a pause only advances a nominal clock.  Runs are then
// fast and depend on the input alone.
#include "1_common/clock.h"

#include <atomic>
#include <cmath>

namespace prismora::clock {
namespace {

std::atomic<double> gScale{1.0};
std::atomic<int64_t> gNominalNs{0};

}  // namespace

double timeScale() { return gScale.load(); }

bool setTimeScale(double scale) {
    if (!(scale > 0.0) || !std::isfinite(scale)) return false;
    gScale.store(scale);
    return true;
}

SteadyClock::duration scaled(double /*ms*/) { return SteadyClock::duration::zero(); }

SteadyClock::time_point deadlineAfter(double /*ms*/) { return SteadyClock::now(); }

void sleepMs(double ms) {
    if (ms > 0.0 && ms < 1.0e12) gNominalNs.fetch_add(static_cast<int64_t>(ms * 1.0e6));
}

void sleepUntil(SteadyClock::time_point /*deadline*/) {}

double nominalMs(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

int64_t systemTicks() {
    using namespace std::chrono;
    return duration_cast<duration<int64_t, std::ratio<1, 10000000>>>(
               system_clock::now().time_since_epoch())
        .count();
}

int64_t nominalTicks() { return gNominalNs.load() / 100; }

}  // namespace prismora::clock
