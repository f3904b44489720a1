// The backends the transports use, registered by role, and the run-time
// choice between them.  The choice is process-wide; make it before
// discovery, since a handle belongs to the backend that opened it.
#pragma once

#include "3_transport/hid_backend.h"
#include "3_transport/usb_backend.h"

namespace prismora::transport {

// Who may serve the transports.  The library's load step
// (8_api/library_load.h) registers the platform's backends
// (platform_backends.h) and the simulated instruments' (4_sim).  A role is
// served by the last pair registered for it; registration is meant for
// start-up, before any transfer.  Without a registration the platform role
// sees no instrument and the simulated role falls back to the platform's.
enum class BackendRole { Platform, Simulated };
void registerBackends(BackendRole role, HidBackend& hid, UsbBackend& usb);

// The active backends: the simulated role's while simulation is enabled,
// the platform role's otherwise.
HidBackend& hid();
UsbBackend& usb();

// true: every transfer goes to the simulated instruments.
void setSimulationEnabled(bool enabled);
bool simulationEnabled();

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

// The kernel level of simulation: with it on, the simulated instruments are
// presented as kernel devices and reached through the platform backends
// even while simulation is enabled (the time scale still applies).
void setKernelLevel(bool on);
bool kernelLevel();

// The platform role's backends (for tests and diagnostics).
HidBackend& platformHid();
UsbBackend& platformUsb();

}  // namespace prismora::transport
