#include "3_transport/backends.h"

#include "3_transport/null_backends.h"

#include <atomic>

namespace prismora::transport {
namespace {

std::atomic<bool>& simulationFlag() {
    static std::atomic<bool> enabled{false};
    return enabled;
}

}  // namespace

#if PRISMORA_HAVE_HIDAPI
HidBackend& hidapiBackend();  // transport/hidapi_hid_backend.cpp
#endif
#if PRISMORA_HAVE_LIBUSB
UsbBackend& libusbBackend();  // transport/libusb_usb_backend.cpp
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

HidBackend& hid() { return simulationEnabled() ? simulatedHid() : platformHid(); }
UsbBackend& usb() { return simulationEnabled() ? simulatedUsb() : platformUsb(); }

}  // namespace prismora::transport
