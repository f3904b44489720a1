// The feed of frames of a running instrument.  Whoever collects the spectra
// publishes each one here once; the network side reads the latest, waits
// for the next one, or listens.  The feed knows nothing of the instrument:
// the live instrument's collecting thread publishes into it, and the
// status it shows beside the frames is only announced here (statusChanged)
// so that waiters wake for it too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace prismora::cli {

// Modes of the network commands: what a frame's values are.
// Intensity: the relative-intensity channel of emission models, the
// counts over the detector's full scale, less the channel's dark when one
// is held; it takes no blank.  The values are the binary message's codes.
enum class LiveMode { Raw, Absorbance, Transmittance, Intensity };
// "raw", "absorbance", "transmittance", "intensity"
const char* liveModeName(LiveMode mode);
// Absorbance and transmittance rest on a blank; raw and intensity do not.
inline bool needsBlank(LiveMode mode) { return mode == LiveMode::Absorbance || mode == LiveMode::Transmittance; }
// Throws CliError (kExitUsage) for another text.
LiveMode parseLiveMode(const std::string& text);

// Whether a frame's values rest on a blank that fits the settings.  A
// calibrated mode's frame carries no values unless its blank is valid:
// stale (a setting changed since the blank) or none (no blank, or one
// being taken).
enum class FrameCalibration { NotNeeded, Valid, Stale, None };
// "not needed", "valid", "stale", "none"
const char* frameCalibrationName(FrameCalibration calibration);

// One collected spectrum.  Immutable once published; shared between readers.
struct Frame {
    // Rising over the feed's life, with a gap where a spectrum was never
    // read: the store's record sequence (set by the reader), or numbered
    // by publish when 0.
    uint64_t sequence = 0;
    int64_t timestampMs = 0;
    LiveMode mode = LiveMode::Raw;
    std::string serial;
    int firstPixel = 0;               // pixel of the first value
    std::vector<double> wavelengths;  // same length as values
    std::vector<double> values;
    int integrationTimeUs = 0;
    int scans = 0;
    int boxcar = 0;
    // The detector corrections the values were read with.
    bool nonlinearity = false;
    bool strayLight = false;
    std::optional<bool> saturated;  // known in raw mode only
    std::optional<double> saturationLevel;  // with it: a value at or above it saturated
    FrameCalibration calibration = FrameCalibration::NotNeeded;  // values empty unless NotNeeded or Valid
};

class FrameFeed {
public:
    FrameFeed() = default;
    FrameFeed(const FrameFeed&) = delete;
    FrameFeed& operator=(const FrameFeed&) = delete;

    // Numbers the frame when it has no sequence above the latest (the next
    // number), makes it the latest and wakes the waiters, then
    // hands it to every listener on the calling thread.  Returns the frame
    // as the readers see it.
    std::shared_ptr<const Frame> publish(std::shared_ptr<Frame> frame);
    // The status shown beside the frames changed: wakes the waiters.
    void statusChanged();
    // Ends the feed: every waiter returns at once, now and later.
    // Idempotent.
    void close();
    bool closed() const { return closed_.load(); }

    std::shared_ptr<const Frame> latest() const;
    uint64_t sequence() const;  // of the latest frame; 0 before the first
    uint64_t statusVersion() const;

    // Waits up to `timeout` for a frame with a sequence above `after`, or a
    // status change after `statusVersion`.  Returns at once once closed.
    struct Update {
        std::shared_ptr<const Frame> frame;  // the latest, or null
        uint64_t statusVersion = 0;
    };
    Update waitForUpdate(uint64_t after, uint64_t statusVersion, std::chrono::milliseconds timeout) const;
    // Waits up to `time`, less when the feed closes; true once closed.
    bool waitClosed(std::chrono::milliseconds time) const;

    // Listeners run on the publishing thread and must return quickly.
    using Listener = std::function<void(const std::shared_ptr<const Frame>&)>;
    int addListener(Listener listener);
    // When it returns the listener is not running and never runs again.
    void removeListener(int id);

private:
    mutable std::mutex mutex_;  // guards what follows
    mutable std::condition_variable changed_;
    std::atomic<bool> closed_{false};
    std::shared_ptr<const Frame> latest_;
    uint64_t sequence_ = 0;
    uint64_t statusVersion_ = 1;

    std::mutex listenerMutex_;  // held while listeners run
    std::map<int, Listener> listeners_;
    int nextListener_ = 1;
};

}  // namespace prismora::cli
