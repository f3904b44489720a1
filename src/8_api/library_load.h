// The library's load step: what must be in place before the first call of
// any export.  It registers the backends with the transports (the
// platform's, 3_transport/platform_backends.h, and the simulated
// instruments', 4_sim/sim_backends.h) and applies the simulator's
// environment variables (4_sim/sim_env.h), writing any problem with them
// to standard error.
//
// The shared library runs it as it loads (library_load_posix.cpp,
// library_load_windows.cpp).  A program that links the library's objects
// itself (the tests, the benchmarks, the fuzz targets) calls it first
// thing.  It runs once per process; later calls do nothing.
#pragma once

namespace prismora {

void loadLibrary();

}  // namespace prismora
