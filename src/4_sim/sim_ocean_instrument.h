// A simulated Ocean Optics instrument (vendor 0x2457): descriptors, the
// byte command set on the command pipe, replies on the reply pipe and
// spectrum transfers on the spectrum pipe(s).  Each IN pipe is a queue of
// the transfers the instrument has sent; a read takes bytes from the oldest
// transfer only and leaves whatever it did not take queued for the next read.
#pragma once

#include "4_sim/sim_instrument.h"

#include <array>
#include <deque>
#include <string>
#include <vector>

namespace prismora::sim {

class OceanInstrument final : public Instrument {
public:
    OceanInstrument(int id, const SimModel& model, std::string serial);

    // Transport side; the generation is the one the handle was opened at.
    bool getDescriptor(uint64_t generation, uint8_t type, uint8_t index, uint16_t languageId,
                       uint8_t* buffer, size_t length, size_t* received);
    // traceWrite false: the write is a repeat of one already traced.
    bool writePipe(uint64_t generation, uint8_t endpoint, const uint8_t* data, size_t length,
                   size_t* transferred, int timeoutMs, bool traceWrite = true);
    // traceTimeout false: a read that times out leaves no trace line (the
    // kernel level waits in slices for the host's transfer).
    bool readPipe(uint64_t generation, uint8_t endpoint, uint8_t* buffer, size_t length,
                  size_t* transferred, int timeoutMs, bool traceTimeout = true);
    // What the platform transport's drain on open does: every transfer
    // queued on an IN pipe that arrives within the drain's quiet window is
    // read and dropped (not listed in the trace).
    void drainOnOpen(uint64_t generation);

    // In a trigger mode: the oldest waiting spectrum request starts its
    // scan now (a trigger with none waiting is lost).
    int sendTrigger() override;

    // Test and diagnostic views.
    bool highSpeed() const;
    // The trigger mode in SPEC_TRIGGER_* numbering (0 normal).
    int triggerMode() const;
    PixelMap pixelMap() const;
    std::array<double, 4> coefficients() const;
    std::vector<uint16_t> hotPixels() const;

private:
    struct Chunk {
        std::vector<uint8_t> bytes;
        size_t offset = 0;
        double readyMs = 0.0;
    };
    struct InPipe {
        uint8_t address = 0;
        std::deque<Chunk> chunks;
        double lastReadyMs = 0.0;
        size_t queuedBytes = 0;
    };

    void clearPendingLocked() override;
    void queueLeftoversLocked() override;
    bool acceptsSerialLocked(const std::string& value) const override;
    int setModelPropertyLocked(const std::string& key, const std::string& value) override;

    InPipe* pipeLocked(uint8_t endpoint);
    double bytesPerMsLocked() const;
    bool hasRoomLocked(const InPipe& pipe, size_t bytes) const;
    // Queues one transfer (after the reply faults); returns its ready time.
    double queueLocked(InPipe& pipe, std::vector<uint8_t> bytes, double startMs);

    void handleCommandLocked(const uint8_t* data, size_t length);
    void sendSpectrumLocked();
    void sendScanLocked(const ScanTiming& scan);
    // A spectrum request in a trigger mode: scheduled at the next periodic
    // trigger, or left waiting for SpecSim_SendTrigger.
    void requestTriggeredLocked();
    void scheduleWaitingLocked();
    std::vector<uint8_t> slotReplyLocked(uint8_t slot);
    std::vector<uint8_t> hotPixelBlockLocked(unsigned byteOffset) const;
    std::vector<uint8_t> statusLocked() const;
    int packetsPerSpectrumLocked() const;
    std::vector<uint8_t> deviceDescriptorLocked() const;
    std::vector<uint8_t> stringDescriptorLocked(uint8_t index) const;
    void rebuildMapLocked();

    std::array<InPipe, 3> pipes_;  // reply, spectrum, second spectrum
    PixelMap map_;
    std::array<double, 4> coefficients_;
    std::vector<uint16_t> hotPixels_;
    bool highSpeed_;
    // Trigger input: the mode (SPEC_TRIGGER_* numbering), the requests
    // waiting for a trigger, the period of the periodic trigger (nominal
    // ms, 0 = none), its phase, and the last periodic trigger given to a
    // request (each request takes a later one).
    int triggerMode_ = 0;
    int waitingRequests_ = 0;
    double triggerPeriodMs_ = 0.0;
    double triggerPhaseMs_ = 0.0;
    double lastPeriodicTriggerMs_ = -1.0e300;
};

}  // namespace prismora::sim
