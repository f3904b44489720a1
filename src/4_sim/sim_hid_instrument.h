// A simulated maker's instrument (vendor 0x1C6B): the device side of the
// HID report protocol.  Output reports carry a command byte and two
// parameters; replies are queued as input reports that become readable one
// per millisecond (full-speed interrupt endpoint), in order.
#pragma once

#include "4_sim/sim_instrument.h"

#include <deque>
#include <string>
#include <vector>

namespace prismora::sim {

class HidInstrument final : public Instrument {
public:
    HidInstrument(int id, const SimModel& model, std::string serial);

    // Device interface path, unique for the life of the process.
    const std::string& path() const { return path_; }
    int reportLength() const { return model_.reportLength(); }
    bool installationPending() const;

    // Transport side; statuses as the HID backend contract (errno values,
    // 1460 for a time-out).  The generation is the one the handle was
    // opened at.
    int writeReport(uint64_t generation, const uint8_t* report, size_t length, int timeoutMs);
    // traceTimeout false: a read that times out leaves no trace line (the
    // kernel level pulls reports ahead of the host).
    int readReport(uint64_t generation, uint8_t* buffer, size_t length, int timeoutMs,
                   size_t* received, bool traceTimeout = true);
    void flushInput(uint64_t generation);
    // A host opened the instrument (a new handle of this generation).  An
    // instrument holding leftovers of an interrupted session resumes
    // sending them now, one report per millisecond.
    void opened(uint64_t generation);

    // The raw wavelength of every pixel at one resolution (tests).
    const PixelMap& pixelMap(bool highResolution) const {
        return highResolution || !model_.lowResolution() ? high_ : low_;
    }
    // Settings the instrument last accepted (tests and diagnostics).
    int wavelengthCompensation() const;
    int lampTimerSeconds() const;
    int ledLevelCode() const;

    // The encoded wavelength table as the instrument sends it.
    std::vector<uint8_t> wavelengthTableBytes(bool highResolution) const;

private:
    struct Report {
        std::vector<uint8_t> bytes;  // the whole report, report id first
        double readyMs;
    };

    void clearPendingLocked() override;
    void queueLeftoversLocked() override;
    bool acceptsSerialLocked(const std::string& value) const override;
    int setModelPropertyLocked(const std::string& key, const std::string& value) override;

    void handleCommandLocked(uint8_t command, uint8_t p1, uint8_t p2);
    void acknowledgeLocked(uint8_t command);
    void queueReplyLocked(std::vector<uint8_t> payload, double startMs);
    void sendSpectrumLocked(bool highResolution, bool dark);
    std::vector<uint8_t> wavelengthTableLocked(bool highResolution) const;
    std::vector<uint8_t> infoReplyLocked() const;
    void checkLampTimerLocked(double nowMs);

    const std::string path_;
    PixelMap high_;
    PixelMap low_;

    std::deque<Report> input_;
    // Payload of the reports an interrupted session left unread; sent when
    // a host opens the instrument next.
    std::vector<uint8_t> leftovers_;
    double lastReportReadyMs_ = 0.0;
    double lastCommandMs_;

    int wavelengthMax_;
    int decreasingAt_ = -1;
    bool installationPending_ = false;
    int lampTimerSeconds_ = 0;
    int levelCode_ = 0;
    int compensation_ = 0;
};

}  // namespace prismora::sim
