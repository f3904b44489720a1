// The platform bulk-USB backend (libusb-1.0) and the arithmetic it uses.
#pragma once

#include "1_common/clock.h"
#include "3_transport/usb_backend.h"

#include <chrono>
#include <climits>
#include <cstddef>
#include <memory>

#if __has_include(<libusb.h>)
#include <libusb.h>
#endif

namespace prismora::transport {

// Compiled only into builds with libusb (the prismora_usb_libusb target);
// elsewhere reach the platform's backend through platformUsb()
// (3_transport/backends.h).
UsbBackend& libusbBackend();

#if __has_include(<libusb.h>)
// The libusb functions the backend calls, so that tests can script what
// libusb and the instrument do.
struct LibusbFunctions {
    int (*init)(libusb_context** context);
    void (*exit)(libusb_context* context);
    ssize_t (*getDeviceList)(libusb_context* context, libusb_device*** list);
    void (*freeDeviceList)(libusb_device** list, int unrefDevices);
    int (*getDeviceDescriptor)(libusb_device* device, libusb_device_descriptor* descriptor);
    int (*getActiveConfigDescriptor)(libusb_device* device, libusb_config_descriptor** config);
    void (*freeConfigDescriptor)(libusb_config_descriptor* config);
    int (*open)(libusb_device* device, libusb_device_handle** handle);
    void (*close)(libusb_device_handle* handle);
    libusb_device* (*getDevice)(libusb_device_handle* handle);
    int (*getMaxPacketSize)(libusb_device* device, unsigned char endpoint);
    int (*kernelDriverActive)(libusb_device_handle* handle, int interfaceNumber);
    int (*detachKernelDriver)(libusb_device_handle* handle, int interfaceNumber);
    int (*attachKernelDriver)(libusb_device_handle* handle, int interfaceNumber);
    int (*claimInterface)(libusb_device_handle* handle, int interfaceNumber);
    int (*releaseInterface)(libusb_device_handle* handle, int interfaceNumber);
    int (*bulkTransfer)(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                        int length, int* actualLength, unsigned int timeout);
    int (*clearHalt)(libusb_device_handle* handle, unsigned char endpoint);
    int (*controlTransfer)(libusb_device_handle* handle, uint8_t requestType, uint8_t request,
                           uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                           unsigned int timeout);
};

// libusb-1.0 itself.
const LibusbFunctions& realLibusb();

// A backend of its own on these functions, with its own context (created
// on first use, released with the backend); the process-wide one uses
// realLibusb().
std::unique_ptr<UsbBackend> makeLibusbBackend(const LibusbFunctions& functions);
#endif

// Bytes to request when `length` bytes are wanted from a bulk IN endpoint:
// libusb reports an overflow when the device sends a full packet that does
// not fit the request, so requests are whole packets.  A packet size of 0
// or less (unknown) requests `length` unchanged.
constexpr size_t bulkReadRequestLength(size_t length, int maxPacketSize) {
    if (maxPacketSize <= 0) return length;
    const size_t packet = static_cast<size_t>(maxPacketSize);
    return (length + packet - 1) / packet * packet;
}

// libusb time-out in real milliseconds for a nominal one: scaled through
// the clock, rounded up, and never 0 (which libusb takes as "wait forever").
inline unsigned int libusbTimeoutMs(int nominalMs) {
    using Ms = std::chrono::duration<double, std::milli>;
    const double real = std::chrono::duration_cast<Ms>(clock::scaled(nominalMs)).count();
    if (!(real < static_cast<double>(UINT_MAX))) return UINT_MAX;
    const auto whole = static_cast<unsigned int>(real);
    const unsigned int rounded = static_cast<double>(whole) < real ? whole + 1 : whole;
    return rounded == 0 ? 1u : rounded;
}

}  // namespace prismora::transport
