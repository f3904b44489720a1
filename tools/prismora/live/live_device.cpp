/*
 * Runs one instrument for live use: opens it, applies settings, takes the blank, turns the
 * library's store records into frames and opens it again after a loss. deviceMutex_ serialises
 * work on dev_, and mutex_ guards what readers see; where both are needed, deviceMutex_ comes
 * first. collect() reads the store without the device lock, so changes of channel, settings or
 * blank announce themselves through switching_, changing_ and withholdThroughMs_, by which it
 * drops records or empties frames. Methods ending in Locked expect the caller to hold
 * deviceMutex_.
 */
#include "prismora/live/live_device.h"

#include "PrismoraSDK.h"
#include "prismora/system/status.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <tuple>

namespace prismora::cli {

const char* liveStateName(LiveState state) {
    switch (state) {
    case LiveState::Collecting: return "collecting";
    case LiveState::NotCalibrated: return "not calibrated";
    case LiveState::Calibrating: return "calibrating";
    case LiveState::Disconnected: return "disconnected";
    case LiveState::Stalled: return "stalled";
    }
    return "";
}

namespace {

int channelFor(LiveMode mode) {
    switch (mode) {
    case LiveMode::Raw: return kChannelRaw;
    case LiveMode::Absorbance: return kChannelAbsorbance;
    case LiveMode::Transmittance: return kChannelTransmittance;
    case LiveMode::Intensity: return kChannelIntensity;
    }
    return kChannelRaw;
}

// The inverse of channelFor for the four known channels; any other number counts as raw.
LiveMode modeOfChannel(int channel) {
    return channel == kChannelAbsorbance      ? LiveMode::Absorbance
           : channel == kChannelTransmittance ? LiveMode::Transmittance
           : channel == kChannelIntensity     ? LiveMode::Intensity
                                              : LiveMode::Raw;
}

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Takes the lock if it comes free within `limit` (tries every 10 ms).
bool lockWithin(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit) {
    // The steady clock keeps a change of the system time from stretching or cutting the wait. The
    // lock must arrive unowned, since try_lock throws on one already held.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

LiveDevice::LiveDevice(const Context& ctx, LiveConfig config, bool calibrateNow, std::function<void()> onChange)
    : ctx_(ctx), config_(std::move(config)), mode_(config_.mode), onChange_(std::move(onChange)) {
    // openLocked and calibrateLocked both require this lock, so the constructor calls them
    // directly and not calibrate(), which would try to take it again.
    std::lock_guard<std::mutex> lock(deviceMutex_);
    openLocked();
    if (needsBlank(mode()) && calibrateNow) {
        const ChangeResult r = calibrateLocked();
        // Leaves the constructor by exception, so a requested first blank that fails means no
        // LiveDevice at all.
        if (r.kind != ChangeResult::Ok) throw CliError(kExitFailed, r.message);
    } else {
        // calibrateLocked puts the sample in itself; this is for a start without a blank.
        ctx_.insertSample();
    }
}

LiveDevice::~LiveDevice() {
    // Waits for a device call in progress to finish before the instrument is released.
    std::lock_guard<std::mutex> lock(deviceMutex_);
    dev_.reset();
}

InstrumentInfo LiveDevice::info() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return info_;
}

LiveStatus LiveDevice::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied under one lock, so that state, message, calibration and settings belong to the same
    // moment.
    return {state_, message_, calibration_, mode_.load(), 0, reconnects_, settings_, missed_};
}

// Must be called without mutex_, which it takes itself. An unchanged state and message end here,
// so repeated failures with the same text do not call onChange_ again.
void LiveDevice::setStatus(LiveState state, const std::string& message) {
    bool newState = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == state && message_ == message) return;
        // The first state, set when the instrument is first opened, is
        // what the command's start says anyway.
        newState = state_ != state && statusShown_;
        statusShown_ = true;
        state_ = state;
        message_ = message;
    }
    // mutex_ is free by now, so the callback may read status() or info(). deviceMutex_ may still
    // be held by the calling method.
    onChange_();
    // Only a change of state is logged, not a new message within the same state; the steps of a
    // calibration are left out.
    if (newState && config_.log && state != LiveState::Calibrating)
        config_.log(std::string("instrument ") + liveStateName(state) + (message.empty() ? "" : ": " + message));
}

