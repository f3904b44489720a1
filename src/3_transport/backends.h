// Run-time choice between the platform transports and the simulated
// instruments.  The choice is process-wide; make it before discovery, since
// a handle belongs to the backend that opened it.
#pragma once

#include "3_transport/hid_backend.h"
#include "3_transport/usb_backend.h"

namespace prismora::transport {

// The active backends.
HidBackend& hid();
UsbBackend& usb();

// true: every transfer goes to the simulated instruments.
void setSimulationEnabled(bool enabled);
bool simulationEnabled();

// The simulated instruments (4_sim) hand their backends over here when the
// library loads; until then, and without them, simulation uses the platform
// backends.
void setSimulatedBackends(HidBackend& hid, UsbBackend& usb);

// The individual backends (for tests and diagnostics).
HidBackend& platformHid();
UsbBackend& platformUsb();

}  // namespace prismora::transport
