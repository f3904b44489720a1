// The simulated transports: HID and bulk-USB backends whose devices are the
// simulated instruments of the registry.  The library's load step
// (8_api/library_load.h) registers them with the transports.
#include "4_sim/sim_backends.h"
#include "4_sim/sim_registry.h"
#include "1_common/fork_guard.h"
#include "3_transport/hid_status.h"
#include "3_transport/open_handles.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace prismora::sim {
namespace {

using transport::HidBackend;
using transport::HidHandle;
using transport::UsbBackend;
using transport::UsbHandle;

// Open handles of one backend.  A handle remembers the instrument and the
// plug generation it was opened at; after an unplug it stays dead even when
// the instrument comes back.
template <typename InstrumentT>
class HandleTable {
public:
    struct Entry {
        std::shared_ptr<InstrumentT> instrument;
        uint64_t generation = 0;
    };

    void* add(std::shared_ptr<InstrumentT> instrument, uint64_t generation) {
        auto entry = std::make_unique<Entry>();
        entry->instrument = std::move(instrument);
        entry->generation = generation;
        // Never reused in the process (3_transport/open_handles.h).
        void* key = transport::freshHandleValue();
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.emplace(key, std::move(entry));
        return key;
    }

    bool find(const void* handle, Entry* out) {
        if (!handle) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = entries_.find(handle);
        if (it == entries_.end()) return false;
        *out = *it->second;
        return true;
    }

    // Around fork() (see the simulator's fork hooks below).
    void lockForFork() { mutex_.lock(); }
    void unlockAfterFork() { mutex_.unlock(); }
    void appendLocked(std::vector<Instrument*>& out) const {
        for (const auto& [key, entry] : entries_) out.push_back(entry->instrument.get());
    }

    void remove(const void* handle) {
        if (!handle) return;
        std::unique_ptr<Entry> gone;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = entries_.find(handle);
        if (it == entries_.end()) return;
        gone = std::move(it->second);
        entries_.erase(it);
    }

private:
    std::mutex mutex_;
    std::unordered_map<const void*, std::unique_ptr<Entry>> entries_;
};

class SimulatedHidBackend final : public HidBackend {
public:
    const char* name() const override { return "simulated"; }

    std::vector<std::string> enumerate(uint16_t vendorId, uint16_t productId) override {
        std::vector<std::string> paths;
        for (const auto& instrument : Registry::instance().hidInstruments(vendorId, productId))
            paths.push_back(instrument->path());
        return paths;
    }

    bool installationPending() override { return Registry::instance().installationPending(); }

    int open(const std::string& path, HidHandle* handle) override {
        if (!handle) return transport::kHidStatusInvalidArgument;
        *handle = nullptr;
        auto instrument = Registry::instance().hidByPath(path);
        if (!instrument) return transport::kHidStatusNotFound;
        const uint64_t generation = instrument->generation();
        if (!instrument->plugged()) return transport::kHidStatusDeviceGone;
        if (instrument->faultMode() == FaultMode::NoPermission)
            return transport::kHidStatusAccessDenied;
        instrument->opened(generation);
        *handle = handles_.add(std::move(instrument), generation);
        return 0;
    }

    int writeReport(HidHandle handle, const uint8_t* report, size_t length,
                    int timeoutMs) override {
        HandleTable<HidInstrument>::Entry entry;
        if (!handles_.find(handle, &entry)) return transport::kHidStatusInvalidHandle;
        return entry.instrument->writeReport(entry.generation, report, length, timeoutMs);
    }

    int readReport(HidHandle handle, uint8_t* buffer, size_t length, int timeoutMs,
                   size_t* received) override {
        if (received) *received = 0;
        HandleTable<HidInstrument>::Entry entry;
        if (!handles_.find(handle, &entry)) return transport::kHidStatusInvalidHandle;
        return entry.instrument->readReport(entry.generation, buffer, length, timeoutMs,
                                            received);
    }

    void flushInput(HidHandle handle) override {
        HandleTable<HidInstrument>::Entry entry;
        if (handles_.find(handle, &entry)) entry.instrument->flushInput(entry.generation);
    }

    void close(HidHandle handle) override { handles_.remove(handle); }

    HandleTable<HidInstrument>& handles() { return handles_; }

private:
    HandleTable<HidInstrument> handles_;
};

class SimulatedUsbBackend final : public UsbBackend {
public:
    const char* name() const override { return "simulated"; }