// Sets the instrument up in a local variable and hands it to dev_ only near the end, so a refusal
// on the way leaves dev_ and the shared fields as they were. The first opening takes its options
// from the command line, later ones from settings_.
void LiveDevice::openLocked() {
    auto dev = Instrument::open();
    const Identity id = dev->identity();
    // A calibrated mode on a model without its channel: refused before
    // anything is measured.
    if (mode() != LiveMode::Raw) requireChannel(*dev, channelFor(mode()));
    dev->initialize();
    // openedOnce_ is set only after a complete opening, so this is done again if the first attempt
    // failed.
    if (!openedOnce_) ctx_.applyFault();

    InstrumentInfo info;
    info.model = id.usbModel.empty() ? id.model : id.usbModel;
    info.displayName = id.model;
    info.usbModel = id.usbModel;
    info.serial = id.serial;
    info.firmware = id.firmware;
    info.productId = id.productId;
    info.vendorId = id.vendorId;
    info.pixels = id.pixels;
    info.wavelengthMin = id.wavelengthMin;
    info.wavelengthMax = id.wavelengthMax;
    info.wavelengths = dev->wavelengths();
    info.modes.push_back(LiveMode::Raw);
    // Raw is listed without a check; the other modes appear only when the instrument reports their
    // channel.
    for (const LiveMode m : {LiveMode::Absorbance, LiveMode::Transmittance, LiveMode::Intensity}) {
        const std::vector<int> channels = dev->channelsSupported();
        if (std::find(channels.begin(), channels.end(), channelFor(m)) != channels.end()) info.modes.push_back(m);
    }
    {
        Settings s;
        dev->readSettings(s);
        info.windowMin = s->fWavelengthWindowMin;
        info.windowMax = s->fWavelengthWindowMax;
        info.integrationMinUs = s->nMinSampleTime;
        info.integrationMaxUs = s->nMaxSampleTime;
        info.scansMin = s->nMinScansToAverage;
        info.scansMax = s->nMaxScansToAverage;
        info.boxcarMin = s->nMinBoxcarWidth;
        info.boxcarMax = s->nMaxBoxcarWidth;
    }
    info.fullScale = dev->detectorFullScale();
    info.correctionsAvailable = isOceanProduct(id.productId);
    info.triggerModes = dev->triggerMode().has_value();

    // After a replug: the settings in force before.
    LiveSettings wanted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wanted = settings_;
    }
    // Refusals on the first opening pass to the caller. On a later one each setting is tried
    // separately, so one that is refused does not stop the rest.
    if (!openedOnce_) {
        // Asked for on the command line: refused by an instrument without them.
        wanted.nonlinearity = config_.nonlinearity;
        wanted.strayLight = config_.strayLight;
        if (wanted.nonlinearity) dev->setNonlinearityCorrection(true);
        if (wanted.strayLight) dev->setStrayLightCorrection(true);
        // A model without trigger modes is refused in one line as well.
        if (config_.triggerMode >= 0) dev->setTriggerMode(config_.triggerMode, config_.triggerTimeoutMs);
    } else {
        auto tryApply = [](const std::function<void()>& f) {
            try {
                f();
            } catch (const CliError&) {
                // Another instrument may have other limits: keep its own value.
            }
        };
        // Zero means that no value has been read yet, so the instrument's own is kept.
        if (wanted.integrationTimeUs > 0)
            tryApply([&] { dev->setIntegrationTimeUs(wanted.integrationTimeUs); });
        if (wanted.scans > 0) tryApply([&] { dev->setScans(wanted.scans); });
        tryApply([&] { dev->setBoxcar(wanted.boxcar); });
        if (wanted.light) tryApply([&] { dev->setLight(*wanted.light); });
        if (wanted.nonlinearity) tryApply([&] { dev->setNonlinearityCorrection(true); });
        if (wanted.strayLight) tryApply([&] { dev->setStrayLightCorrection(true); });
        if (wanted.triggerMode != 0)
            tryApply([&] { dev->setTriggerMode(wanted.triggerMode, wanted.triggerTimeoutMs); });
    }
    // No blank yet on this connection.
    const bool raw = !needsBlank(mode());
    // With rawUntilBlank an absorbance session starts on the raw channel; without it, on the
    // absorbance channel. Raw and intensity use their own channel at once.
    const int channel = raw ? channelFor(mode()) : config_.rawUntilBlank ? kChannelRaw : channelFor(mode());
    dev->setChannel(channel);
    const bool collect = !needsBlank(modeOfChannel(channel));
    // A channel that rests on a blank is not marked here; that follows in calibrateLocked or
    // selectChannelLocked once a blank exists.
    if (collect) dev->setChannelCalibrated(true);
    LiveSettings now;
    // Read back, not copied from the wanted values, because a replaced instrument may have refused
    // some of them. The light is carried over as wanted.
    now.integrationTimeUs = dev->integrationTimeUs();
    now.scans = dev->scans();
    now.boxcar = dev->boxcar();
    now.light = wanted.light;
    now.nonlinearity = dev->nonlinearityCorrection();
    now.strayLight = dev->strayLightCorrection();
    if (const auto trigger = dev->triggerMode()) std::tie(now.triggerMode, now.triggerTimeoutMs) = *trigger;
    // NaN stands for an unknown level; saturation() then gives no verdict.
    double level = std::numeric_limits<double>::quiet_NaN();
    try {
        level = dev->saturationLevel();
    } catch (const CliError&) {
        // Judged from the next reading of the level on.
    }

    // The calls that may refuse lie above; from here the new connection takes effect as a whole.
    dev_ = std::move(dev);
    calibrated_ = false;
    openedOnce_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        info_ = std::move(info);
        settings_ = now;
        saturationLevel_ = level;
        // A new initialisation numbers its records from 1 again: the
        // frames go on from the last.
        lastStoreSequence_ = 0;
        lastStoreTimestamp_ = -1;
        // If the last frame was 120, the new store's record 1 becomes frame 121.
        sequenceBase_ = lastSequence_;
        calibration_ = raw ? FrameCalibration::NotNeeded : FrameCalibration::None;
        // What the records hold, which can differ from mode_: raw counts while an absorbance
        // session waits for its blank.
        collectMode_ = modeOfChannel(channel);
        switching_ = false;
        blank_ = {};
        changing_ = false;
        withholdThroughMs_ = -1;
    }
    // Called after mutex_ is released, since it leads to setStatus.
    showModeState();
}

