// The instrument that serve and publish keep: its opening, and its
// reopening after a replug with the settings in force before; its identity
// and limits; the settings the commands change, checked against those
// limits; the calibration on the blank; and the reading of its collection
// store into frames.  Device calls that change the instrument take turns;
// the store is read without waiting for them.
#pragma once

#include "prismora/device/instrument.h"
#include "prismora/live/frame_feed.h"
#include "prismora/run/context.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace prismora::cli {

// Identity and limits, read once per connection.
struct InstrumentInfo {
    std::string model;        // the model its USB ids stand for
    std::string displayName;  // the library's name of it
    std::string usbModel;     // "" when its USB ids stand for no known model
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
    bool correctionsAvailable = false;  // the instrument stores detector corrections
    bool triggerModes = false;  // the model has trigger modes
    std::vector<double> wavelengths;
    std::vector<LiveMode> modes;  // those its channels allow, raw first
};

// The settings the commands change, as last applied.
struct LiveSettings {
    int integrationTimeUs = 0;
    int scans = 0;
    int boxcar = 0;
    std::optional<int> light;  // unknown until set
    bool nonlinearity = false;  // detector corrections in force
    bool strayLight = false;
    int triggerMode = 0;  // SPEC_TRIGGER_*
    int triggerTimeoutMs = 0;
};

// What the page and the status topic show.
enum class LiveState {
    Collecting,     // spectra arrive
    NotCalibrated,  // absorbance or transmittance without a blank: calibrate
    Calibrating,
    Disconnected,   // the instrument went away; looking for it
    Stalled,        // it said it collects, but no spectrum came: initialising it again
};
const char* liveStateName(LiveState state);

struct LiveStatus {
    LiveState state = LiveState::Disconnected;
    std::string message;  // "" or why
    // The blank of a calibrated mode: valid, stale (a setting changed
    // since; the message says which), none; not needed in raw mode.
    FrameCalibration calibration = FrameCalibration::NotNeeded;
    LiveMode mode = LiveMode::Raw;  // chosen; frames may carry raw counts meanwhile (see LiveConfig)
    uint64_t sequence = 0;  // of the latest frame (the feed's)
    uint64_t reconnects = 0;
    LiveSettings settings;
    // Records the store replaced before the reader saw them (overwritten
    // between two reads), over the whole run.
    uint64_t missed = 0;
};

// A change of settings; absent fields stay as they are.
struct SettingsChange {
    std::optional<int> integrationTimeUs;
    std::optional<int> scans;
    std::optional<int> boxcar;
    std::optional<int> light;
    std::optional<bool> nonlinearity;
    std::optional<bool> strayLight;
    std::optional<int> triggerMode;  // with triggerTimeoutMs, or the one in force
    std::optional<int> triggerTimeoutMs;
};

// Result of a request that changes the instrument.
struct ChangeResult {
    // Unsupported: the instrument cannot (a mode without its channel).
    enum Kind { Ok, BadRequest, Busy, Unavailable, Failed, Unsupported } kind = Ok;
    std::string message;
};

// The last blank's traces in counts, on the instrument's whole pixel grid
// (NaN where a pixel has none): the dark with the light off and the
// reference through the blank, each read right after the calibration took
// its own, at the settings it chose.
struct BlankTraces {
    bool held = false;
    int64_t timestampMs = 0;
    int integrationTimeUs = 0;
    int scans = 0;
    int boxcar = 0;
    LiveMode mode = LiveMode::Absorbance;  // the calibration channel's
    std::vector<double> dark;
    std::vector<double> reference;
};

struct LiveConfig {
    LiveMode mode = LiveMode::Raw;
    std::optional<std::pair<double, double>> range;  // calibration window, nm
    int pollIntervalMs = 10;
    int reconnectIntervalMs = 500;
    // Detector corrections switched on at the start (refused by an
    // instrument that has none).
    bool nonlinearity = false;
    bool strayLight = false;
    // Trigger mode set at start (-1: as the instrument has it) and its time-out.
    int triggerMode = -1;
    int triggerTimeoutMs = 0;
    // While a calibrated mode has no blank, collect the raw channel: its
    // frames carry raw counts (mode raw), so that the blank can be placed
    // by looking at them.  A stale blank still gives frames without values.
    bool rawUntilBlank = false;
    // Receives a line when the state changes ("instrument disconnected: ...").
    std::function<void(const std::string&)> log;
};

class LiveDevice {
public:
    // Opens the instrument of the command's context and starts the
    // collection; a simulated fault of the context is set once, after the
    // first opening, and a simulated sample leaves the light path for each
    // blank.  Calibrated modes calibrate on the blank first when
    // `calibrateNow` is set.  `onChange` is called after each change of the
    // status (state, settings, reconnection) on the thread that made it; it
    // must return quickly and not call the device.  Throws CliError when no
    // instrument is found.  The context outlives the device.
    LiveDevice(const Context& ctx, LiveConfig config, bool calibrateNow, std::function<void()> onChange);
    ~LiveDevice();
    LiveDevice(const LiveDevice&) = delete;
    LiveDevice& operator=(const LiveDevice&) = delete;