    bool openCandidate(int index, UsbHandle* handle) override {
        if (!handle) return false;
        *handle = nullptr;
        if (index < 0) return false;
        auto candidates = Registry::instance().oceanInstruments();
        if (static_cast<size_t>(index) >= candidates.size()) return false;
        auto instrument = candidates[static_cast<size_t>(index)];
        const uint64_t generation = instrument->generation();
        if (!instrument->plugged() || instrument->faultMode() == FaultMode::NoPermission)
            return false;
        // As the platform transport does: what an interrupted session left
        // queued on the IN pipes is drained before the handle is handed out.
        instrument->drainOnOpen(generation);
        *handle = handles_.add(std::move(instrument), generation);
        return true;
    }

    bool getDescriptor(UsbHandle handle, uint8_t type, uint8_t index, uint16_t languageId,
                       uint8_t* buffer, size_t length, size_t* received) override {
        if (received) *received = 0;
        HandleTable<OceanInstrument>::Entry entry;
        if (!handles_.find(handle, &entry)) return false;
        return entry.instrument->getDescriptor(entry.generation, type, index, languageId, buffer,
                                               length, received);
    }

    bool writePipe(UsbHandle handle, uint8_t endpoint, const uint8_t* data, size_t length,
                   size_t* transferred, int timeoutMs) override {
        if (transferred) *transferred = 0;
        HandleTable<OceanInstrument>::Entry entry;
        if (!handles_.find(handle, &entry)) return false;
        return entry.instrument->writePipe(entry.generation, endpoint, data, length, transferred,
                                           timeoutMs);
    }

    bool readPipe(UsbHandle handle, uint8_t endpoint, uint8_t* buffer, size_t length,
                  size_t* transferred, int timeoutMs) override {
        if (transferred) *transferred = 0;
        HandleTable<OceanInstrument>::Entry entry;
        if (!handles_.find(handle, &entry)) return false;
        return entry.instrument->readPipe(entry.generation, endpoint, buffer, length, transferred,
                                          timeoutMs);
    }

    void close(UsbHandle handle) override { handles_.remove(handle); }

    HandleTable<OceanInstrument>& handles() { return handles_; }

private:
    HandleTable<OceanInstrument> handles_;
};

SimulatedHidBackend& hidBackend() {
    static SimulatedHidBackend backend;
    return backend;
}

SimulatedUsbBackend& usbBackend() {
    static SimulatedUsbBackend backend;
    return backend;
}

// The simulated instruments live in this process: a child of fork() has its
// own copy of them, and of their locks.  Before the fork the registry's
// mutex, the two handle tables' and every instrument's are taken (in the
// simulator's lock order), after it released; in the child every
// instrument's condition variable is made afresh.
std::vector<Instrument*>& instrumentsHeldForFork() {
    static auto* held = new std::vector<Instrument*>;
    return *held;
}

void prepareSimulatorFork() {
    Registry::instance().lockForFork();
    hidBackend().handles().lockForFork();
    usbBackend().handles().lockForFork();
    std::vector<Instrument*>& held = instrumentsHeldForFork();
    held.clear();
    Registry::instance().appendLocked(held);
    hidBackend().handles().appendLocked(held);
    usbBackend().handles().appendLocked(held);
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    for (Instrument* instrument : held) instrument->lockForFork();
}

void releaseSimulatorAfterFork(bool child) {
    std::vector<Instrument*>& held = instrumentsHeldForFork();
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if (child)
            (*it)->renewInForkedChild();
        else
            (*it)->unlockAfterFork();
    }
    held.clear();
    usbBackend().handles().unlockAfterFork();
    hidBackend().handles().unlockAfterFork();
    Registry::instance().unlockAfterFork();
}

void registerSimulatorForkHooks() {
    static const bool registered = [] {
        forkguard::add(forkguard::kRankSimulator, {&prepareSimulatorFork,
                                                   [] { releaseSimulatorAfterFork(false); },
                                                   [] { releaseSimulatorAfterFork(true); }});
        return true;
    }();
    (void)registered;
}

}  // namespace

HidBackend& simulatedHid() {
    registerSimulatorForkHooks();
    return hidBackend();
}

UsbBackend& simulatedUsb() {
    registerSimulatorForkHooks();
    return usbBackend();
}

}  // namespace prismora::sim