BlankTraces LiveDevice::blank() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blank_;
}

int LiveDevice::collectChannel() const {
    const LiveMode m = mode();
    if (!needsBlank(m)) return channelFor(m);
    // Depends on calibrated_, so the channel must be selected again once a blank has been taken or
    // lost.
    if (config_.rawUntilBlank && !calibrated_) return kChannelRaw;
    return channelFor(m);
}

void LiveDevice::selectChannelLocked() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // While this is set collect() drops records, because it could not tell which of the two
        // channels made them.
        switching_ = true;
    }
    const int channel = collectChannel();
    int us = 0;
    try {
        dev_->setChannel(channel);
        // Raw and intensity need no blank; a calibrated channel rests on the one taken.
        if (!needsBlank(modeOfChannel(channel)) || calibrated_) dev_->setChannelCalibrated(true);
        us = dev_->integrationTimeUs();
    } catch (const CliError&) {
        // Without clearing the flag on failure collect() would drop every later record. The mode
        // and settings shown stay as they were.
        std::lock_guard<std::mutex> lock(mutex_);
        switching_ = false;
        throw;
    }
    // Asked for before mutex_ is taken, because newestRecordMs locks it too.
    const int64_t newest = newestRecordMs();
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.integrationTimeUs = us;
    saturationLevel_ = std::numeric_limits<double>::quiet_NaN();
    levelWanted_ = true;
    collectMode_ = modeOfChannel(channel);
    // The limit only rises here: with 5000 in force a newest record of 4000 changes nothing, nor
    // does the -1 for an empty store.
    withholdThroughMs_ = std::max(withholdThroughMs_, newest);
    switching_ = false;
}

void LiveDevice::showModeState() {
    FrameCalibration c;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied out so that setStatus can take mutex_ in its turn.
        c = calibration_;
    }
    switch (c) {
    case FrameCalibration::NotNeeded:
    case FrameCalibration::Valid: setStatus(LiveState::Collecting, ""); break;
    case FrameCalibration::Stale: setStatus(LiveState::NotCalibrated, dev_ ? dev_->calibration().message() : ""); break;
    case FrameCalibration::None:
        setStatus(LiveState::NotCalibrated, config_.rawUntilBlank
                                                ? "raw counts until the blank is taken: put the blank in the "
                                                  "light path and calibrate"
                                                : "put the blank in the light path and calibrate");
        break;
    }
}

ChangeResult LiveDevice::setMode(LiveMode mode) {
    std::unique_lock<std::mutex> lock(deviceMutex_, std::defer_lock);
    // A calibration can hold the lock far longer than this; the caller is then told so instead of
    // being kept waiting.
    if (!lockWithin(lock, std::chrono::seconds(2)))
        return {ChangeResult::Busy, "the instrument is busy (calibrating or reconnecting)"};
    // Both checks are needed: collect() reports a disconnection without resetting dev_, while
    // close() and a failed reopen() reset it.
    if (!dev_ || status().state == LiveState::Disconnected)
        return {ChangeResult::Unavailable, "the instrument is disconnected"};
    if (mode != LiveMode::Raw) {
        try {
            requireChannel(*dev_, channelFor(mode));
        } catch (const CliError& e) {
            // Refused before mode_ changes, so there is nothing to undo.
            return {ChangeResult::Unsupported, e.what()};
        }
    }
    // Changed before the channel is selected, because collectChannel() reads it.
    const LiveMode before = mode_.exchange(mode);
    if (before == mode) return {};
    try {
        selectChannelLocked();
    } catch (const CliError& e) {
        // Back to the old mode first, so that the second selection picks the old channel.
        mode_ = before;
        try {
            selectChannelLocked();
        } catch (const CliError&) {
            // The first failure is the one reported.
        }
        blankChanged();
        showModeState();
        return {ChangeResult::Failed, e.what()};
    }
    blankChanged();
    showModeState();
    // Called explicitly: going from raw to intensity leaves state and message alike, and setStatus
    // would stay silent.
    onChange_();
    return {};
}

