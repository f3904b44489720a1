// Export calls on a simulated instrument at a negligible time scale, timed
// as wall time minus the transport and the (scaled) pauses: what the frame,
// the lock, the log and the worker cost the host.  The same benchmarks run
// in prismora_bench_nolog, where the log functions do nothing; the
// difference is the share of the log.  log_lines counts the lines of one
// call (0 in the no-log build).
#include "bench_support.h"

#include "PrismoraSDK.h"
#include "PrismoraSim.h"
#include "2_device/device_record.h"

#include <algorithm>
#include <vector>

namespace prismora::bench {
namespace {

constexpr double kFastScale = 1e-6;
constexpr int kAcquisitions = 200;
// Short runs, repeated: the report gives the median.
constexpr double kMinTime = 0.05;
constexpr int kRepetitions = 5;

template <typename Call>
void timeExport(benchmark::State& state, SimSession& s, Call&& call) {
    if (!s.ok()) {
        state.SkipWithError("no device");
        for (auto _ : state) {
        }
        return;
    }
    state.counters["log_lines"] = static_cast<double>(countLogLines(call));
    Meter& meter = threadMeter();
    const int64_t allocationsBefore = allocationCount();
    int failures = 0;
    for (auto _ : state) {
        const int64_t outsideBefore = meter.transportNs + meter.pauseNs;
        const auto start = Clock::now();
        if (call() != SPEC_SUCCESS) ++failures;
        const int64_t wall = nsSince(start);
        const int64_t outside = meter.transportNs + meter.pauseNs - outsideBefore;
        state.SetIterationTime(static_cast<double>(std::max<int64_t>(wall - outside, 0)) * 1e-9);
    }
    if (failures > 0) state.SkipWithError("the export failed");
    state.counters["allocs"] = benchmark::Counter(
        static_cast<double>(allocationCount() - allocationsBefore), benchmark::Counter::kAvgIterations);
}

SimSession& session() {
    SimSession& s = sharedSession(*findModel("pid9"), kFastScale);
    currentRecord().settings.nScansToAverage = 1;
    currentRecord().settings.nBoxcarWidth = 0;
    return s;
}

void getNumberOfPixels(benchmark::State& state) {
    SimSession& s = session();
    int n = 0;
    timeExport(state, s, [&] { return Spec_GetNumberOfPixels(s.device(), &n); });
}

void getIntegrationTime(benchmark::State& state) {
    SimSession& s = session();
    int t = 0;
    timeExport(state, s, [&] { return Spec_GetIntegrationTime(s.device(), &t); });
}

void getDeviceSettings(benchmark::State& state) {
    SimSession& s = session();
    SpecDeviceSettings settings{};
    timeExport(state, s, [&] { return Spec_GetDeviceSettings(s.device(), &settings); });
    std::free(settings.vLedWavelengths.pBegin);
}

void getSpectra(benchmark::State& state) {
    SimSession& s = session();
    std::vector<double> spectrum(static_cast<size_t>(std::max(s.pixels(), 1)));
    timeExport(state, s, [&] { return Spec_GetSpectra(s.device(), spectrum.data()); });
}

// Absorbance against 0 and full scale over the collection window: the
// integration-time command, the acquisition and the calibration.
void getCalibratedSpectra(benchmark::State& state) {
    SimSession& s = session();
    const SpecDeviceSettings settings = s.settings();
    SpecHLSampleParams params{};
    params.nSampleTime = 30;
    params.nSamplesToAverage = 1;
    params.fWavelengthRangeMin = settings.fWavelengthWindowMin;
    params.fWavelengthRangeMax = settings.fWavelengthWindowMax;
    const int pixels = std::max(s.pixels(), 1);
    std::vector<double> values(static_cast<size_t>(pixels));
    Spec_SetActiveChannel(s.device(), 1);
    timeExport(state, s, [&] {
        int count = pixels;
        return SpecHL_GetCalibratedSpectra(s.device(), &params, false, SPEC_MODE_ABSORBANCE,
                                           values.data(), &count);
    });
}

}  // namespace

void registerExportBenchmarks() {
    benchmark::RegisterBenchmark("export/get_number_of_pixels", getNumberOfPixels)
        ->MinTime(kMinTime)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true)
        ->UseManualTime();
    benchmark::RegisterBenchmark("export/get_integration_time", getIntegrationTime)
        ->MinTime(kMinTime)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true)
        ->UseManualTime();
    benchmark::RegisterBenchmark("export/get_device_settings", getDeviceSettings)
        ->MinTime(kMinTime)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true)
        ->UseManualTime();
    benchmark::RegisterBenchmark("export/get_spectra/pid9", getSpectra)
        ->Iterations(kAcquisitions)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true)
        ->UseManualTime();
    benchmark::RegisterBenchmark("export/get_calibrated_spectra/pid9", getCalibratedSpectra)
        ->Iterations(kAcquisitions)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true)
        ->UseManualTime();
}

}  // namespace prismora::bench
