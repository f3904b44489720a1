// Bulk-USB transport of the Ocean Optics instruments as the protocol layer
// sees it.  Four implementations exist: libusb-1.0 (Linux), WinUSB
// (Windows), the null one of a build with neither (platform_backends.h) and
// the simulated one (4_sim); which is active is decided at run time
// (3_transport/backends.h).
//
// Pipe operations report success or failure only; a transfer that does not
// finish within its time-out (nominal milliseconds, scaled through the clock
// facility) fails.  No call blocks longer than its time-out.  Calls on one
// handle are never made concurrently (the device lock serialises them).
#pragma once

#include "2_device/device_record.h"  // kOceanVendorId

#include <cstddef>
#include <cstdint>

namespace prismora::transport {

// Opaque handle of one opened bulk-USB instrument, owned by the backend
// that opened it until close().
using UsbHandle = void*;

class UsbBackend {
public:
    virtual ~UsbBackend() = default;

    virtual const char* name() const = 0;

    // Opens the candidate with this index (0, 1, 2, ...): the attached
    // instruments of the Ocean Optics vendor in enumeration order.  Returns
    // true with *handle set; false with nothing left open when there is no
    // such candidate or it cannot be opened and claimed.
    virtual bool openCandidate(int index, UsbHandle* handle) = 0;

    // Standard descriptor request (type 1 device, 3 string).  Copies at most
    // length bytes of the descriptor into buffer and stores the number
    // copied in *received.  False when the instrument does not answer.
    virtual bool getDescriptor(UsbHandle handle, uint8_t type, uint8_t index, uint16_t languageId,
                               uint8_t* buffer, size_t length, size_t* received) = 0;

    // Synchronous bulk transfers on one endpoint address.  *transferred
    // receives the bytes actually moved (also on failure).
    virtual bool writePipe(UsbHandle handle, uint8_t endpoint, const uint8_t* data, size_t length,
                           size_t* transferred, int timeoutMs) = 0;
    virtual bool readPipe(UsbHandle handle, uint8_t endpoint, uint8_t* buffer, size_t length,
                          size_t* transferred, int timeoutMs) = 0;

    // Releases the handle; it must not be used again.  A null handle is ignored.
    virtual void close(UsbHandle handle) = 0;
};

}  // namespace prismora::transport
