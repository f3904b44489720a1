#include "3_transport/backends.h"

#include "1_common/clock.h"
#include "1_common/fork_guard.h"
#include "3_transport/null_backends.h"
#include "3_transport/open_handles.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>

namespace prismora::transport {
namespace {

std::atomic<bool>& simulationFlag() {
    static std::atomic<bool> enabled{false};
    return enabled;
}

// The registered pair of one role (null: none).
struct RoleSlots {
    std::atomic<HidBackend*> hid{nullptr};
    std::atomic<UsbBackend*> usb{nullptr};
};

std::atomic<bool>& kernelLevelFlag() {
    static std::atomic<bool> on{false};
    return on;
}

RoleSlots& slots(BackendRole role) {
    static RoleSlots platform;
    static RoleSlots simulated;
    return role == BackendRole::Simulated ? simulated : platform;
}

// The simulator's scale as asked for; the clock runs at it only while
// simulation is enabled.  The mutex keeps the flag, the asked scale and the
// clock consistent when both change at once.
struct SimulationTime {
    SimulationTime();
    std::mutex mutex;
    double scale = 1.0;

    void applyLocked() { clock::setTimeScale(simulationFlag().load() ? scale : 1.0); }
};

SimulationTime& simulationTime() {
    static SimulationTime time;
    return time;
}

SimulationTime::SimulationTime() {
    forkguard::add(forkguard::kRankBackends,
                   {[] { simulationTime().mutex.lock(); }, [] { simulationTime().mutex.unlock(); },
                    [] { simulationTime().mutex.unlock(); }});
}

}  // namespace

void registerBackends(BackendRole role, HidBackend& hid, UsbBackend& usb) {
    slots(role).hid.store(&hid);
    slots(role).usb.store(&usb);
}

HidBackend& platformHid() {
    static NullHidBackend none;
    HidBackend* registered = slots(BackendRole::Platform).hid.load();
    return registered ? *registered : none;
}

UsbBackend& platformUsb() {
    static NullUsbBackend none;
    UsbBackend* registered = slots(BackendRole::Platform).usb.load();
    return registered ? *registered : none;
}

void setSimulationEnabled(bool enabled) {
    SimulationTime& time = simulationTime();
    std::lock_guard<std::mutex> lock(time.mutex);
    simulationFlag().store(enabled);
    time.applyLocked();
}

bool simulationEnabled() { return simulationFlag().load(); }

bool setSimulationTimeScale(double scale) {
    if (!std::isfinite(scale) || scale < kMinSimulationTimeScale ||
        scale > kMaxSimulationTimeScale)
        return false;
    SimulationTime& time = simulationTime();
    std::lock_guard<std::mutex> lock(time.mutex);
    time.scale = scale;
    time.applyLocked();
    return true;
}

double simulationTimeScale() {
    SimulationTime& time = simulationTime();
    std::lock_guard<std::mutex> lock(time.mutex);
    return time.scale;
}

void setKernelLevel(bool on) { kernelLevelFlag().store(on); }

bool kernelLevel() { return kernelLevelFlag().load(); }

HidBackend& hid() {
    HidBackend* simulated = simulationEnabled() && !kernelLevel()
                                ? slots(BackendRole::Simulated).hid.load()
                                : nullptr;
    return simulated ? *simulated : platformHid();
}

UsbBackend& usb() {
    UsbBackend* simulated = simulationEnabled() && !kernelLevel()
                                ? slots(BackendRole::Simulated).usb.load()
                                : nullptr;
    return simulated ? *simulated : platformUsb();
}

void* freshHandleValue() {
    // Aligned like an object's address, far from the small integers a host
    // might pass by mistake.
    constexpr uintptr_t kFirst = 0x51510000u;
    constexpr uintptr_t kStep = 16;
    static std::atomic<uintptr_t> next{0};
    return reinterpret_cast<void*>(kFirst + kStep * next.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace prismora::transport