ChangeResult LiveDevice::calibrate() {
    std::unique_lock<std::mutex> lock(deviceMutex_, std::defer_lock);
    if (!lockWithin(lock, std::chrono::seconds(2)))
        return {ChangeResult::Busy, "the instrument is busy (calibrating or reconnecting)"};
    if (!dev_ || status().state == LiveState::Disconnected)
        return {ChangeResult::Unavailable, "the instrument is disconnected"};
    return calibrateLocked();
}

// Takes the blank on a calibration channel, keeps its dark and reference traces, then returns to
// the channel the mode calls for. Every path after the flags are raised must lower them again, or
// collect() goes on dropping records; selectChannelLocked and blankChanged do this on success.
ChangeResult LiveDevice::calibrateLocked() {
    const LiveState before = status().state;
    // The blank belongs to the calibration channel, also when raw or
    // intensity is shown.
    int calibrationChannel = channelFor(mode());
    if (!needsBlank(mode())) {
        const std::vector<int> channels = dev_->channelsSupported();
        const auto has = [&](int c) { return std::find(channels.begin(), channels.end(), c) != channels.end(); };
        // Raw and intensity have no calibration channel of their own: absorbance is preferred,
        // then transmittance, and -1 means neither is there.
        calibrationChannel = has(kChannelAbsorbance) ? kChannelAbsorbance
                             : has(kChannelTransmittance) ? kChannelTransmittance : -1;
        if (calibrationChannel < 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            return {ChangeResult::Unsupported,
                    "the " + info_.displayName + " has no absorbance or %T channel: it takes no blank"};
        }
    }
    setStatus(LiveState::Calibrating, "starting");
    CalibrationParams params;
    InstrumentInfo info;
    LiveSettings settings;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        info = info_;
        settings = settings_;
    }
    // A range from the configuration wins, then the instrument's wavelength window if it is not
    // empty, then the full span of the detector.
    if (config_.range) {
        std::tie(params.rangeMin, params.rangeMax) = *config_.range;
    } else if (info.windowMax > info.windowMin) {
        params.rangeMin = info.windowMin;
        params.rangeMax = info.windowMax;
    } else {
        params.rangeMin = info.wavelengthMin;
        params.rangeMax = info.wavelengthMax;
    }
    params.smoothing = settings.boxcar;
    params.scans = settings.scans;
    // Whole milliseconds, at least one: 2500 us becomes 2, and 400 us becomes 1 instead of 0.
    params.sampleTimeMs = std::max(1, settings.integrationTimeUs / 1000);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        changing_ = true;  // no values while the blank is replaced
        switching_ = true;  // nor frames of another channel
    }
    try {
        dev_->setChannel(calibrationChannel);
        ctx_.removeSample();
        // The blank is taken free running; the trigger mode comes back after it.
        if (settings.triggerMode != 0) dev_->setTriggerMode(0, 0);
        Instrument::CalibrationHooks hooks;
        // The steps reach status() through setStatus, so mutex_ must not be held while the
        // calibration runs.
        hooks.step = [this](const std::string& step) { setStatus(LiveState::Calibrating, step); };
        dev_->calibrate(params, hooks);
        dev_->setChannelCalibrated(true);
        // The traces as the blank's samples were taken: the blank in the
        // light path at the chosen settings, and the same with the light off.
        BlankTraces traces;
        setStatus(LiveState::Calibrating, "reading the dark and reference traces");
        traces.reference = dev_->spectrum(false);
        dev_->setLight(0);
        traces.dark = dev_->spectrum(false);
        dev_->setLight(1);
        if (settings.triggerMode != 0) dev_->setTriggerMode(settings.triggerMode, settings.triggerTimeoutMs);
        ctx_.insertSample();
        traces.held = true;
        traces.timestampMs = nowMs();
        // Read back from the instrument, so the traces carry the settings in force when they were
        // taken.
        traces.integrationTimeUs = dev_->integrationTimeUs();
        traces.scans = dev_->scans();
        traces.boxcar = dev_->boxcar();
        traces.mode = modeOfChannel(calibrationChannel);
        {
            // Replaced as a whole under the lock, so blank() cannot return traces of two different
            // blanks.
            std::lock_guard<std::mutex> lock(mutex_);
            blank_ = std::move(traces);
        }
        // Must come before the next two calls: collectChannel() would otherwise stay on raw with
        // rawUntilBlank, and blankChanged() would report no blank.
        calibrated_ = true;
        selectChannelLocked();
        blankChanged();
        showModeState();
        return {};
    } catch (const CliError& e) {
        try {
            ctx_.insertSample();
        } catch (const CliError&) {
            // The calibration's failure is the one reported.
        }
        // A blank that failed half way is no blank.
        calibrated_ = calibrated_ && dev_ && dev_->calibration().held();
        if (!calibrated_) {
            std::lock_guard<std::mutex> lock(mutex_);
            blank_ = {};
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            switching_ = false;
        }
        blankChanged();
        // The search paused the collection; after a failure it may stay
        // paused, or the instrument be gone (unplugged meanwhile).  One that
        // no longer answers is looked for again as after an unplug; one
        // that answers is watched until a new spectrum comes (the
        // collecting thread initialises it again when none does).
        bool answers = true;
        try {
            (void)dev_->integrationTimeUs();
            // Also tells whether the instrument still takes commands, and returns it to the
            // channel fitting the blank that is left.
            selectChannelLocked();
        } catch (const CliError&) {
            answers = false;
        }
        if (!answers) {
            lost_ = true;
            setStatus(LiveState::Disconnected,
                      std::string("calibration failed: ") + e.what() + "; the instrument does not answer, looking for it");
            return {ChangeResult::Failed, std::string("calibration failed: ") + e.what()};
        }
        // Raw and intensity go on collecting after a failed blank, as does a calibrated mode whose
        // earlier blank survived; the message still reports the failure.
        const bool collecting = !needsBlank(mode()) || calibrated_;
        setStatus(before == LiveState::Disconnected ? before
                  : collecting                      ? LiveState::Collecting
                                                    : LiveState::NotCalibrated,
                  std::string("calibration failed: ") + e.what());
        return {ChangeResult::Failed, std::string("calibration failed: ") + e.what()};
    }
}