    const LiveConfig& config() const { return config_; }
    LiveMode mode() const { return mode_.load(); }
    // Another mode without a restart: the channel changes (each channel
    // keeps its own integration time: the settings follow it), and a
    // calibrated mode's blank is valid, stale or none as for a settings
    // change.  Unsupported for a mode the instrument has no channel for.
    ChangeResult setMode(LiveMode mode);
    BlankTraces blank() const;
    InstrumentInfo info() const;
    // The status without the sequence, which is the feed's.
    LiveStatus status() const;

    // Validates the whole change against the instrument's limits, then
    // applies it; a failure part-way restores the earlier values.  In a
    // calibrated mode a value other than the blank's makes the blank stale:
    // frames carry no values until the next calibration (or until the
    // blank's values are set again).
    ChangeResult changeSettings(const SettingsChange& change);
    // Dark with the light off, integration-time search, reference, on the
    // calibration channel (in raw mode too: the blank then serves the
    // calibrated modes, and raw keeps its own integration time).  The
    // status message names each step while it runs.
    ChangeResult calibrate();

    // For the one thread that collects:
    // The collection store's newest record as a frame, or null when there
    // is none since the last one.  The frame's sequence is the store's
    // record sequence, continued after the last one when the instrument was
    // initialised again; records the store numbered but this never read are
    // counted (status().missed).  `buffer` is reused from call to call.
    // When the collection stopped with the instrument gone, lost() holds
    // from then on until reopen() succeeds.
    std::shared_ptr<Frame> collect(std::vector<double>& buffer);
    // Waits up to `limit` (at the library's time scale), without the device
    // lock, for a record newer than the last one collect() read: the
    // library's status (0 when there is one, SPEC_ERR_WAIT_TIMEOUT, or why
    // there can be none: no collection running, or it failed).
    int waitForRecord(std::chrono::milliseconds limit) const;
    bool lost() const { return lost_.load(); }
    // Real time one spectrum takes at the settings in force (integration
    // time times scans, at the simulation's time scale).
    std::chrono::milliseconds nominalPeriod() const;
    // No spectrum came for too long while collecting: says so ("stalled",
    // with `reason`) and has the instrument closed and opened again as
    // after an unplug (lost() holds from then on until reopen()).
    void markStalled(const std::string& reason);
    // Reads the saturation level of the latest spectra again (raw mode);
    // left for the next time while another device call runs.
    void refreshSaturationLevel();
    // The settings or the channel changed since the level was read: read
    // it again at the next spectrum (until then saturation is unknown).
    bool levelWanted() const { return levelWanted_.load(); }
    // The instrument takes spectra without waiting for a trigger.  In a
    // trigger mode the level is read only after a change of the settings:
    // each device call ends the collection's wait for a trigger, and a
    // trigger that came in that moment would be lost.
    bool freeRunning() const;
    // Closes the lost instrument (stops the library's collection).
    void close();
    // One attempt to open it again; true when it is back.
    bool reopen();

private:
    void openLocked();  // device mutex held
    ChangeResult calibrateLocked();
    // The blank's state after the device's settings or blank changed
    // (device mutex held); frames up to the store's latest record so far
    // are not published (they may predate the change).
    void blankChanged();
    // The status for a blank that went stale or fits again.
    void showBlank();
    void setStatus(LiveState state, const std::string& message);
    // The channel the collection reads for the chosen mode and blank.
    int collectChannel() const;
    // Selects that channel (device mutex held), marks it calibrated where
    // it rests on the blank, reads back its integration time; frames made
    // before are not published.
    void selectChannelLocked();
    // The state and message that go with the mode and blank.
    void showModeState();
    std::optional<bool> saturation(const std::vector<double>& values) const;
    // The time stamp of the store's newest record; -1 without one.
    int64_t newestRecordMs() const;

    const Context& ctx_;
    const LiveConfig config_;
    std::atomic<LiveMode> mode_;
    const std::function<void()> onChange_;

    // Device calls that change the instrument (settings, calibration,
    // reconnection) take this; the store is read without it.
    mutable std::mutex deviceMutex_;
    std::unique_ptr<Instrument> dev_;
    bool calibrated_ = false;  // blank taken on this connection
    bool openedOnce_ = false;

    mutable std::mutex mutex_;  // guards what follows
    InstrumentInfo info_;
    double saturationLevel_ = std::numeric_limits<double>::quiet_NaN();  // SpecExt_GetSaturationLevel of the latest spectra
    LiveSettings settings_;
    LiveState state_ = LiveState::Disconnected;
    std::string message_;
    FrameCalibration calibration_ = FrameCalibration::NotNeeded;
    LiveMode collectMode_ = LiveMode::Raw;  // what the collected values are
    bool switching_ = false;  // the channel being changed: no frames
    BlankTraces blank_;
    bool changing_ = false;  // settings or blank being changed: frames carry no values
    int64_t withholdThroughMs_ = -1;  // records up to this time stamp are not published
    bool statusShown_ = false;  // a state was set (the first is not logged)
    uint64_t reconnects_ = 0;
    // The store's numbering as last read, and the frames' numbering.
    int64_t lastStoreSequence_ = 0;   // 0: none read since the opening
    int64_t lastStoreTimestamp_ = -1;
    uint64_t sequenceBase_ = 0;       // added to the store's sequence
    uint64_t lastSequence_ = 0;       // of the last frame made
    uint64_t missed_ = 0;

    // The instrument must be opened again (the collecting thread does).
    std::atomic<bool> lost_{false};
    std::atomic<bool> levelWanted_{false};
};

}  // namespace prismora::cli
