// The platform bulk-USB backend (libusb-1.0) and the arithmetic it uses.
#pragma once

#include "1_common/clock.h"
#include "3_transport/usb_backend.h"

#include <chrono>
#include <climits>
#include <cstddef>

namespace prismora::transport {

// Defined only in builds with libusb (PRISMORA_HAVE_LIBUSB); reach it
// through platformUsb() (transport/backends.h) elsewhere.
UsbBackend& libusbBackend();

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