// Checks the whole request before touching the instrument, applies it step by step, then reads
// back what is in force. The shared settings are replaced only after every step has succeeded.
ChangeResult LiveDevice::changeSettings(const SettingsChange& change) {
    std::unique_lock<std::mutex> lock(deviceMutex_, std::defer_lock);
    if (!lockWithin(lock, std::chrono::seconds(2)))
        return {ChangeResult::Busy, "the instrument is busy (calibrating or reconnecting)"};
    InstrumentInfo info;
    LiveSettings before;
    {
        std::lock_guard<std::mutex> l(mutex_);
        info = info_;
        before = settings_;
    }
    if (!dev_ || status().state == LiveState::Disconnected)
        return {ChangeResult::Unavailable, "the instrument is disconnected"};
    // Returns an empty text for a fitting value. Later checks run only while bad is empty, so the
    // first problem found is the one reported.
    auto range = [](const char* name, int v, int lo, int hi) -> std::string {
        if (v >= lo && v <= hi) return "";
        return std::string(name) + " must be between " + std::to_string(lo) + " and " +
               std::to_string(hi) + ", not " + std::to_string(v);
    };
    std::string bad;
    if (change.integrationTimeUs)
        bad = range("integration_time_us", *change.integrationTimeUs, info.integrationMinUs,
                    info.integrationMaxUs);
    if (bad.empty() && change.scans) bad = range("scans", *change.scans, info.scansMin, info.scansMax);
    if (bad.empty() && change.boxcar)
        bad = range("boxcar", *change.boxcar, info.boxcarMin, info.boxcarMax);
    if (bad.empty() && change.light) bad = range("light", *change.light, 0, 4);
    // Switching a correction off is accepted on a model without them; only switching one on is
    // refused.
    if (bad.empty() && !info.correctionsAvailable &&
        ((change.nonlinearity && *change.nonlinearity) || (change.strayLight && *change.strayLight)))
        bad = "the " + info.model + " has no detector corrections (nonlinearity, stray light): "
              "only Ocean Optics instruments store them";
    // A request may name the mode or the timeout alone; the other keeps its present value.
    const int triggerMode = change.triggerMode.value_or(before.triggerMode);
    const int triggerTimeoutMs = change.triggerTimeoutMs.value_or(before.triggerTimeoutMs);
    const bool triggerChange = change.triggerMode || change.triggerTimeoutMs;
    if (bad.empty() && triggerChange && !info.triggerModes)
        bad = "the " + info.displayName + " has no trigger modes";
    if (bad.empty() && change.triggerMode) bad = range("trigger_mode", triggerMode, 0, 3);
    // Free running allows a timeout of 0, the other modes need at least 1 ms. Going from mode 0
    // with timeout 0 to mode 1 without naming a timeout is therefore refused.
    if (bad.empty() && triggerChange)
        bad = range("trigger_timeout_ms", triggerTimeoutMs, triggerMode == 0 ? 0 : 1, 3600000);
    if (!bad.empty()) return {ChangeResult::BadRequest, bad};

    // Apply in order; on a failure undo what was applied.  Meanwhile the
    // frames of a calibrated mode carry no values.
    if (needsBlank(mode())) {
        std::lock_guard<std::mutex> l(mutex_);
        // Until blankChanged lowers this, collect() treats a valid blank as stale and sends frames
        // without values.
        changing_ = true;
    }
    // Each entry is added after its own step succeeded, so the step that failed is not among them.
    // The entries refer to locals and must run before this method returns.
    std::vector<std::function<void()>> undo;
    try {
        if (change.integrationTimeUs) {
            dev_->setIntegrationTimeUs(*change.integrationTimeUs);
            undo.push_back([&] { dev_->setIntegrationTimeUs(before.integrationTimeUs); });
        }
        if (change.scans) {
            dev_->setScans(*change.scans);
            undo.push_back([&] { dev_->setScans(before.scans); });
        }
        if (change.boxcar) {
            dev_->setBoxcar(*change.boxcar);
            undo.push_back([&] { dev_->setBoxcar(before.boxcar); });
        }
        if (change.nonlinearity && *change.nonlinearity != before.nonlinearity) {
            dev_->setNonlinearityCorrection(*change.nonlinearity);
            undo.push_back([&] { dev_->setNonlinearityCorrection(before.nonlinearity); });
        }
        if (change.strayLight && *change.strayLight != before.strayLight) {
            dev_->setStrayLightCorrection(*change.strayLight);
            undo.push_back([&] { dev_->setStrayLightCorrection(before.strayLight); });
        }
        if (change.light) dev_->setLight(*change.light);
        if (triggerChange) dev_->setTriggerMode(triggerMode, triggerTimeoutMs);
    } catch (const CliError& e) {
        // Newest first, so the settings pass back through the states they came from.
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
            try {
                (*it)();
            } catch (const CliError&) {
                // The first failure is the one reported.
            }
        }
        // Needed on this path too: it lowers changing_ and checks the blank against the settings
        // now in force.
        blankChanged();
        showBlank();
        // The kind of result hangs on the message text: one containing "(-6)" counts as a bad
        // request, any other as a failure. Rewording the message where it is made would change the
        // answer.
        const bool invalid = std::string(e.what()).find("(-6)") != std::string::npos;
        return {invalid ? ChangeResult::BadRequest : ChangeResult::Failed, e.what()};
    }
    blankChanged();
    LiveSettings now = before;
    try {
        now.integrationTimeUs = dev_->integrationTimeUs();
        now.scans = dev_->scans();
        now.boxcar = dev_->boxcar();
    } catch (const CliError&) {
        // The changes were accepted, only reading them back failed, so the requested values stand
        // in.
        if (change.integrationTimeUs) now.integrationTimeUs = *change.integrationTimeUs;
        if (change.scans) now.scans = *change.scans;
        if (change.boxcar) now.boxcar = *change.boxcar;
    }
    if (change.light) now.light = change.light;
    now.nonlinearity = dev_->nonlinearityCorrection();
    now.strayLight = dev_->strayLightCorrection();
    // Raw counts read before the corrections changed are not published
    // under the new ones (a calibrated mode withholds them in blankChanged).
    const bool correctionsChanged =
        now.nonlinearity != before.nonlinearity || now.strayLight != before.strayLight;
    // Reading the store is needed only for raw counts whose corrections changed; otherwise -1
    // leaves the limit below as it is.
    const int64_t newest = mode() == LiveMode::Raw && correctionsChanged ? newestRecordMs() : -1;
    if (triggerChange) {
        now.triggerMode = triggerMode;
        now.triggerTimeoutMs = triggerTimeoutMs;
    }
    {
        std::lock_guard<std::mutex> l(mutex_);
        settings_ = now;
        withholdThroughMs_ = std::max(withholdThroughMs_, newest);
        // The level of spectra at the earlier settings.
        saturationLevel_ = std::numeric_limits<double>::quiet_NaN();
        // Until refreshSaturationLevel reads a new level, raw frames carry no saturation verdict.
        levelWanted_ = true;
    }
    showBlank();
    onChange_();
    return {};
}

