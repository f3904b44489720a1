// Every fixed pause of the library goes through prismora::clock::sleepMs.
// The benchmark executables are linked with
//   --wrap=_ZN8prismora5clock7sleepMsEd
// so that calls from the library's objects arrive here first: the pause is
// taken as usual (by the real function) and its duration is added to the
// calling thread's meter.  Nothing else changes.
#include "bench_support.h"

extern "C" void __real__ZN8prismora5clock7sleepMsEd(double ms);

extern "C" void __wrap__ZN8prismora5clock7sleepMsEd(double ms) {
    using namespace prismora::bench;
    const auto start = Clock::now();
    __real__ZN8prismora5clock7sleepMsEd(ms);
    Meter& meter = threadMeter();
    meter.pauseNs += nsSince(start);
    if (ms > 0.0) meter.pauseNominalMs += ms;
    ++meter.pauseCount;
}
