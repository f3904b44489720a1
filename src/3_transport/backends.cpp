#include "3_transport/backends.h"

#include "1_common/clock.h"
#include "3_transport/null_backends.h"

#include <atomic>
#include <cmath>
#include <mutex>

namespace prismora::transport {
namespace {

std::atomic<bool>& simulationFlag() {
    static std::atomic<bool> enabled{false};
    return enabled;
}

std::atomic<HidBackend*>& simulatedHidSlot() {
    static std::atomic<HidBackend*> backend{nullptr};
    return backend;
}

std::atomic<UsbBackend*>& simulatedUsbSlot() {
    static std::atomic<UsbBackend*> backend{nullptr};
    return backend;
}

// The simulator's scale as asked for; the clock runs at it only while
// simulation is enabled.  The mutex keeps the flag, the asked scale and the
// clock consistent when both change at once.
struct SimulationTime {
    std::mutex mutex;
    double scale = 1.0;

    void applyLocked() { clock::setTimeScale(simulationFlag().load() ? scale : 1.0); }
};

SimulationTime& simulationTime() {
    static SimulationTime time;
    return time;
}

}  // namespace

#if PRISMORA_HAVE_HIDAPI
HidBackend& hidapiBackend();  // 3_transport/hidapi_hid_backend.cpp
#endif
#if PRISMORA_HAVE_LIBUSB
UsbBackend& libusbBackend();  // 3_transport/libusb_usb_backend.cpp
#endif
#ifdef _WIN32
HidBackend& winHidBackend();     // 3_transport/win_hid_backend.cpp
UsbBackend& winUsbBackend();     // 3_transport/win_winusb_backend.cpp
#endif

HidBackend& platformHid() {
#if defined(_WIN32)
    return winHidBackend();
#elif PRISMORA_HAVE_HIDAPI
    return hidapiBackend();
#else
    static NullHidBackend backend;
    return backend;
#endif
}

UsbBackend& platformUsb() {
#if defined(_WIN32)
    return winUsbBackend();
#elif PRISMORA_HAVE_LIBUSB
    return libusbBackend();
#else
    static NullUsbBackend backend;
    return backend;
#endif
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

void setSimulatedBackends(HidBackend& hid, UsbBackend& usb) {
    simulatedHidSlot().store(&hid);
    simulatedUsbSlot().store(&usb);
}

HidBackend& hid() {
    HidBackend* simulated = simulationEnabled() ? simulatedHidSlot().load() : nullptr;
    return simulated ? *simulated : platformHid();
}

UsbBackend& usb() {
    UsbBackend* simulated = simulationEnabled() ? simulatedUsbSlot().load() : nullptr;
    return simulated ? *simulated : platformUsb();
}

}  // namespace prismora::transport