// Ends a change: works out from the instrument whether the blank is missing, stale or valid, then
// lets values through again for newer records only. The caller holds deviceMutex_, as dev_ is used
// here.
void LiveDevice::blankChanged() {
    FrameCalibration c = FrameCalibration::NotNeeded;
    if (needsBlank(mode())) {
        if (!calibrated_ || !dev_ || !dev_->calibration().held())
            c = FrameCalibration::None;
        else if (dev_->calibration().stale())
            c = FrameCalibration::Stale;
        else
            c = FrameCalibration::Valid;
    }
    // The store's newest record may have been made during the change.
    const int64_t newest = needsBlank(mode()) ? newestRecordMs() : -1;
    std::lock_guard<std::mutex> lock(mutex_);
    calibration_ = c;
    // Lowered under the same lock that raises the limit, so collect() cannot see one without the
    // other and pass an old record as valid.
    changing_ = false;
    withholdThroughMs_ = std::max(withholdThroughMs_, newest);
}

// Copies a whole record just to learn its time. An empty store or a failed read gives -1, which
// the callers' std::max ignores.
int64_t LiveDevice::newestRecordMs() const {
    std::vector<double> buffer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // At least one element, so that the library gets a real buffer even when no wavelengths
        // are known.
        buffer.resize(std::max<size_t>(info_.wavelengths.size(), 1));
    }
    SpecExtStoreRecord record{};
    if (SpecExt_ReadStoreRecord(nullptr, buffer.data(), static_cast<int>(buffer.size()), &record) ==
            SPEC_SUCCESS &&
        record.nCount > 0)
        return record.nTimestampMs;
    return -1;
}

