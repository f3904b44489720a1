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

// The time scale of the simulated instruments (1.0 real time, 0.01 a
// hundred times faster).  It reaches the clock facility, and so every
// pause, time-out and lock limit of the library, only while simulation is
// enabled; with simulation off the clock runs in real time whatever was
// asked.  Scales outside kMin..kMaxSimulationTimeScale are refused
// (false, nothing changed): below the minimum the library's shortest
// limits would fall under the scheduler's granularity and fire at once,
// above the maximum its 20 s lock limit would exceed half an hour.
inline constexpr double kMinSimulationTimeScale = 0.001;
inline constexpr double kMaxSimulationTimeScale = 100.0;
bool setSimulationTimeScale(double scale);
double simulationTimeScale();

// The individual backends (for tests and diagnostics).
HidBackend& platformHid();
UsbBackend& platformUsb();

}  // namespace prismora::transport
