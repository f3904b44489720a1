#include "prismora/live/live_instrument.h"

#include <chrono>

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

void LiveInstrument::collectMain() {
    const auto pollInterval = std::chrono::milliseconds(device_.config().pollIntervalMs);
    std::vector<double> buffer;
    auto lastLevel = std::chrono::steady_clock::now();
    while (!feed_.closed()) {
        if (device_.lost()) {
            reconnect();
            continue;
        }
        if (auto frame = device_.collect(buffer)) feed_.publish(std::move(frame));
        // The saturation level of the latest spectra, read now and then.
        if (std::chrono::steady_clock::now() - lastLevel > std::chrono::seconds(2)) {
            lastLevel = std::chrono::steady_clock::now();
            device_.refreshSaturationLevel();
        }
        feed_.waitClosed(pollInterval);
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
