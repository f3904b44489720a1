// Discovery (Spec_GetDevices) and one-step calibration
// (SpecHL_OneStepCalibration) in real time, split into
//  - protocol pauses: the fixed sleeps of the library (clock::sleepMs);
//  - device time: inside the transport (integration, transfer, the
//    simulator answering);
//  - library work: everything else on the calling thread.
#include "bench_support.h"

#include "PrismoraSDK.h"
#include "PrismoraSim.h"
#include "7_connection/discovery.h"

#include <vector>

namespace prismora::bench {
namespace {

constexpr double kSetupScale = 1e-3;

struct Split {
    double wallMs = 0.0;
    double deviceMs = 0.0;
    double pauseMs = 0.0;
    double pauseNominalMs = 0.0;
    int64_t pauses = 0;
    int64_t transfers = 0;
    double libraryMs() const { return wallMs - deviceMs - pauseMs; }
};

template <typename Fn>
Split measure(Fn&& fn) {
    const Meter before = threadMeter();
    const auto start = Clock::now();
    fn();
    Split s;
    s.wallMs = static_cast<double>(nsSince(start)) * 1e-6;
    const Meter& after = threadMeter();
    s.deviceMs = static_cast<double>(after.transportNs - before.transportNs) * 1e-6;
    s.pauseMs = static_cast<double>(after.pauseNs - before.pauseNs) * 1e-6;
    s.pauseNominalMs = after.pauseNominalMs - before.pauseNominalMs;
    s.pauses = after.pauseCount - before.pauseCount;
    s.transfers = after.transportCalls - before.transportCalls;
    return s;
}

void report(benchmark::State& state, const Split& s, double scale) {
    state.counters["wall_ms"] = s.wallMs;
    state.counters["pause_ms"] = s.pauseMs;
    state.counters["pause_nominal_ms"] = s.pauseNominalMs;
    state.counters["pauses"] = static_cast<double>(s.pauses);
    state.counters["device_ms"] = s.deviceMs;
    state.counters["transport_calls"] = static_cast<double>(s.transfers);
    state.counters["library_ms"] = s.libraryMs();
    state.counters["library_share"] = s.wallMs > 0.0 ? s.libraryMs() / s.wallMs : 0.0;
    state.counters["scale"] = scale;
}

void discovery(benchmark::State& state, const Model* model, double scale) {
    dropSharedSession();
    SpecExt_TerminateCurrentDevice();
    SpecSim_Enable(1);
    SpecSim_Reset();
    SpecSim_SetTimeScale(scale);
    const int id = SpecSim_Attach(model->vendorId, model->productId, nullptr);
    void* handles[1] = {nullptr};
    int count = 1;
    int status = SPEC_ERR_FAILED;
    Split split;
    for (auto _ : state) {
        split = measure([&] { status = Spec_GetDevices(oceanAccessCode(), nullptr, 0, handles, &count); });
    }
    SpecSim_SetTimeScale(kSetupScale);
    if (count == 1) Spec_TerminateDevice(handles[0]);
    SpecExt_TerminateCurrentDevice();
    SpecSim_Detach(id);
    if (status != SPEC_SUCCESS || count != 1) state.SkipWithError("discovery failed");
    report(state, split, scale);
}

void oneStep(benchmark::State& state, const Model* model, double scale) {
    dropSharedSession();
    SimSession s(*model, kSetupScale);
    if (!s.ok() || Spec_SetActiveChannel(s.device(), 1) != SPEC_SUCCESS) {
        state.SkipWithError("no device");
        for (auto _ : state) {
        }
        return;
    }
    const SpecDeviceSettings settings = s.settings();
    SpecHLSampleParams params{};
    params.nSampleTime = 50;
    params.nWavelengthSmoothing = 2;
    params.nSamplesToAverage = 1;
    params.fWavelengthRangeMin = settings.fWavelengthWindowMin;
    params.fWavelengthRangeMax = settings.fWavelengthWindowMax;
    int sampleTimeMs = 0;
    int status = SPEC_ERR_FAILED;
    SpecSim_SetTimeScale(scale);
    Split split;
    for (auto _ : state) {
        split = measure([&] { status = SpecHL_OneStepCalibration(s.device(), &params, &sampleTimeMs); });
    }
    SpecSim_SetTimeScale(kSetupScale);
    if (status != SPEC_SUCCESS) state.SkipWithError("calibration failed");
    report(state, split, scale);
    state.counters["found_ms"] = sampleTimeMs;
}

}  // namespace

void registerCalibrationBenchmarks() {
    // A one-step calibration takes 3 to 4 s in real time (13 s on product id
    // 26); by default one model of each transfer kind.
    std::vector<const Model*> chosen;
    for (const Model& m : models()) chosen.push_back(&m);
    if (!fullRun()) chosen = {findModel("pid6"), findModel("pid9"), findModel("USB650"),
                              findModel("USB4000")};
    for (const Model* m : chosen) {
        benchmark::RegisterBenchmark(("calibration/discovery/" + std::string(m->name)).c_str(),
                                     discovery, m, 1.0)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (const Model* m : chosen) {
        benchmark::RegisterBenchmark(("calibration/one_step/" + std::string(m->name)).c_str(),
                                     oneStep, m, 1.0)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace prismora::bench
