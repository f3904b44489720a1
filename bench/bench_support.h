// Shared machinery of the benchmarks: allocation counting, metering of the
// time spent in the transport and in the library's fixed pauses, the list
// of simulated models, a simulated device session, and the separation of
// the library's log (standard output) from the benchmark report.
#pragma once

#include "PrismoraSDK.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace prismora::bench {

using Clock = std::chrono::steady_clock;

inline int64_t nsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// --- allocations (alloc_counter.cpp) -----------------------------------------
// Number of operator new calls made by this thread outside the transport
// (what the simulated instrument allocates while it answers is not the
// library's).
int64_t allocationCount();
// While one lives, this thread's allocations are not counted.
class UncountedAllocations {
public:
    UncountedAllocations();
    ~UncountedAllocations();
    UncountedAllocations(const UncountedAllocations&) = delete;
    UncountedAllocations& operator=(const UncountedAllocations&) = delete;
};

// --- transport and pauses (metering.cpp, pause_meter.cpp) --------------------
// Per thread: real time spent inside the transport backends (the instrument
// integrating, the bytes arriving, the simulator answering) and inside the
// library's fixed pauses (every pause goes through clock::sleepMs).
struct Meter {
    int64_t transportNs = 0;
    int64_t transportCalls = 0;
    int64_t pauseNs = 0;
    double pauseNominalMs = 0.0;
    int64_t pauseCount = 0;
};
Meter& threadMeter();

// Routes the HID and Ocean Optics transports through metering decorators
// around the active (simulated) backends, for the life of the process.
void installMeteredTransport();

// --- models -----------------------------------------------------------------
struct Model {
    const char* name;
    uint16_t vendorId;
    uint16_t productId;
    bool maker() const { return vendorId == 0x1C6B; }
};
// Every simulated model that acquires spectra (the USB2000+ has no pixel
// layout and is left out).
const std::vector<Model>& models();
const Model* findModel(const std::string& name);

// --- a simulated device -----------------------------------------------------
// Simulation on, one instrument of `model` attached, discovered through
// Spec_GetDevices at `setupScale`; terminated and detached on destruction.
class SimSession {
public:
    SimSession(const Model& model, double setupScale);
    ~SimSession();
    SimSession(const SimSession&) = delete;
    SimSession& operator=(const SimSession&) = delete;

    bool ok() const { return device_ != nullptr; }
    void* device() const { return device_; }
    int simId() const { return simId_; }
    const Model& model() const { return model_; }

    // The integration time the simulated instrument is running at (ms).
    double instrumentIntegrationMs() const;
    // Spec_GetNumberOfPixels.
    int pixels() const;
    // Spec_GetDeviceSettings (the LED list released again).
    SpecDeviceSettings settings() const;

private:
    const Model& model_;
    int simId_ = 0;
    void* device_ = nullptr;
};

// What a host does to have the collection thread store absorbance
// spectra: Spec_InitializeDevice, channel 1, SpecHL_OneStepCalibration over
// the model's collection window, the channel marked calibrated.
bool startCalibratedCollection(SimSession& session);

// One session kept across benchmark runs (the same model is not discovered
// again for every run); a different model replaces it.
SimSession& sharedSession(const Model& model, double setupScale);
void dropSharedSession();

// Time the transfer of one spectrum takes on the simulated instrument (ms),
// from the model's transfer rules: HID one report per millisecond; Ocean
// Optics 2N+1 bytes at 1000 bytes/ms (full speed) or 30000 bytes/ms (high).
double simulatedTransferMs(const Model& model);

// The instrument's own period between spectra (ms) for a host that sends
// the next request `gapMs` after the previous spectrum has arrived, from the
// scan timing of the simulated instruments: the maker's instruments start an
// integration on each request (integration + transfer + gap); the Ocean
// Optics detector integrates continuously and answers with the first scan
// that ends at least one integration time after the request, so the period
// is the whole number of scans that covers transfer + gap, plus one.  The
// protocols add no fixed pause to a spectrum request.
double instrumentPeriodMs(const Model& model, double integrationMs, double gapMs);

// --- output -----------------------------------------------------------------
// Points the library's standard output at /dev/null (fully buffered, as for
// a host that sends its output to a file) and returns a stream on the
// original standard output for the benchmark report.
std::ostream& separateReportFromLog();

// Lines per call: how many log lines `fn` writes (counted on a temporary
// file standing in for standard output).
int64_t countLogLinesImpl(void (*call)(void*), void* context);
template <typename Fn>
int64_t countLogLines(Fn&& fn) {
    using Callable = std::remove_reference_t<Fn>;
    return countLogLinesImpl([](void* c) { (*static_cast<Callable*>(c))(); }, &fn);
}

// Percentile (0..1) of a sorted sample.
double percentile(const std::vector<int64_t>& sorted, double q);

// --full on the command line: the real-time benchmarks for every model
// (about a minute more), not only for a representative few.
bool fullRun();
void setFullRun(bool full);

// The whole of a benchmark executable's main: takes --full off the command
// line, keeps the library's log away from the report, routes the transports
// through the meters, registers the benchmarks (`registerAll`) and runs them.
int runBenchmarks(int argc, char** argv, void (*registerAll)());

// Registration hooks of the benchmark files.
void registerProcessingBenchmarks();
void registerThroughputBenchmarks();
void registerStoreBenchmarks();
void registerCalibrationBenchmarks();
void registerLogBenchmarks();
void registerExportBenchmarks();

}  // namespace prismora::bench
