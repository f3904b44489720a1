#include "prismora/live/live_instrument.h"

#include "PrismoraSDK.h"
#include "prismora/system/wake_latency.h"

#include <chrono>
#include <cstdio>

namespace prismora::cli {

LiveInstrument::LiveInstrument(const Context& ctx, LiveConfig config, bool calibrateNow)
    : device_(ctx, std::move(config), calibrateNow, [this] { feed_.statusChanged(); }) {}

LiveInstrument::~LiveInstrument() { stop(); }

void LiveInstrument::start() {
    std::lock_guard<std::mutex> lock(collectorMutex_);
    if (!collector_.joinable() && !feed_.closed()) collector_ = std::thread([this] { collectMain(); });
}

void LiveInstrument::stop() {
    feed_.close();
    std::lock_guard<std::mutex> lock(collectorMutex_);
    if (collector_.joinable() && collector_.get_id() != std::this_thread::get_id()) collector_.join();
}

LiveStatus LiveInstrument::status() const {
    LiveStatus s = device_.status();
    s.sequence = feed_.sequence();
    return s;
}

namespace {

using Clock = std::chrono::steady_clock;

// Collection periods without a spectrum after which a collecting
// instrument counts as stalled, and the least time that takes.
constexpr int kStallPeriods = 8;
constexpr std::chrono::milliseconds kStallAtLeast{2000};
// The longest wait for a record before the reader looks at the feed and
// the stall watch again.
constexpr std::chrono::milliseconds kRecordWait{50};

}  // namespace

std::chrono::milliseconds LiveInstrument::stallLimit(std::chrono::milliseconds typical) const {
    return std::max(kStallAtLeast, kStallPeriods * std::max(device_.nominalPeriod(), typical));
}

void LiveInstrument::collectMain() {
    // Woken for every record: late by more than a record period, it would
    // miss one.
    preferPromptWakeUps();
    const auto pollInterval = std::chrono::milliseconds(device_.config().pollIntervalMs);
    std::vector<double> buffer;
    auto lastLevel = Clock::now();
    // The watch for a stall: when the last spectrum (or the last state that
    // expects none) was seen, and the usual time between spectra.
    auto lastProgress = Clock::now();
    Clock::time_point lastFrame{};
    std::chrono::milliseconds typical{0};
    while (!feed_.closed()) {
        if (device_.lost()) {
            reconnect();
            lastProgress = Clock::now();
            lastFrame = {};
            typical = std::chrono::milliseconds(0);
            continue;
        }
        auto frame = device_.collect(buffer);
        const auto now = Clock::now();
        const bool published = frame != nullptr;
        if (frame) {
            if (lastFrame != Clock::time_point{}) {
                const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastFrame);
                typical = typical.count() == 0 ? gap : (typical * 4 + gap) / 5;
            }
            lastFrame = now;
            lastProgress = now;
            feed_.publish(std::move(frame));
        } else if (const LiveStatus status = device_.status();
                   status.state != LiveState::Collecting || status.settings.triggerMode != 0) {
            // No spectra expected (calibrating, not calibrated, gone), or
            // only when a trigger comes.
            lastProgress = now;
        } else if (const auto limit = stallLimit(typical); now - lastProgress > limit) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastProgress);
            char seconds[32];
            std::snprintf(seconds, sizeof(seconds), "%.1f", static_cast<double>(waited.count()) / 1000.0);
            device_.markStalled(std::string("no spectrum for ") + seconds + " s (" + std::to_string(kStallPeriods) +
                                " collection periods or more); initialising the instrument again");
            continue;
        }
        // The saturation level of the latest spectra, read now and then
        // (never in a trigger mode, where it would cost triggers).  At once
        // after the settings changed, once a spectrum came.
        if ((published && device_.levelWanted()) ||
            (device_.freeRunning() && std::chrono::steady_clock::now() - lastLevel > std::chrono::seconds(2))) {
            lastLevel = std::chrono::steady_clock::now();
            device_.refreshSaturationLevel();
        }
        // The next record wakes the reader at once; without a collection
        // running (calibrating, gone) it looks again after the interval.
        const int waited = device_.waitForRecord(kRecordWait);
        if (waited != SPEC_SUCCESS && waited != SPEC_ERR_WAIT_TIMEOUT) feed_.waitClosed(pollInterval);
    }
}

void LiveInstrument::reconnect() {
    device_.close();
    const auto interval = std::chrono::milliseconds(device_.config().reconnectIntervalMs);
    while (!feed_.closed()) {
        if (device_.reopen()) return;
        feed_.waitClosed(interval);
    }
}

}  // namespace prismora::cli
