// CPU cost per spectrum of the library's own work, per model, with the
// simulated instrument at a negligible time scale.  Two views:
//  - the steps one by one, on a spectrum the instrument really sent (decode,
//    hot pixels, dark correction, rebinning, boxcar, calibration);
//  - whole acquisitions (SpecMW_ReadSpectra and the Spec_GetSpectra export),
//    timed as wall time minus the time spent inside the transport, so the
//    figure is what the library itself costs the host per spectrum.
// Items are pixels: items_per_second gives ns per pixel as 1e9 / rate.
#include "bench_support.h"

#include "PrismoraSDK.h"
#include "PrismoraSim.h"
#include "5_acquisition/spectrum_acquisition.h"
#include "5_acquisition/spectrum_processing.h"
#include "6_calibration/calibrated_values.h"
#include "2_device/device_record.h"
#include "2_device/model_tables.h"
#include "4_protocol/hid_protocol.h"
#include "4_protocol/ocean_protocol.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace prismora::bench {
namespace {

// Everything but the transfer is instantaneous at this scale.
constexpr double kFastScale = 1e-6;
// Boxcar half-width of the smoothing benchmarks.
constexpr int kBoxcarWidth = 3;
// Scans of the averaging benchmark.
constexpr int kAveragedScans = 4;
constexpr double kMinTime = 0.05;
// Whole acquisitions per benchmark (each also costs the simulator's time to
// answer, which the figures leave out).
constexpr int kAcquisitions = 300;

// One raw spectrum of the current device, as sent and as decoded.
struct Captured {
    int32_t rawCount = 0;     // N
    int32_t pixelCount = 0;   // M
    std::vector<uint8_t> bytes;
    std::vector<double> decoded;  // N values, before any correction
};

Captured capture(const SimSession& s) {
    Captured c;
    c.rawCount = SpecMW_GetRawPixelCount(currentRecord());
    c.pixelCount = s.pixels();
    c.bytes.assign(2 * static_cast<size_t>(c.rawCount) + 1, 0);
    SpecMW_RequestSpectrum(currentRecord(), s.device(), c.bytes.data(), c.rawCount, false);
    c.decoded.assign(static_cast<size_t>(std::max(c.rawCount, c.pixelCount)), 0.0);
    const SpecDeviceRecord& r = currentRecord();
    if (s.model().maker())
        HidDecodeSpectrum(currentRecord(), c.bytes.data(), static_cast<size_t>(c.rawCount),
                          c.decoded.data());
    else
        unpackOceanSpectrum(deviceFamily(r.nVendorId, r.nProductId), c.bytes.data(), c.rawCount,
                            c.decoded.data());
    return c;
}

// The session of `model` at the fast scale, with its captured spectrum.
struct Prepared {
    SimSession* session = nullptr;
    const Captured* spectrum = nullptr;
};

// The hot-pixel list, as the Ocean Optics start-up of Spec_InitializeDevice
// loads it (without starting the collection thread that comes with it).
void loadHotPixels(void* device) {
    SpecDeviceRecord& r = currentRecord();
    uint16_t list[kOceanHotPixelListSize] = {};
    int32_t count = 0;
    if (SpecMW_ReadHotPixelList(currentRecord(), device, list, &count) != SPEC_SUCCESS ||
        count <= 0)
        return;
    count = std::min<int32_t>(count, kOceanHotPixelListSize);
    r.pHotPixels = std::make_shared<uint16_t[]>(static_cast<size_t>(count));
    std::copy_n(list, count, r.pHotPixels.get());
    r.nHotPixelCount = count;
}

bool hasHotPixelList(const Model& m) {
    return !m.maker() && (m.productId == 0x1014 || m.productId == 0x1024);
}

Prepared prepare(const Model& model) {
    static std::map<std::string, Captured> spectra;
    SimSession& s = sharedSession(model, kFastScale);
    SpecDeviceRecord& r = currentRecord();
    if (s.ok() && hasHotPixelList(model) && r.nHotPixelCount == 0) loadHotPixels(s.device());
    r.settings.nScansToAverage = 1;
    r.settings.nBoxcarWidth = 0;
    auto it = spectra.find(model.name);
    if (it == spectra.end()) it = spectra.emplace(model.name, capture(s)).first;
    return Prepared{&s, &it->second};
}

void fail(benchmark::State& state, const char* why) {
    state.SkipWithError(why);
    for (auto _ : state) {
    }
}

// --- steps ----------------------------------------------------------------------

void decode(benchmark::State& state, const Model* model) {
    const Prepared p = prepare(*model);
    if (!p.session->ok()) return fail(state, "no device");
    const Captured& c = *p.spectrum;
    std::vector<double> out(c.decoded.size());
    const SpecDeviceRecord& r = currentRecord();
    const SpecDeviceFamily family = deviceFamily(r.nVendorId, r.nProductId);
    for (auto _ : state) {
        if (model->maker())
            HidDecodeSpectrum(family, c.bytes.data(), static_cast<size_t>(c.rawCount), out.data());
        else
            unpackOceanSpectrum(family, c.bytes.data(), c.rawCount, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["raw_pixels"] = c.rawCount;
    state.counters["pixels"] = c.pixelCount;
    state.SetItemsProcessed(state.iterations() * c.rawCount);
}

// The copy that the dark, rebin and calibration benchmarks make to restore
// their input on every iteration; subtract it from theirs.
void copyBaseline(benchmark::State& state, const Model* model) {
    const Prepared p = prepare(*model);
    if (!p.session->ok()) return fail(state, "no device");
    const Captured& c = *p.spectrum;
    std::vector<double> work(c.decoded.size());
    for (auto _ : state) {
        std::memcpy(work.data(), c.decoded.data(), static_cast<size_t>(c.rawCount) * sizeof(double));
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * c.rawCount);
}

void hotPixels(benchmark::State& state, const Model* model) {
    const Prepared p = prepare(*model);
    if (!p.session->ok()) return fail(state, "no device");
    const Captured& c = *p.spectrum;
    std::vector<double> work = c.decoded;
    if (currentRecord().nHotPixelCount == 0) return fail(state, "no hot-pixel list");
    state.counters["hot_pixels"] = currentRecord().nHotPixelCount;
    for (auto _ : state) {
        // Repairing twice gives the same values: no copy needed.
        SpecMW_InterpolateHotPixels(currentRecord(), p.session->device(), work.data(), c.rawCount);
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * c.rawCount);
}

void darkCorrection(benchmark::State& state, const Model* model) {
    const Prepared p = prepare(*model);
    if (!p.session->ok()) return fail(state, "no device");
    const Captured& c = *p.spectrum;
    std::vector<double> work(c.decoded.size());
    double dark = 0.0;
    for (auto _ : state) {
        std::memcpy(work.data(), c.decoded.data(), static_cast<size_t>(c.rawCount) * sizeof(double));
        dark +=
            SpecMW_CorrectDarkPixels(currentRecord(), p.session->device(), work.data(), c.rawCount);
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(dark);
    state.SetItemsProcessed(state.iterations() * c.rawCount);
}

void rebin(benchmark::State& state, const Model* model) {
    const Prepared p = prepare(*model);
    if (!p.session->ok()) return fail(state, "no device");
    const Captured& c = *p.spectrum;
    std::vector<double> work(c.decoded.size());
    const int64_t before = allocationCount();
    for (auto _ : state) {
        std::memcpy(work.data(), c.decoded.data(), static_cast<size_t>(c.rawCount) * sizeof(double));
        SpecMW_RebinSpectrum(currentRecord(), p.session->device(), work.data(), c.rawCount,
                             c.pixelCount);
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    state.counters["allocs"] = benchmark::Counter(
        static_cast<double>(allocationCount() - before), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations() * c.rawCount);
}

void boxcar(benchmark::State& state, const Model* model) {
    const Prepared p = prepare(*model);
    if (!p.session->ok()) return fail(state, "no device");
    const Captured& c = *p.spectrum;
    std::vector<double> work(c.decoded.begin(), c.decoded.begin() + c.pixelCount);
    const int64_t before = allocationCount();
    for (auto _ : state) {
        // Smoothing a smoothed spectrum costs the same as the first time.
        boxcarSmooth(work, kBoxcarWidth);
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    state.counters["allocs"] = benchmark::Counter(
        static_cast<double>(allocationCount() - before), benchmark::Counter::kAvgIterations);
    state.counters["width"] = kBoxcarWidth;
    state.SetItemsProcessed(state.iterations() * c.pixelCount);
}

// Absorbance against a dark and a reference sample, over the model's
// default collection window (the step of every calibrated read).
void calibration(benchmark::State& state, const Model* model) {
    const Prepared p = prepare(*model);
    if (!p.session->ok()) return fail(state, "no device");
    const Captured& c = *p.spectrum;
    SpecMW_RefreshWavelengths(currentRecord(), p.session->device());
    const SpecDeviceRecord& r = currentRecord();
    const size_t m = static_cast<size_t>(c.pixelCount);
    const std::vector<double> dark(m, 500.0);
    std::vector<double> reference(m);
    for (size_t i = 0; i < m; ++i) reference[i] = 2000.0 + 10.0 * static_cast<double>(i % 97);
    CalibrationPlan plan;
    plan.mode = kModeAbsorbance;
    plan.useSamples = true;
    plan.darkSample = &dark;
    plan.referenceSample = &reference;
    plan.fullScale = r.nMaxIntensity;
    std::vector<double> work(m);
    const std::span<const double> wavelengths(r.vWavelengths.data(),
                                              std::min(m, r.vWavelengths.size()));
    const double lo = r.settings.fWavelengthWindowMin;
    const double hi = r.settings.fWavelengthWindowMax;
    int inWindow = 0;
    for (auto _ : state) {
        std::memcpy(work.data(), c.decoded.data(), m * sizeof(double));
        calibratePixels(plan, wavelengths, lo, hi, work, &inWindow);
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    state.counters["in_window"] = inWindow;
    state.SetItemsProcessed(state.iterations() * c.pixelCount);
}

// --- whole acquisitions -------------------------------------------------------------

// Times `acquire` per iteration as wall time minus transport time.
template <typename Acquire>
void timeAcquisition(benchmark::State& state, const Prepared& p, Acquire&& acquire) {
    Meter& meter = threadMeter();
    const int64_t allocationsBefore = allocationCount();
    int64_t transportNs = 0;
    int64_t transportCalls = 0;
    int failures = 0;
    for (auto _ : state) {
        const int64_t inTransportBefore = meter.transportNs;
        const int64_t callsBefore = meter.transportCalls;
        const auto start = Clock::now();
        if (acquire() != SPEC_SUCCESS) ++failures;
        const int64_t wall = nsSince(start);
        const int64_t transport = meter.transportNs - inTransportBefore;
        transportNs += transport;
        transportCalls += meter.transportCalls - callsBefore;
        state.SetIterationTime(static_cast<double>(std::max<int64_t>(wall - transport, 0)) * 1e-9);
    }
    if (failures > 0) state.SkipWithError("acquisition failed");
    const auto perCall = benchmark::Counter::kAvgIterations;
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocationCount() - allocationsBefore), perCall);
    state.counters["transport_us"] =
        benchmark::Counter(static_cast<double>(transportNs) * 1e-3, perCall);
    state.counters["transport_calls"] =
        benchmark::Counter(static_cast<double>(transportCalls), perCall);
    state.SetItemsProcessed(state.iterations() * p.spectrum->pixelCount);
}

void readSpectra(benchmark::State& state, const Model* model, int scans, int width) {
    const Prepared p = prepare(*model);
    if (!p.session->ok()) return fail(state, "no device");
    SpecDeviceRecord& r = currentRecord();
    r.settings.nScansToAverage = scans;
    r.settings.nBoxcarWidth = width;
    std::vector<double> out(static_cast<size_t>(std::max(p.spectrum->pixelCount, 1)));
    timeAcquisition(state, p, [&] {
        return SpecMW_ReadSpectra(currentRecord(), p.session->device(), out.data(), false);
    });
    state.counters["scans"] = scans;
    r.settings.nScansToAverage = 1;
    r.settings.nBoxcarWidth = 0;
}

void getSpectraExport(benchmark::State& state, const Model* model) {
    const Prepared p = prepare(*model);
    if (!p.session->ok()) return fail(state, "no device");
    std::vector<double> out(static_cast<size_t>(std::max(p.spectrum->pixelCount, 1)));
    timeAcquisition(state, p, [&] { return Spec_GetSpectra(p.session->device(), out.data()); });
}

}  // namespace

void registerProcessingBenchmarks() {
    for (const Model& m : models()) {
        const std::string suffix = std::string("/") + m.name;
        const Model* model = &m;
        auto add = [&](const char* what, auto fn) {
            return benchmark::RegisterBenchmark(("proc/" + std::string(what) + suffix).c_str(), fn,
                                                model)
                ->MinTime(kMinTime);
        };
        add("decode", decode);
        add("copy", copyBaseline);
        if (hasHotPixelList(m)) {
            add("hot_pixels", hotPixels);
            add("rebin", rebin);
        }
        add("dark", darkCorrection);
        add("boxcar", boxcar);
        add("calibrate", calibration);
        benchmark::RegisterBenchmark(("proc/read_spectra" + suffix).c_str(), readSpectra, model, 1, 0)
            ->Iterations(kAcquisitions)
            ->UseManualTime();
        benchmark::RegisterBenchmark(("proc/read_spectra_avg4_box3" + suffix).c_str(), readSpectra,
                                     model, kAveragedScans, kBoxcarWidth)
            ->Iterations(kAcquisitions)
            ->UseManualTime();
        benchmark::RegisterBenchmark(("proc/get_spectra_export" + suffix).c_str(), getSpectraExport,
                                     model)
            ->Iterations(kAcquisitions)
            ->UseManualTime();
    }
}

}  // namespace prismora::bench
