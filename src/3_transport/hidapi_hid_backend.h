// The platform HID backend: hidapi in its hidraw flavour (Linux).  See
// hidapi_hid_backend.cpp for what the kernel interface allows and how each
// operation is bounded.
#pragma once

#include "3_transport/hid_backend.h"

namespace prismora::transport {

// The process-wide hidapi backend (hid_init runs once, on first use).
HidBackend& hidapiBackend();

// Status of a failed hidapi call from the errno it left: ETIMEDOUT (the
// kernel gave up on the USB transfer) becomes SPEC_ERR_TIMEOUT (1460); 0
// (hidapi failed without saying why) becomes `fallback`; every other value
// is passed through.
int hidapiErrnoStatus(int error, int fallback);

}  // namespace prismora::transport
