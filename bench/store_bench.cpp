// Store read latency: SpecHL_GetCalibratedSpectraFromStore in a tight loop
// while the collection thread acquires in real time (time scale 1) and a
// second host thread hammers other exports.  Every read is timed; the
// counters give median, p99, p99.9 and the maximum in nanoseconds.  A
// reader that waited for an acquisition would show tens of milliseconds.
#include "bench_support.h"

#include "PrismoraSDK.h"
#include "PrismoraSim.h"
#include "prismora/system/wake_latency.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

namespace prismora::bench {
namespace {

constexpr double kSetupScale = 1e-3;
constexpr auto kReadDuration = std::chrono::milliseconds(3000);
constexpr size_t kMaxReads = 8u << 20;

enum class Hammer {
    Settings,  // the quick exports: device lock, log lines, no transfer
    Spectra,   // Spec_GetSpectra: the device lock held for whole acquisitions
};

void hammer(void* device, Hammer kind, const std::atomic<bool>& stop, int64_t* calls,
            int pixels) {
    std::vector<double> spectrum(static_cast<size_t>(std::max(pixels, 1)));
    int64_t n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        if (kind == Hammer::Spectra) {
            Spec_GetSpectra(device, spectrum.data());
            ++n;
            continue;
        }
        int value = 0;
        Spec_GetNumberOfPixels(device, &value);
        Spec_GetIntegrationTime(device, &value);
        Spec_GetScansToAverage(device, &value);
        Spec_GetActiveChannel(device, &value);
        SpecDeviceSettings settings{};
        Spec_GetDeviceSettings(device, &settings);
        std::free(settings.vLedWavelengths.pBegin);
        n += 5;
    }
    *calls = n;
}

void storeLatency(benchmark::State& state, const Model* model, Hammer kind) {
    dropSharedSession();
    SimSession s(*model, kSetupScale);
    if (!s.ok() || !startCalibratedCollection(s)) {
        state.SkipWithError("no calibrated device");
        for (auto _ : state) {
        }
        return;
    }
    void* device = s.device();
    const int pixels = s.pixels();
    std::vector<double> values(static_cast<size_t>(std::max(pixels, 1)));
    std::vector<int32_t> latencies;
    latencies.reserve(kMaxReads);

    SpecSim_SetTimeScale(1.0);
    // Measure against a store that holds a record (the first real-time
    // collection step takes one acquisition).
    const auto waitLimit = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        int count = 0;
        int64_t stamp = 0;
        SpecHL_GetCalibratedSpectraFromStore(device, values.data(), &count, &stamp);
        if (count > 0 || Clock::now() > waitLimit) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<bool> stop{false};
    int64_t hammerCalls = 0;
    std::thread other(hammer, device, kind, std::cref(stop), &hammerCalls, pixels);
    int64_t records = 0;
    int64_t lastStamp = -1;
    int failures = 0;
    int64_t withRecord = 0;
    int maxCount = 0;
    Clock::time_point readStart;
    double readSeconds = 0.0;
    rusage before{};
    rusage after{};
    for (auto _ : state) {
        getrusage(RUSAGE_THREAD, &before);
        readStart = Clock::now();
        const auto end = Clock::now() + kReadDuration;
        while (latencies.size() < kMaxReads) {
            int count = 0;
            int64_t stamp = -1;
            const auto start = Clock::now();
            const int status =
                SpecHL_GetCalibratedSpectraFromStore(device, values.data(), &count, &stamp);
            const auto done = Clock::now();
            latencies.push_back(static_cast<int32_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(done - start).count()));
            if (status != SPEC_SUCCESS) ++failures;
            if (count > 0) ++withRecord;
            maxCount = std::max(maxCount, count);
            if (count > 0 && stamp != lastStamp) {
                ++records;
                lastStamp = stamp;
            }
            if (done >= end) break;
        }
        readSeconds = std::chrono::duration<double>(Clock::now() - readStart).count();
        getrusage(RUSAGE_THREAD, &after);
    }
    stop = true;
    const auto stopAsked = Clock::now();
    other.join();
    // The hammer finishes the call it is in; count the calls of the read time only.
    readSeconds += std::chrono::duration<double>(Clock::now() - stopAsked).count();
    SpecSim_SetTimeScale(kSetupScale);
    if (failures > 0) state.SkipWithError("a store read failed");

    std::vector<int64_t> sorted(latencies.begin(), latencies.end());
    std::sort(sorted.begin(), sorted.end());
    state.counters["reads"] = static_cast<double>(sorted.size());
    state.counters["p50_ns"] = percentile(sorted, 0.5);
    state.counters["p99_ns"] = percentile(sorted, 0.99);
    state.counters["p999_ns"] = percentile(sorted, 0.999);
    state.counters["max_ns"] = sorted.empty() ? 0.0 : static_cast<double>(sorted.back());
    state.counters["over_100us"] = static_cast<double>(
        sorted.end() - std::upper_bound(sorted.begin(), sorted.end(), int64_t{100000}));
    state.counters["records"] = static_cast<double>(records);
    state.counters["hammer_calls_per_s"] = static_cast<double>(hammerCalls) / readSeconds;
    // A reader that waited on a lock would have given up the processor
    // (voluntary switches); preemption by the system is involuntary.
    state.counters["reader_waits"] = static_cast<double>(after.ru_nvcsw - before.ru_nvcsw);
    state.counters["reader_preempted"] = static_cast<double>(after.ru_nivcsw - before.ru_nivcsw);
    state.counters["reads_with_record"] = static_cast<double>(withRecord);
    state.counters["values"] = maxCount;
    state.counters["pixels"] = pixels;
}

