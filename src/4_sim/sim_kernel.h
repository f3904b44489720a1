// The kernel level of simulation (sim_kernel_port.h): the library's side of
// the bridge that presents the simulated instruments as kernel devices.
#pragma once

#include <cstdio>

namespace prismora::sim {

// With PRISMORA_SIM_LEVEL=kernel, or unset with the bridge loaded: hands the
// bridge the port and sends the library's transfers to the platform
// backends ("library" keeps the in-library level).  Problems are written
// to `messages`.  True when the kernel level is on.
bool connectKernelLevel(const char* level, std::FILE* messages);

// Tells the bridge that the plugged-in set or a fault changed.  Call with no
// simulator lock held.  Does nothing at the in-library level.
void kernelLevelChanged();

// The bridge's calls into the simulator under way at this moment (tests:
// a forked child has none, whatever its parent's threads were doing).
int kernelPortCallsUnderWay();

}  // namespace prismora::sim
