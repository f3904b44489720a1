// The simulated instruments as transport backends: what the transports use
// while simulation is enabled (registered with them by the library's load
// step, 8_api/library_load.h), and what tests reach directly.
#pragma once

#include "3_transport/hid_backend.h"
#include "3_transport/usb_backend.h"

namespace prismora::sim {

transport::HidBackend& simulatedHid();
transport::UsbBackend& simulatedUsb();

}  // namespace prismora::sim
