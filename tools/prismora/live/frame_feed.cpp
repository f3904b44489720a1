/*
 * Passes frames from a publishing thread to readers that poll, wait or are called back, and
 * converts the mode and calibration names. publish() stores the frame under mutex_, wakes the
 * waiters, then calls the listeners under listenerMutex_. The two locks are not held together, so
 * a listener may read the feed.
 */
#include "prismora/live/frame_feed.h"

#include "prismora/system/status.h"

namespace prismora::cli {

const char* liveModeName(LiveMode mode) {
    switch (mode) {
    case LiveMode::Raw: return "raw";
    case LiveMode::Absorbance: return "absorbance";
    case LiveMode::Transmittance: return "transmittance";
    case LiveMode::Intensity: return "intensity";
    }
    return "";
}

const char* frameCalibrationName(FrameCalibration calibration) {
    switch (calibration) {
    case FrameCalibration::NotNeeded: return "not needed";
    case FrameCalibration::Valid: return "valid";
    case FrameCalibration::Stale: return "stale";
    case FrameCalibration::None: return "none";
    }
    return "";
}

LiveMode parseLiveMode(const std::string& text) {
    if (text == "raw") return LiveMode::Raw;
    if (text == "absorbance") return LiveMode::Absorbance;
    if (text == "transmittance") return LiveMode::Transmittance;
    if (text == "intensity") return LiveMode::Intensity;
    throw CliError(kExitUsage, "--mode: expected raw, absorbance, transmittance or intensity, not \"" + text + "\"");
}

std::shared_ptr<const Frame> FrameFeed::publish(std::shared_ptr<Frame> frame) {
    std::shared_ptr<const Frame> shared;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With 7 as the latest, a frame numbered 0 or 5 becomes 8, while 10 stays 10. This must
        // happen before readers can see the frame.
        if (frame->sequence <= sequence_) frame->sequence = sequence_ + 1;
        sequence_ = frame->sequence;
        shared = std::move(frame);
        latest_ = shared;
    }
    changed_.notify_all();
    // Held through the callbacks, which makes removeListener wait for them. A listener that adds
    // or removes listeners here would deadlock.
    std::lock_guard<std::mutex> lock(listenerMutex_);
    for (auto& [id, listener] : listeners_) listener(shared);
    return shared;
}

void FrameFeed::statusChanged() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++statusVersion_;
    }
    changed_.notify_all();
}

void FrameFeed::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock although atomic: a waiter between its check and its sleep would
        // otherwise miss the wake-up.
        closed_ = true;
    }
    changed_.notify_all();
}

std::shared_ptr<const Frame> FrameFeed::latest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
}

uint64_t FrameFeed::sequence() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sequence_;
}

uint64_t FrameFeed::statusVersion() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return statusVersion_;
}

FrameFeed::Update FrameFeed::waitForUpdate(uint64_t after, uint64_t statusVersion,
                                           std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] {
        // Versions start at 1, so a caller passing 0 is answered at once.
        return closed_.load() || sequence_ > after || statusVersion_ != statusVersion;
    });
    Update u;
    // Frames in between are skipped: after 3, with 6 the latest, only 6 is returned. A timeout or
    // a mere status change leaves it null.
    if (sequence_ > after) u.frame = latest_;
    u.statusVersion = statusVersion_;
    return u;
}

bool FrameFeed::waitClosed(std::chrono::milliseconds time) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, time, [&] { return closed_.load(); });
}

int FrameFeed::addListener(Listener listener) {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    // Ids are not reused after removal.
    const int id = nextListener_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void FrameFeed::removeListener(int id) {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    listeners_.erase(id);
}

}  // namespace prismora::cli
