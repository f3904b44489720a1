// The attached simulated instruments.  Thread-safe: host threads, the
// library's collection thread and the control API may use it at once.
// Lock order: the registry's mutex before an instrument's.
#pragma once

#include "4_sim/sim_hid_instrument.h"
#include "4_sim/sim_ocean_instrument.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace prismora::sim {

class Registry {
public:
    static Registry& instance();

    // Plugs in an instrument: its id (>= 1, never reused in the process), or
    // SPEC_ERR_INVALID_ARGUMENT for an unknown model or a bad serial.
    int attach(uint16_t vendorId, uint16_t productId, const char* serial);
    // Unplugs and forgets one instrument; SPEC_ERR_INVALID_ARGUMENT when unknown.
    int detach(int id);
    // Unplugs and forgets all.
    void reset();

    std::shared_ptr<Instrument> find(int id) const;
    size_t size() const;

    // Plugged-in instruments in attach order.
    std::vector<std::shared_ptr<HidInstrument>> hidInstruments(uint16_t vendorId,
                                                               uint16_t productId) const;
    std::shared_ptr<HidInstrument> hidByPath(const std::string& path) const;
    std::vector<std::shared_ptr<OceanInstrument>> oceanInstruments() const;
    // Every plugged-in instrument, in attach order.
    std::vector<std::shared_ptr<Instrument>> pluggedInstruments() const;
    bool installationPending() const;

    // Around fork(): the registry's mutex is taken before it (and released
    // after it) by the simulator's fork hooks; while it is held they list
    // the instruments with appendLocked.
    void lockForFork() const { mutex_.lock(); }
    void unlockAfterFork() const { mutex_.unlock(); }
    void appendLocked(std::vector<Instrument*>& out) const {
        for (const auto& instrument : instruments_) out.push_back(instrument.get());
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Instrument>> instruments_;  // attach order
    int nextId_ = 1;
};

// True when the text is a serial this model accepts (HID: a decimal number
// up to 16777215; Ocean Optics: 1 to 15 printable characters, no blanks).
bool validSerial(const SimModel& model, const char* serial);

}  // namespace prismora::sim