// What a reader of the store sees of the records the collection thread
// stores, at time scale 0.01 (a record every few milliseconds): a reader
// that polls the whole-record read every 10 ms, and one that waits on the
// store between reads.  stored = the sequence span the reader's run
// covered; seen = the records it read.
enum class Reader {
    Poll10ms,
    Wait,
    WaitPrompt,  // waits, from a thread that asked for short time slices
};

constexpr double kSeenScale = 0.01;
constexpr auto kSeenDuration = std::chrono::milliseconds(4000);

// scans: 0 for the model's own scans to average (6 on both), or that many.
void storeSeen(benchmark::State& state, const Model* model, Reader kind, int scans) {
    dropSharedSession();
    SimSession s(*model, kSetupScale);
    if (!s.ok() || !startCalibratedCollection(s)) {
        state.SkipWithError("no calibrated device");
        for (auto _ : state) {
        }
        return;
    }
    // The model's own scans to average, as a lab would run it, or fewer for
    // a record every few milliseconds.
    if (scans > 0 && Spec_SetScansToAverage(s.device(), scans) != SPEC_SUCCESS) {
        state.SkipWithError("the scans to average were refused");
        for (auto _ : state) {
        }
        return;
    }
    const int pixels = s.pixels();
    std::vector<double> values(static_cast<size_t>(std::max(pixels, 1)));
    SpecSim_SetTimeScale(kSeenScale);
    int64_t first = 0;
    int64_t last = 0;
    int64_t seen = 0;
    int64_t timeouts = 0;
    // The longest time between two reads of new records: a reader kept off
    // the processor for longer than a record period misses one.
    double longestGapMs = 0.0;
    Clock::time_point lastRead{};
    // The reader runs in a thread of its own, so that what it asks of the
    // scheduler ends with it.
    auto read = [&] {
        if (kind == Reader::WaitPrompt) prismora::cli::preferPromptWakeUps();
        const auto deadline = Clock::now() + kSeenDuration;
        while (Clock::now() < deadline) {
            if (kind != Reader::Poll10ms) {
                const int status = SpecExt_WaitForStoreRecord(s.device(), last, 1000);
                if (status == SPEC_ERR_WAIT_TIMEOUT) {
                    ++timeouts;
                    continue;
                }
                if (status != SPEC_SUCCESS) break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            SpecExtStoreRecord record{};
            if (SpecExt_ReadStoreRecord(s.device(), values.data(), pixels, &record) != SPEC_SUCCESS)
                break;
            if (record.nSequence == 0 || record.nSequence == last) continue;
            const auto now = Clock::now();
            if (first != 0)
                longestGapMs = std::max(longestGapMs, std::chrono::duration<double, std::milli>(now - lastRead).count());
            lastRead = now;
            if (first == 0) first = record.nSequence;
            last = record.nSequence;
            ++seen;
        }
    };
    for (auto _ : state) std::thread(read).join();
    SpecSim_SetTimeScale(kSetupScale);
    const int64_t stored = first > 0 ? last - first + 1 : 0;
    if (stored < 100) state.SkipWithError("the collection stored too few records");
    state.counters["stored"] = static_cast<double>(stored);
    state.counters["seen"] = static_cast<double>(seen);
    state.counters["seen_ratio"] = stored > 0 ? static_cast<double>(seen) / stored : 0.0;
    state.counters["wait_timeouts"] = static_cast<double>(timeouts);
    state.counters["longest_gap_ms"] = longestGapMs;
    state.counters["period_ms"] = stored > 1 ? std::chrono::duration<double, std::milli>(kSeenDuration).count() /
                                                   static_cast<double>(stored)
                                             : 0.0;
    double load[3] = {};
    if (::getloadavg(load, 3) > 0) state.counters["load1"] = load[0];
    state.counters["records_per_s"] =
        static_cast<double>(stored) * 1000.0 /
        std::chrono::duration<double, std::milli>(kSeenDuration).count();
}

}  // namespace

void registerStoreBenchmarks() {
    for (const char* model : {"pid9", "USB4000"}) {
        for (const auto& [kind, label] :
             {std::pair{Reader::Poll10ms, "poll10ms"}, std::pair{Reader::Wait, "wait"}}) {
            benchmark::RegisterBenchmark(
                ("store/seen/" + std::string(model) + "/" + label).c_str(), storeSeen,
                findModel(model), kind, 0)
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
        // One scan: a record every 1.8 to 2.5 ms of real time.
        for (const auto& [kind, label] :
             {std::pair{Reader::Wait, "wait_scans1"}, std::pair{Reader::WaitPrompt, "wait_scans1_prompt"}}) {
            benchmark::RegisterBenchmark(("store/seen/" + std::string(model) + "/" + label).c_str(),
                                         storeSeen, findModel(model), kind, 1)
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    const struct {
        const char* model;
        Hammer kind;
        const char* label;
    } runs[] = {
        {"pid9", Hammer::Settings, "settings"},
        {"pid9", Hammer::Spectra, "spectra"},
        {"USB4000", Hammer::Settings, "settings"},
    };
    for (const auto& run : runs) {
        benchmark::RegisterBenchmark(
            ("store/read_latency/" + std::string(run.model) + "/hammer_" + run.label).c_str(),
            storeLatency, findModel(run.model), run.kind)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace prismora::bench