void LiveDevice::showBlank() {
    // A blank that went stale, or fits again (its settings set back).
    FrameCalibration c;
    LiveState state;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        c = calibration_;
        state = state_;
    }
    if (c == FrameCalibration::Stale)
        setStatus(LiveState::NotCalibrated, dev_->calibration().message());
    else if (c == FrameCalibration::Valid && state == LiveState::NotCalibrated)
        setStatus(LiveState::Collecting, "");
}

std::optional<bool> LiveDevice::saturation(const std::vector<double>& values) const {
    // The library's level for the latest spectra (the dark-pixel correction
    // taken into account); at or above it the converter saturated.
    double level = 0.0;
    int fullScale = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (collectMode_ != LiveMode::Raw) return std::nullopt;
        level = saturationLevel_;
        fullScale = info_.fullScale;
    }
    // No verdict is not the same as unsaturated: an unknown full scale or level leaves the answer
    // open. With a level of 64000, a value of 64000 saturates and 63999 does not.
    if (fullScale <= 0 || std::isnan(level)) return std::nullopt;
    for (double v : values)
        if (v >= level) return true;
    return false;
}

bool LiveDevice::freeRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_.triggerMode == SPEC_TRIGGER_NORMAL;
}

void LiveDevice::refreshSaturationLevel() {
    {
        // Released again before deviceMutex_ is tried, which keeps the lock order used elsewhere.
        std::lock_guard<std::mutex> lock(mutex_);
        if (collectMode_ != LiveMode::Raw) return;
    }
    // Never from a network thread, and never waiting for another call.
    std::unique_lock<std::mutex> lock(deviceMutex_, std::try_to_lock);
    // During a calibration or a reopening the reading is skipped; levelWanted_ stays set, so the
    // need for it is not forgotten.
    if (!lock.owns_lock() || !dev_) return;
    try {
        // Asked for without mutex_, so readers of the status do not wait for the instrument.
        const double level = dev_->saturationLevel();
        std::lock_guard<std::mutex> l(mutex_);
        saturationLevel_ = level;
        levelWanted_ = false;
    } catch (const CliError&) {
        // The instrument went away; the store read will tell.
    }
}

// Turns the store's newest record into a frame, or returns null when there is none, it was seen
// before, it must be withheld or the read failed. Needs no device lock, so it goes on while
// another thread changes settings.
std::shared_ptr<Frame> LiveDevice::collect(std::vector<double>& buffer) {
    size_t pixels = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pixels = info_.wavelengths.size();
    }
    // The caller's buffer is reused between calls and only grows.
    if (buffer.size() < std::max<size_t>(pixels, 1)) buffer.resize(std::max<size_t>(pixels, 1));
    // One copy of the whole record: values, first pixel, time stamp and
    // sequence belong together.  The handle is not used; no device lock.
    SpecExtStoreRecord record{};
    const int status = SpecExt_ReadStoreRecord(nullptr, buffer.data(), static_cast<int>(buffer.size()), &record);
    // The second error counts as a loss only if the record shows spectra were stored; otherwise it
    // is just a read without a frame.
    if (status == SPEC_ERR_COLLECTION_STOPPED || (status == SPEC_ERR_NOT_SUPPORTED && record.nCount > 0)) {
        lost_ = true;
        setStatus(LiveState::Disconnected, "the instrument stopped answering; looking for it");
        return nullptr;
    }
    if (status != SPEC_SUCCESS || record.nCount <= 0 || record.nSequence <= 0 || record.nFirstPixel < 0)
        return nullptr;
    const size_t first = static_cast<size_t>(record.nFirstPixel);
    const int64_t timestampMs = record.nTimestampMs;
    std::shared_ptr<Frame> frame;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Number and time must both match. The same number with another time comes from a new
        // store and goes on to the next check.
        if (record.nSequence == lastStoreSequence_ && timestampMs == lastStoreTimestamp_) return nullptr;
        // If the last frame was 120 and the store now says 3, the base becomes 120 and the frame
        // 123. In the normal case a step from record 5 to 8 adds 8 - 5 - 1 = 2 missed; nothing is
        // counted before the first record.
        if (record.nSequence <= lastStoreSequence_) {
            // Numbered afresh (a new store): go on after the last frame.
            sequenceBase_ = lastSequence_;
        } else if (lastStoreSequence_ > 0) {
            // Records stored after the last one read and replaced before
            // this read: spectra nobody saw.
            missed_ += static_cast<uint64_t>(record.nSequence - lastStoreSequence_ - 1);
        }
        // Noted before the withholding check, so a withheld record is used up: it is not offered
        // again, and its number stays a gap in the frames.
        lastStoreSequence_ = record.nSequence;
        lastStoreTimestamp_ = timestampMs;
        const uint64_t sequence = sequenceBase_ + static_cast<uint64_t>(record.nSequence);
        lastSequence_ = sequence;
        // A record made before the blank or the settings changed.
        if (switching_ || timestampMs <= withholdThroughMs_) return nullptr;
        // Cuts the record to the known pixels: with 2048 of them, a first pixel of 2000 and 100
        // values, 48 are kept.
        const size_t n = std::min(static_cast<size_t>(record.nCount), pixels - std::min(first, pixels));
        frame = std::make_shared<Frame>();
        frame->sequence = sequence;
        frame->timestampMs = timestampMs;
        frame->firstPixel = static_cast<int>(std::min(first, pixels));
        // The mode of the collected channel, not the one asked for, so raw counts shown before the
        // blank are labelled raw.
        frame->mode = collectMode_;
        frame->serial = info_.serial;
        frame->wavelengths.assign(info_.wavelengths.begin() + static_cast<long>(first),
                                  info_.wavelengths.begin() + static_cast<long>(first + n));
        // The buffer starts at the record's first pixel, so only the wavelengths above need the
        // offset.
        frame->values.assign(buffer.begin(), buffer.begin() + static_cast<long>(n));
        frame->integrationTimeUs = settings_.integrationTimeUs;
        frame->scans = settings_.scans;
        frame->boxcar = settings_.boxcar;
        frame->nonlinearity = settings_.nonlinearity;
        frame->strayLight = settings_.strayLight;
        // Raw counts and intensity need no blank (raw also until the first).
        frame->calibration = !needsBlank(collectMode_) ? FrameCalibration::NotNeeded
                             : changing_ && calibration_ == FrameCalibration::Valid ? FrameCalibration::Stale
                                                                                    : calibration_;
        // Values resting on no blank, or on one that no longer fits the
        // settings, would look valid and be wrong: none are given.
        if (frame->calibration == FrameCalibration::Stale || frame->calibration == FrameCalibration::None)
            frame->values.clear();
    }
    // Runs after the block because saturation() takes mutex_ itself.
    frame->saturated = saturation(frame->values);
    if (frame->saturated) {
        std::lock_guard<std::mutex> lock(mutex_);
        frame->saturationLevel = saturationLevel_;
    }
    return frame;
}

