// The platform's HID and bulk-USB backends in this build.  A build holds
// exactly one backend of each kind, chosen for the platform by the build
// (CMakeLists.txt, prismora::hid_backend and prismora::usb_backend):
//   HID:      hidapi_hid_backend.cpp (Linux, hidraw), win_hid_backend.cpp
//             (Windows) or null_hid_backend.cpp (neither);
//   bulk USB: libusb_usb_backend.cpp (Linux), win_winusb_backend.cpp
//             (Windows) or null_usb_backend.cpp (neither).
// Each defines the function of its kind.  The library's load step
// (8_api/library_load.h) registers them with the transports
// (backends.h); nothing else reaches them by these names.
#pragma once

#include "3_transport/hid_backend.h"
#include "3_transport/usb_backend.h"

namespace prismora::transport {

// The process-wide backend of each kind (made on first use).
HidBackend& builtInHidBackend();
UsbBackend& builtInUsbBackend();

}  // namespace prismora::transport
