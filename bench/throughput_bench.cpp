// Throughput against the instrument's own limit, with the simulated
// instruments in real time (time scale 1):
//  - Spec_GetSpectra called back to back;
//  - the background collection thread (one step, then its 100 ms pause);
//  - the collection thread beside a host thread that calls Spec_GetSpectra
//    back to back: the share of its own rate that it keeps when both take
//    turns at the device lock (goal: at least one half).
// The limit is the period the simulated instrument allows for the same
// sequence of requests (instrumentPeriodMs in bench_support.h); the ratio
// is measured rate / limit rate (goal: at least 0.99).
#include "bench_support.h"

#include "PrismoraSDK.h"
#include "PrismoraSim.h"
#include "6_calibration/collection.h"
#include "2_device/device_record.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace prismora::bench {
namespace {

constexpr double kSetupScale = 1e-3;
// Real time spent measuring one model (plus one warm-up spectrum).
constexpr double kGetSpectraBudgetMs = 1500.0;
// Watch the collection thread for about kCollectionRecords steps, within
// these bounds.
constexpr double kCollectionMinMs = 3000.0;
constexpr double kCollectionMaxMs = 5000.0;
constexpr double kCollectionRecords = 7.0;
// Integration times of the throughput runs (µs).
constexpr int kMakerIntegrationUs = 30000;
constexpr int kOceanIntegrationUs = 10000;
// Store polling interval while watching the collection thread.
constexpr auto kPollInterval = std::chrono::microseconds(200);

// A slow model (product id 26: about 3 s per record with 6 scans) is
// watched for at least 4.5 of its periods, enough for the 3 records the
// period needs whatever the phase of the first.
double collectionBudgetMs(double limitPeriodMs) {
    return std::max(
        std::clamp(kCollectionRecords * limitPeriodMs, kCollectionMinMs, kCollectionMaxMs),
        4.5 * limitPeriodMs);
}

void setRatioCounters(benchmark::State& state, double periodMs, double limitPeriodMs) {
    if (!(periodMs > 0.0) || !(limitPeriodMs > 0.0)) return;
    state.counters["period_ms"] = periodMs;
    state.counters["limit_period_ms"] = limitPeriodMs;
    state.counters["spectra_per_s"] = 1000.0 / periodMs;
    state.counters["limit_per_s"] = 1000.0 / limitPeriodMs;
    state.counters["ratio"] = limitPeriodMs / periodMs;
}

void getSpectraThroughput(benchmark::State& state, const Model* model, int scans) {
    SimSession& s = sharedSession(*model, kSetupScale);
    if (!s.ok()) {
        state.SkipWithError("no device");
        for (auto _ : state) {
        }
        return;
    }
    void* device = s.device();
    Spec_SetIntegrationTime(device, model->maker() ? kMakerIntegrationUs : kOceanIntegrationUs);
    currentRecord().settings.nScansToAverage = scans;
    currentRecord().settings.nBoxcarWidth = 0;
    std::vector<double> spectrum(static_cast<size_t>(std::max(s.pixels(), 1)));

    const double integrationMs = s.instrumentIntegrationMs();
    const double limitPeriodMs = scans * instrumentPeriodMs(*model, integrationMs, 0.0);
    const int calls = std::max(5, static_cast<int>(kGetSpectraBudgetMs / limitPeriodMs));

    SpecSim_SetTimeScale(1.0);
    Spec_GetSpectra(device, spectrum.data());  // warm-up: a fresh scan sequence
    double periodMs = 0.0;
    double outsideTransportUs = 0.0;
    int failures = 0;
    for (auto _ : state) {
        const int64_t transportBefore = threadMeter().transportNs;
        const auto start = Clock::now();
        for (int k = 0; k < calls; ++k)
            if (Spec_GetSpectra(device, spectrum.data()) != SPEC_SUCCESS) ++failures;
        const int64_t wall = nsSince(start);
        periodMs = static_cast<double>(wall) * 1e-6 / calls;
        outsideTransportUs =
            static_cast<double>(wall - (threadMeter().transportNs - transportBefore)) * 1e-3 / calls;
    }
    SpecSim_SetTimeScale(kSetupScale);
    currentRecord().settings.nScansToAverage = 1;
    if (failures > 0) state.SkipWithError("Spec_GetSpectra failed");

    setRatioCounters(state, periodMs, limitPeriodMs);
    state.counters["calls"] = calls;
    // Per call, the host's own time between transfers (library work, log
    // and lock); the rest of period - limit is spent inside the transport
    // (waking up when the last report arrives).
    state.counters["library_us"] = outsideTransportUs;
    state.counters["scans"] = scans;
    state.counters["integration_ms"] = integrationMs;
    state.counters["transfer_ms"] = simulatedTransferMs(*model);
}

// The collection thread of an initialised, calibrated device (channel 1,
// absorbance), watched through the store.
void collectionThroughput(benchmark::State& state, const Model* model) {
    dropSharedSession();
    SimSession s(*model, kSetupScale);
    void* device = s.device();
    const bool ready = s.ok() && startCalibratedCollection(s);
    if (!ready) {
        state.SkipWithError("no calibrated device");
        for (auto _ : state) {
        }
        return;
    }
    int scans = 1;
    Spec_GetScansToAverage(device, &scans);
    scans = std::max(scans, 1);
    const double integrationMs = s.instrumentIntegrationMs();
    const double limitPeriodMs = instrumentPeriodMs(*model, integrationMs, kCollectionPollMs) +
                                 (scans - 1) * instrumentPeriodMs(*model, integrationMs, 0.0);

    std::vector<double> values(static_cast<size_t>(std::max(s.pixels(), 1)));
    auto latest = [&] {
        int count = 0;
        int64_t stamp = -1;
        SpecHL_GetCalibratedSpectraFromStore(device, values.data(), &count, &stamp);
        return count > 0 ? stamp : int64_t{-1};
    };

    SpecSim_SetTimeScale(1.0);
    double periodMs = 0.0;
    int records = 0;
    for (auto _ : state) {
        // The first change marks the start; count the changes after it.
        int64_t seen = latest();
        Clock::time_point first;
        Clock::time_point last;
        const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(
                                                 collectionBudgetMs(limitPeriodMs)));
        while (Clock::now() < deadline) {
            const int64_t stamp = latest();
            if (stamp != seen) {
                last = Clock::now();
                if (records == 0) first = last;
                ++records;
                seen = stamp;
            }
            std::this_thread::sleep_for(kPollInterval);
        }
        if (records > 1)
            periodMs = std::chrono::duration<double, std::milli>(last - first).count() /
                       (records - 1);
    }
    SpecSim_SetTimeScale(kSetupScale);
    if (records < 3) state.SkipWithError("the collection thread stored too few records");

