// One simulated instrument: what both instrument kinds share.  Plug state,
// fault state, trace, sample, noise generator and the scan engine live here;
// the HID and Ocean Optics subclasses answer their own command protocols.
//
// Locking: every member is guarded by the instrument's own mutex.  The
// transport calls (one handle at a time, serialised by the device lock) and
// the control API (any thread) both take it; a call that waits for data or
// for a time-out waits on the instrument's condition variable, so unplugging
// or flushing wakes it at once.
#pragma once

#include "1_common/clock.h"
#include "4_sim/sim_faults.h"
#include "4_sim/sim_models.h"
#include "4_sim/sim_physics.h"
#include "4_sim/sim_trace.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace prismora::sim {

// Monotonic nominal time in milliseconds (the clock facility's scaled time).
double nominalNowMs();

// Parses "major.minor" ("2.05", "2.5" = 2.50); minor is 0..99.
bool parseFirmware(const std::string& text, int* major, int* minor);

class Instrument {
public:
    Instrument(int id, const SimModel& model, std::string serial);
    virtual ~Instrument() = default;
    Instrument(const Instrument&) = delete;
    Instrument& operator=(const Instrument&) = delete;

    int id() const { return id_; }
    const SimModel& model() const { return model_; }
    // The serial text the instrument reports (the `serial` property changes it).
    std::string serial() const;

    // --- plug state ------------------------------------------------------
    bool plugged() const;
    // Changes on every re-plug; handles remember the value they were opened at.
    uint64_t generation() const;
    // Pulls the cable: pending data are lost, waiting calls fail at once.
    void unplug();

    // --- control API -----------------------------------------------------
    // 0, or SPEC_ERR_INVALID_ARGUMENT.
    int applyFault(const FaultChange& change);
    int setSample(const Sample& sample);
    // 0, or SPEC_ERR_INVALID_ARGUMENT for an unknown key or a bad value.
    int setProperty(const std::string& key, const std::string& value);
    std::string traceText() const;
    void clearTrace();
    // One trigger on the instrument's trigger input (SpecSim_SendTrigger):
    // 0, or SPEC_ERR_INVALID_ARGUMENT for a kind without one.
    virtual int sendTrigger();

    // Around fork(): the mutex is taken before it and released after it.
    // In the child the condition variable is made afresh as well: threads
    // of the parent that waited on it do not exist there, and a condition
    // variable with vanished waiters may block whoever notifies it.
    void lockForFork() const { mutex_.lock(); }
    void unlockAfterFork() const { mutex_.unlock(); }
    void renewInForkedChild();

    // Test and diagnostic views.
    FaultMode faultMode() const;
    double integrationMs() const;
    LightState lightState() const;

protected:
    struct ScanTiming {
        double lengthMs;  // integration time of the delivered scan
        double endMs;     // nominal time at which it completed
    };
    enum class WaitResult { Ready, TimedOut, Gone };

    bool aliveLocked(uint64_t generation) const {
        return plugged_ && generation == generation_;
    }

    // "No data on the way": a ready time that never comes.
    static constexpr double kNever = 1.0e301;

    // Waits until readyMs() (nominal ms; kNever = nothing pending) has
    // passed, the real deadline is reached, or the handle's instrument is
    // gone.  readyMs is re-evaluated after every wake-up.
    template <typename ReadyAt>
    WaitResult waitLocked(std::unique_lock<std::mutex>& lock, uint64_t generation,
                          clock::SteadyClock::time_point deadline, ReadyAt readyMs);

    // Deadline of a transport time-out (<= 0: no waiting at all).
    static clock::SteadyClock::time_point deadlineFor(int timeoutMs);

    // Scan engine.  Continuous (Ocean Optics): the detector integrates
    // scan after scan, each at the integration time in force when it
    // started; a request is answered with the first scan that completes at
    // least one current integration time after the request (and after the
    // scan delivered last), so a reply never comes sooner than the
    // integration time, and a scan begun before a change of integration
    // time can still be the one delivered.  Triggered (the maker's
    // instruments): each request starts a new integration at the current
    // time once the previous one is over.
    void setIntegrationLocked(double ms);
    double integrationMsLocked() const { return integrationMs_; }
    ScanTiming nextScanLocked();
    ScanTiming triggeredScanLocked() { return triggeredScanAtLocked(nominalNowMs()); }
    // A scan started by a trigger at `startMs` (nominal), or once the scan
    // delivered last is over when that is later.
    ScanTiming triggeredScanAtLocked(double startMs);

    // Drops every pending reply byte (subclass queues), leftovers included.
    virtual void clearPendingLocked() = 0;
    // Queues the unread end of a reply of an earlier host session that was
    // killed mid-transfer (the "leftovers" fault).
    virtual void queueLeftoversLocked() = 0;
    // Whether `value` can be this instrument's serial (the `serial` property).
    virtual bool acceptsSerialLocked(const std::string& value) const = 0;
    // Subclass keys; return -1 for an unknown key.
    virtual int setModelPropertyLocked(const std::string& key, const std::string& value) = 0;
    // Called after the firmware property changed.
    virtual void firmwareChangedLocked() {}

    // Reply bytes after the fault mode: short replies lose their second
    // half, garbage replaces every byte.
    void applyReplyFaultLocked(std::vector<uint8_t>& bytes);

    const int id_;
    const SimModel& model_;
    std::string serial_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;

    bool plugged_ = true;
    uint64_t generation_ = 1;
    FaultMode fault_ = FaultMode::None;
    int serialBusyRemaining_ = 0;
    Trace trace_;
    Sample sample_;
    NoiseSource noise_;
    Detector detector_;
    LightState light_;
    int firmwareMajor_ = 2;
    int firmwareMinor_ = 50;

private:
    void advanceScansLocked(double nowMs);

    double integrationMs_;
    double scanStartMs_;
    double scanLengthMs_;
    double lastDeliveredEndMs_ = -1.0e300;
};

template <typename ReadyAt>
Instrument::WaitResult Instrument::waitLocked(std::unique_lock<std::mutex>& lock,
                                              uint64_t generation,
                                              clock::SteadyClock::time_point deadline,
                                              ReadyAt readyMs) {
    for (;;) {
        if (!aliveLocked(generation)) return WaitResult::Gone;
        const double ready = readyMs();
        const double now = nominalNowMs();
        if (ready <= now) return WaitResult::Ready;
        const auto realNow = clock::SteadyClock::now();
        if (realNow >= deadline) return WaitResult::TimedOut;
        auto wake = deadline;
        if (ready < kNever) {
            const auto readyReal = realNow + clock::scaled(ready - now);
            if (readyReal < wake) wake = readyReal;
        }
        changed_.wait_until(lock, wake);
    }
}

}  // namespace prismora::sim
