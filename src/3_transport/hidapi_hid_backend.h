// The platform HID backend: hidapi in its hidraw flavour (Linux).  See
// hidapi_hid_backend.cpp for what the kernel interface allows and how each
// operation is bounded.
#pragma once

#include "3_transport/hid_backend.h"

#include <hidapi.h>

#include <cstddef>
#include <memory>

namespace prismora::transport {

// The hidapi functions the backend calls (and the one system probe of a
// node), so that tests can script what hidapi and the kernel do.  The
// scripted functions set errno as the real ones do.
struct HidapiFunctions {
    int (*init)();
    hid_device_info* (*enumerate)(unsigned short vendorId, unsigned short productId);
    void (*freeEnumeration)(hid_device_info* list);
    hid_device* (*openPath)(const char* path);
    int (*write)(hid_device* device, const unsigned char* data, size_t length);
    int (*readTimeout)(hid_device* device, unsigned char* data, size_t length, int milliseconds);
    void (*close)(hid_device* device);
    // Opens the node by hand and asks for its report descriptor size
    // (HIDIOCGRDESCSIZE): 0, or the errno of the failed open or ioctl.
    int (*probeNode)(const char* path);
};

// hidapi itself (hidraw flavour) and the real probe.
const HidapiFunctions& realHidapi();

// A backend of its own on these functions (hid_init runs in the
// constructor); the process-wide one uses realHidapi().
std::unique_ptr<HidBackend> makeHidapiBackend(const HidapiFunctions& functions);

// The process-wide hidapi backend (hid_init runs once, on first use).
HidBackend& hidapiBackend();

// Status of a failed hidapi call from the errno it left: ETIMEDOUT (the
// kernel gave up on the USB transfer) becomes SPEC_ERR_TIMEOUT (1460); 0
// (hidapi failed without saying why) becomes `fallback`; every other value
// is passed through.
int hidapiErrnoStatus(int error, int fallback);

}  // namespace prismora::transport