    setRatioCounters(state, periodMs, limitPeriodMs);
    state.counters["records"] = records;
    state.counters["scans"] = scans;
    state.counters["integration_ms"] = integrationMs;
    state.counters["transfer_ms"] = simulatedTransferMs(*model);
}

// Records the collection thread stores per second while `budgetMs` of
// real time pass, counted through the store.
double collectionRecordsPerSecond(void* device, std::vector<double>& values, double budgetMs) {
    auto latest = [&] {
        int count = 0;
        int64_t stamp = -1;
        SpecHL_GetCalibratedSpectraFromStore(device, values.data(), &count, &stamp);
        return count > 0 ? stamp : int64_t{-1};
    };
    int64_t seen = latest();
    int records = 0;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(static_cast<int64_t>(budgetMs));
    while (Clock::now() < deadline) {
        const int64_t stamp = latest();
        if (stamp != seen) {
            ++records;
            seen = stamp;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return records * 1000.0 / std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The collection thread's rate on its own, then beside a host thread that
// calls Spec_GetSpectra back to back (both take the device lock in turn),
// with `scans` scans to average for both.
void collectionBesideReader(benchmark::State& state, const Model* model, int scans) {
    dropSharedSession();
    SimSession s(*model, kSetupScale);
    void* device = s.device();
    const bool ready = s.ok() && startCalibratedCollection(s);
    if (!ready || Spec_SetScansToAverage(device, scans) != SPEC_SUCCESS) {
        state.SkipWithError("no calibrated device");
        for (auto _ : state) {
        }
        return;
    }
    std::vector<double> values(static_cast<size_t>(std::max(s.pixels(), 1)));
    SpecSim_SetTimeScale(1.0);
    double alone = 0.0;
    double beside = 0.0;
    int64_t readerCalls = 0;
    for (auto _ : state) {
        alone = collectionRecordsPerSecond(device, values, kCollectionMinMs);
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            std::vector<double> spectrum(values.size());
            while (!stop.load(std::memory_order_relaxed)) {
                Spec_GetSpectra(device, spectrum.data());
                ++readerCalls;
            }
        });
        beside = collectionRecordsPerSecond(device, values, kCollectionMinMs);
        stop = true;
        reader.join();
    }
    SpecSim_SetTimeScale(kSetupScale);
    if (!(alone > 0.0)) state.SkipWithError("the collection thread stored no record");

    state.counters["records_per_s_alone"] = alone;
    state.counters["records_per_s_beside_reader"] = beside;
    state.counters["share"] = alone > 0.0 ? beside / alone : 0.0;
    state.counters["reader_calls_per_s"] = readerCalls * 1000.0 / kCollectionMinMs;
    state.counters["scans"] = scans;
}

}  // namespace

void registerThroughputBenchmarks() {
    for (const Model& m : models()) {
        benchmark::RegisterBenchmark(("throughput/get_spectra/" + std::string(m.name)).c_str(),
                                     getSpectraThroughput, &m, 1)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    // Averaging: the scans of one call follow each other as closely.
    for (const char* name : {"pid9", "USB4000"}) {
        benchmark::RegisterBenchmark(
            ("throughput/get_spectra_avg3/" + std::string(name)).c_str(), getSpectraThroughput,
            findModel(name), 3)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    std::vector<const Model*> collected;
    for (const Model& m : models()) collected.push_back(&m);
    if (!fullRun()) collected = {findModel("pid9"), findModel("pid13"), findModel("USB2000"),
                                 findModel("USB4000")};
    for (const Model* m : collected) {
        benchmark::RegisterBenchmark(("throughput/collection/" + std::string(m->name)).c_str(),
                                     collectionThroughput, m)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    // The device lock shared with a back-to-back reader: one scan per
    // acquisition on a fast and on a slow model, and the default six scans.
    const std::pair<const char*, int> shared[] = {{"USB4000", 1}, {"pid9", 1}, {"USB4000", 6}};
    for (const auto& [name, scans] : shared) {
        benchmark::RegisterBenchmark(("throughput/collection_beside_reader/" + std::string(name) +
                                      "/scans" + std::to_string(scans))
                                         .c_str(),
                                     collectionBesideReader, findModel(name), scans)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace prismora::bench
