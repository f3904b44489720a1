#include "3_transport/backends.h"

#include "3_transport/null_backends.h"

#include <atomic>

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

}  // namespace

#if PRISMORA_HAVE_HIDAPI
HidBackend& hidapiBackend();  // 3_transport/hidapi_hid_backend.cpp
#endif
#if PRISMORA_HAVE_LIBUSB
UsbBackend& libusbBackend();  // 3_transport/libusb_usb_backend.cpp
#endif

HidBackend& platformHid() {
#if PRISMORA_HAVE_HIDAPI
    return hidapiBackend();
#else
    static NullHidBackend backend;
    return backend;
#endif
}

UsbBackend& platformUsb() {
#if PRISMORA_HAVE_LIBUSB
    return libusbBackend();
#else
    static NullUsbBackend backend;
    return backend;
#endif
}

void setSimulationEnabled(bool enabled) { simulationFlag().store(enabled); }
bool simulationEnabled() { return simulationFlag().load(); }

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
