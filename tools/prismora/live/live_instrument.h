// One instrument kept running for the network commands (serve, publish).
//
// The library's background collection acquires; a reader thread here polls
// the collection store (which never waits for an acquisition) and hands
// each new record, paired with its wavelengths, to whoever listens.  Nothing
// on the network side can hold up the acquisition: listeners get a shared,
// immutable frame and do their sending on their own threads.
//
// When the instrument goes away (the collection stops with the device gone)
// the reader closes it and looks for it again about twice a second; once it
// is back, the settings in force before are applied again.
#pragma once

#include "prismora/commands/context.h"
#include "prismora/device/instrument.h"
#include "prismora/device/measurement.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace prismora::cli {

// Modes of the network commands and the channel that collects each.
enum class LiveMode { Raw, Absorbance, Transmittance };
// "raw", "absorbance", "transmittance"
const char* liveModeName(LiveMode mode);
// Throws CliError (kExitUsage) for another text.
LiveMode parseLiveMode(const std::string& text);

// Identity and limits, read once per connection.
struct InstrumentInfo {
    std::string model;        // the model its USB ids stand for
    std::string displayName;  // the library's name of it
    std::string serial;
    std::string firmware;
    unsigned vendorId = 0;
    unsigned productId = 0;
    int pixels = 0;
    double wavelengthMin = 0.0;
    double wavelengthMax = 0.0;
    double windowMin = 0.0;  // collection window, nm
    double windowMax = 0.0;
    int integrationMinUs = 0;
    int integrationMaxUs = 0;
    int scansMin = 0;
    int scansMax = 0;
    int boxcarMin = 0;
    int boxcarMax = 0;
    int fullScale = 0;  // the converter's largest count; 0 unknown
    std::vector<double> wavelengths;
};

// The settings the commands change, as last applied.
struct LiveSettings {
    int integrationTimeUs = 0;
    int scans = 0;
    int boxcar = 0;
    std::optional<int> light;  // unknown until set
};

// One collected spectrum.  Immutable once made; shared between listeners.
struct Frame {
    uint64_t sequence = 0;  // 1, 2, ... over the process's life
    int64_t timestampMs = 0;
    LiveMode mode = LiveMode::Raw;
    std::string serial;
    std::vector<double> wavelengths;  // same length as values
    std::vector<double> values;
    int integrationTimeUs = 0;
    int scans = 0;
    int boxcar = 0;
    std::optional<bool> saturated;  // known in raw mode only
};

// What the page and the status topic show.
enum class LiveState {
    Collecting,     // spectra arrive
    NotCalibrated,  // absorbance or transmittance without a blank: calibrate
    Calibrating,
    Disconnected,   // the instrument went away; looking for it
};
const char* liveStateName(LiveState state);

struct LiveStatus {
    LiveState state = LiveState::Disconnected;
    std::string message;  // "" or why
    uint64_t sequence = 0;
    uint64_t reconnects = 0;
    LiveSettings settings;
};

// A change of settings; absent fields stay as they are.
struct SettingsChange {
    std::optional<int> integrationTimeUs;
    std::optional<int> scans;
    std::optional<int> boxcar;
    std::optional<int> light;
};

// Result of a request that changes the instrument.
struct ChangeResult {
    enum Kind { Ok, BadRequest, Busy, Unavailable, Failed } kind = Ok;
    std::string message;
};

struct LiveConfig {
    LiveMode mode = LiveMode::Raw;
    std::optional<std::pair<double, double>> range;  // calibration window, nm
    int pollIntervalMs = 10;
    int reconnectIntervalMs = 500;
    // Receives a line when the state changes ("instrument disconnected: ...").
    std::function<void(const std::string&)> log;
};

class LiveInstrument {
public:
    // Opens the instrument of the command's context and starts the
    // collection; a simulated fault of the context is set once, after the
    // first opening, and a simulated sample leaves the light path for each
    // blank.  Calibrated modes calibrate on the blank first when
    // `calibrateNow` is set.  Throws CliError when no instrument is found.
    // The context outlives the instrument.
    LiveInstrument(const Context& ctx, LiveConfig config, bool calibrateNow);
    ~LiveInstrument();
    LiveInstrument(const LiveInstrument&) = delete;
    LiveInstrument& operator=(const LiveInstrument&) = delete;

    // Starts the reader thread.  Listeners added before see every frame.
    void start();
    // Stops the reader and wakes every waiter.  Idempotent.
    void stop();
    bool stopping() const { return stopping_.load(); }

    LiveMode mode() const { return config_.mode; }
    InstrumentInfo info() const;
    LiveStatus status() const;
    std::shared_ptr<const Frame> latest() const;

    // Waits up to `timeout` for a frame with a sequence above `after`, or a
    // status change after `statusVersion`.  Returns at once when stopping.
    struct Update {
        std::shared_ptr<const Frame> frame;  // newest, or null
        uint64_t statusVersion = 0;
    };
    Update waitForUpdate(uint64_t after, uint64_t statusVersion, std::chrono::milliseconds timeout);
    uint64_t statusVersion() const;

    // Listeners run on the reader thread and must return quickly.
    using Listener = std::function<void(const std::shared_ptr<const Frame>&)>;
    int addListener(Listener listener);
    void removeListener(int id);

    // Validates the whole change against the instrument's limits, then
    // applies it; a failure part-way restores the earlier values.
    ChangeResult changeSettings(const SettingsChange& change);
    // Dark with the light off, integration-time search, reference.
    ChangeResult calibrate();

private:
    void openLocked();            // device mutex held
    ChangeResult calibrateLocked();
    void readerMain();
    void poll(std::vector<double>& buffer);
    void reconnect();
    void setStatus(LiveState state, const std::string& message);
    bool waitStop(std::chrono::milliseconds time);
    std::optional<bool> saturation(const std::vector<double>& values) const;

    const Context& ctx_;
    const LiveConfig config_;
    std::atomic<bool> stopping_{false};

    // Device calls that change the instrument (settings, calibration,
    // reconnection) take this; the store is read without it.
    mutable std::mutex deviceMutex_;
    std::unique_ptr<Instrument> dev_;
    bool calibrated_ = false;  // blank taken on this connection
    bool openedOnce_ = false;

    mutable std::mutex mutex_;  // guards what follows
    std::condition_variable changed_;
    InstrumentInfo info_;
    double saturationLevel_ = std::numeric_limits<double>::quiet_NaN();  // SpecExt_GetSaturationLevel of the latest spectra
    LiveSettings settings_;
    LiveState state_ = LiveState::Disconnected;
    std::string message_;
    uint64_t statusVersion_ = 1;
    uint64_t reconnects_ = 0;
    std::shared_ptr<const Frame> latest_;
    uint64_t sequence_ = 0;
    int64_t lastTimestamp_ = -1;

    std::mutex listenerMutex_;  // held while listeners run
    std::map<int, Listener> listeners_;
    int nextListener_ = 1;

    bool disconnected_ = false;  // reader thread only

    std::thread reader_;
};

}  // namespace prismora::cli
