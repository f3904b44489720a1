// Concurrency stress (meant for the ThreadSanitizer build, run in all three):
// eight host threads at once, seven of them mixing every class of export
// (settings and identity, wavelengths, spectra, device controls, channels,
// calibrated layer, collection steps, store reads without the lock,
// connection state, device search) with the background collection thread,
// and one terminating, rediscovering and reinitialising the instrument
// under their feet.  Every call returns a documented status; the sanitizer
// reports any data race, deadlock or use after free.
#include "reliability/reliability_support.h"

#include "PrismoraSim.h"
#include "support/sim_scope.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace prismora::reliability {
namespace {

// Calls here may report -7 (they queue for the device lock behind long
// holders such as a sample time search); the terminating thread must still
// get through at least once, so the lock's 20 s limit is 1 s of real time,
// far above what the host's own work adds to each hold on a busy machine.
constexpr double kTimeScale = 0.05;
constexpr int kHostThreads = 8;
constexpr int kCallsPerThread = 60;
constexpr int kReconnections = 8;
// Larger than the pixel count of any model: arrays never limit a call here.
constexpr size_t kValues = 4096;

using Call = std::function<int(void*, std::vector<double>&)>;

struct Operation {
    const char* name;
    Call call;
};

SpecHLSampleParams sampleParams() {
    SpecHLSampleParams p{};
    p.nSampleTime = 30;
    p.nWavelengthSmoothing = 1;
    p.nSamplesToAverage = 1;
    p.fWavelengthRangeMin = 350.0;
    p.fWavelengthRangeMax = 900.0;
    return p;
}

std::vector<Operation> operations() {
    static const SpecHLSampleParams params = sampleParams();
    return {
        {"settings", [](void* d, std::vector<double>&) {
             SpecDeviceSettings s{};
             int status = Spec_GetDeviceSettings(d, &s);
             std::free(s.vLedWavelengths.pBegin);
             int n = 0;
             if (status == SPEC_SUCCESS) status = Spec_GetNumberOfPixels(d, &n);
             if (status == SPEC_SUCCESS) status = Spec_SetScansToAverage(d, 1);
             if (status == SPEC_SUCCESS) status = Spec_SetBoxcarWidth(d, 1);
             return status;
         }},
        {"identity", [](void* d, std::vector<double>&) {
             char text[SPEC_DEVICE_NAME_SIZE];
             unsigned short pid = 0;
             int status = Spec_GetSerialNumber(d, text);
             if (status == SPEC_SUCCESS) status = Spec_GetDeviceName(d, text);
             if (status == SPEC_SUCCESS) status = Spec_GetFirmwareVersion(d, text);
             if (status == SPEC_SUCCESS) status = Spec_GetProductID(d, &pid);
             return status;
         }},
        {"wavelengths", [](void* d, std::vector<double>& v) { return Spec_GetWavelengths(d, v.data()); }},
        {"spectrum", [](void* d, std::vector<double>& v) { return Spec_GetSpectra(d, v.data()); }},
        {"dark spectrum", [](void* d, std::vector<double>& v) { return Spec_GetDarkSpectra(d, v.data()); }},
        {"integration time", [](void* d, std::vector<double>&) { return Spec_SetIntegrationTime(d, 30000); }},
        {"light source", [](void* d, std::vector<double>&) { return Spec_SetStrobeEnable(d, 1); }},
        {"channel", [](void* d, std::vector<double>&) {
             int channel = -1;
             const int status = Spec_GetActiveChannel(d, &channel);
             return status != SPEC_SUCCESS ? status : Spec_SetActiveChannel(d, channel == 0 ? 1 : 0);
         }},
        {"calibration state", [](void* d, std::vector<double>&) {
             unsigned char state = 0;
             const int status = Spec_GetActiveChannelCalibrationState(d, &state);
             return status != SPEC_SUCCESS ? status : Spec_SetActiveChannelCalibrationState(d, 1);
         }},
        {"dark sample", [](void* d, std::vector<double>&) {
             return SpecHL_TakeDarkSample(d, &params, true, false);
         }},
        {"reference sample", [](void* d, std::vector<double>&) {
             return SpecHL_SetRefSample(d, &params, true);
         }},
        {"calibrated spectrum", [](void* d, std::vector<double>& v) {
             int count = static_cast<int>(v.size());
             return SpecHL_GetCalibratedSpectra(d, &params, true, 0, v.data(), &count);
         }},
        {"single values", [](void* d, std::vector<double>&) {
             const double wavelengths[] = {450.0, 550.0, 650.0};
             double values[3] = {};
             return SpecHL_GetCalibratedSingleValues(d, &params, false, 1, wavelengths, 3, values);
         }},
        {"scale dark", [](void* d, std::vector<double>&) { return SpecHL_ScaleDarkSampleTimeToRef(d); }},
        {"collection step", [](void* d, std::vector<double>&) {
             int count = 0;
             return SpecHL_GetCalibratedSpectraThreadFunction(d, true, &count);
         }},
        {"store", [](void*, std::vector<double>& v) {
             int count = 0;
             int64_t timestamp = 0;
             return SpecHL_GetCalibratedSpectraFromStore(nullptr, v.data(), &count, &timestamp);
         }},
        {"connection state", [](void* d, std::vector<double>&) {
             unsigned char state = 0;
             return Spec_GetConnectionState(d, &state);
         }},
        {"find devices", [](void*, std::vector<double>&) {
             std::vector<char> paths(SPEC_MAX_FOUND_DEVICES * SPEC_DEVICE_PATH_SIZE);
             int count = 0;
             return Spec_FindDevices(paths.data(), 0, &count);
         }},
        {"search", [](void* d, std::vector<double>&) {
             int sampleTime = 0;
             return SpecHL_FindOptimalSampleTime(d, &params, &sampleTime, nullptr);
         }},
    };
}

// Discovery, initialisation and channel 0 marked calibrated (so that the
// collection thread collects).  Under way, the other threads may hold the
// device lock past its limit: `statuses` receives what the two calls gave.
void* connectAndInitialise(int (&statuses)[2]) {
    statuses[0] = statuses[1] = SPEC_SUCCESS;
    void* device = test::discoverDevice(kAccessCode);
    if (device == nullptr) return nullptr;
    statuses[0] = Spec_InitializeDevice(device);
    statuses[1] = Spec_SetActiveChannelCalibrationState(device, 1);
    return device;
}

class ConcurrencyStress : public ::testing::TestWithParam<Model> {};

TEST_P(ConcurrencyStress, EightHostThreadsCollectionAndTermination) {
    const Model m = GetParam();
    QuietLog quiet;
    test::SimScope sim(kTimeScale);
    sim.attach(m.vendorId, m.productId);
    int setup[2] = {};
    std::atomic<void*> current{connectAndInitialise(setup)};
    ASSERT_NE(current.load(), nullptr);
    ASSERT_EQ(setup[0], SPEC_SUCCESS);
    ASSERT_EQ(setup[1], SPEC_SUCCESS);

    const std::vector<Operation> ops = operations();
    std::mutex badMutex;
    std::vector<std::string> bad;  // calls that returned something undocumented
    std::atomic<int> calls{0};
    std::map<int, int> statuses;  // status -> calls (under badMutex)
    std::atomic<int> reconnections{0};

    Watchdog watchdog(std::string("stress ") + m.name, std::chrono::seconds(300));
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        // The terminating host thread.
        for (int i = 0; i < kReconnections; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const int status = Spec_TerminateDevice(current.load());
            int statuses[2] = {};
            void* device = connectAndInitialise(statuses);
            {
                std::lock_guard<std::mutex> lock(badMutex);
                for (int s : {status, statuses[0], statuses[1]})
                    if (!isLibraryStatus(s)) bad.push_back("reconnection: " + std::to_string(s));
            }
            if (device != nullptr) {
                current.store(device);
                ++reconnections;
            }
        }
    });
    for (int t = 1; t < kHostThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<double> values(kValues);
            for (int i = 0; i < kCallsPerThread; ++i) {
                const Operation& op = ops[static_cast<size_t>(t * 7 + i) % ops.size()];
                const int status = op.call(current.load(), values);
                ++calls;
                std::lock_guard<std::mutex> lock(badMutex);
                ++statuses[status];
                if (!isLibraryStatus(status))
                    bad.push_back(std::string(op.name) + ": " + std::to_string(status));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    EXPECT_TRUE(bad.empty()) << bad.size() << " undocumented statuses, first: " << bad.front();
    EXPECT_EQ(calls.load(), (kHostThreads - 1) * kCallsPerThread);
    EXPECT_GT(reconnections.load(), 0);
    // The library is usable afterwards.  (Calls made with the handle of a
    // terminated connection may have marked the current one gone: handles
    // are only tested for null.)
    EXPECT_EQ(SpecExt_TerminateCurrentDevice(), SPEC_SUCCESS);
    void* device = test::discoverDevice(kAccessCode);
    ASSERT_NE(device, nullptr);
    std::vector<double> values(kValues);
    EXPECT_EQ(Spec_GetSpectra(device, values.data()), SPEC_SUCCESS);
    EXPECT_EQ(Spec_TerminateDevice(device), SPEC_SUCCESS);
    std::string summary;
    for (const auto& [status, n] : statuses)
        summary += " " + std::to_string(n) + "x" + std::to_string(status);
    std::fprintf(stderr, "stress %s: %d threads, %d calls, %d reconnections; statuses:%s\n",
                 m.name, kHostThreads, calls.load(), reconnections.load(), summary.c_str());
}

constexpr Model kStressModels[] = {
    {kMaker, 9, "PrismoraPlus"},
    {kOcean, 0x1014, "USB650"},
};

INSTANTIATE_TEST_SUITE_P(HidAndOcean, ConcurrencyStress, ::testing::ValuesIn(kStressModels),
                         modelName);

}  // namespace
}  // namespace prismora::reliability