// Blocks in the library until a record follows the last one read or the limit passes, and returns
// the library's status. No lock is held meanwhile, so settings can change during the wait.
int LiveDevice::waitForRecord(std::chrono::milliseconds limit) const {
    int64_t after = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        after = lastStoreSequence_;
    }
    // Negative limits become 0, and the upper bound keeps the value within an int.
    const auto ms = std::clamp<long long>(limit.count(), 0, 1000000);
    return SpecExt_WaitForStoreRecord(nullptr, after, static_cast<int>(ms));
}

// The expected time per spectrum: 100000 us, 10 scans and a simulation scale of 0.1 give 100 ms.
// Readout and trigger waits are not included.
std::chrono::milliseconds LiveDevice::nominalPeriod() const {
    LiveSettings s;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        s = settings_;
    }
    double scale = 1.0;
    if (ctx_.simulation) {
        // The simulation's clock runs at its time scale.
        if (ctx_.common.timeScale > 0.0) {
            // A scale given in the options wins; the environment is consulted only without one.
            scale = ctx_.common.timeScale;
        } else if (const char* env = std::getenv("PRISMORA_SIM_TIME_SCALE")) {
            // Text that is no number reads as 0 and leaves the scale at 1.
            const double v = std::strtod(env, nullptr);
            if (std::isfinite(v) && v > 0.0) scale = v;
        }
    }
    const double us = static_cast<double>(std::max(s.integrationTimeUs, 1)) * std::max(s.scans, 1) * scale;
    // The cap keeps the conversion in range. Fractions are cut off, so 500 us with one scan gives
    // 0 ms.
    return std::chrono::milliseconds(static_cast<long long>(std::min(us / 1000.0, 1e9)));
}

void LiveDevice::markStalled(const std::string& reason) {
    // Raised before the status is announced, as in collect().
    lost_ = true;
    setStatus(LiveState::Stalled, reason);
}

// Leaves the object usable: setMode, calibrate and changeSettings answer that the instrument is
// disconnected until reopen() succeeds.
void LiveDevice::close() {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    dev_.reset();  // stops and joins the collection thread
    SpecExt_TerminateCurrentDevice();
}

bool LiveDevice::reopen() {
    {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        try {
            openLocked();
            lost_ = false;
            std::lock_guard<std::mutex> l(mutex_);
            // Counts completed reconnections only; a failed attempt has left through the exception
            // by then.
            ++reconnects_;
        } catch (const CliError& e) {
            // Drops the old connection as well, so the next attempt starts with nothing open.
            dev_.reset();
            SpecExt_TerminateCurrentDevice();
            setStatus(LiveState::Disconnected, std::string("looking for the instrument: ") + e.what());
            return false;
        }
    }
    // The status openLocked announced still carried the old count of reconnections; this call,
    // made without either lock, shows the new one.
    onChange_();
    return true;
}

}  // namespace prismora::cli
