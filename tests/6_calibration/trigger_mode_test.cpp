// Trigger modes of the Ocean Optics instruments on simulated instruments,
// through the exports: the bytes of command 0x0A per model, refusals, a
// spectrum per trigger at the trigger's time, a missing trigger ending with
// its own status within the trigger time-out and the instrument still
// usable, termination while a request waits, and background collection
// taking one record per trigger.
#include "PrismoraSDK.h"
#include "PrismoraSim.h"
#include "1_common/clock.h"
#include "support/sim_device_fixture.h"
#include "support/sim_scope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace prismora::test {
namespace {

using Clock = std::chrono::steady_clock;

// Nominal milliseconds since `from` at the current time scale.
double nominalSince(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count() /
           clock::timeScale();
}

size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

struct WireCase {
    uint16_t pid;
    const char* name;
    const char* command;  // command endpoint as traced
    const char* sync;     // value bytes of external synchronisation
    const char* edge;     // value bytes of the external edge
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

const WireCase kWireCases[] = {
    {0x1002, "USB2000", "02", "02 00", "03 00"}, {0x1012, "HR4000", "01", "02 00", "03 00"},
    {0x1014, "USB650", "02", "02 00", "03 00"},  {0x1022, "USB4000", "01", "03 00", "04 00"},
    {0x1024, "USB325", "02", "02 00", "03 00"},
};

class TriggerWire : public SimDeviceTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(TriggerWire, ModeCommandBytesAndReadBack) {
    const WireCase& c = GetParam();
    ASSERT_NE(connectAndInitialise(kSimOceanVendor, c.pid), nullptr);
    const std::string prefix = std::string("W ") + c.command + " 0a ";
    struct Step {
        int mode;
        int timeoutMs;
        std::string bytes;
    };
    const Step steps[] = {{SPEC_TRIGGER_SOFTWARE, 700, "01 00"},
                          {SPEC_TRIGGER_EXTERNAL_SYNC, 800, c.sync},
                          {SPEC_TRIGGER_EXTERNAL_EDGE, 900, c.edge},
                          {SPEC_TRIGGER_NORMAL, 0, "00 00"}};
    for (const Step& step : steps) {
        SpecSim_ClearTrace(simId_);
        ASSERT_EQ(SpecExt_SetTriggerMode(device_, step.mode, step.timeoutMs), SPEC_SUCCESS);
        EXPECT_EQ(traceWrites(simId_), std::vector<std::string>{prefix + step.bytes})
            << "mode " << step.mode;
        int mode = -1;
        int timeoutMs = -1;
        ASSERT_EQ(SpecExt_GetTriggerMode(device_, &mode, &timeoutMs), SPEC_SUCCESS);
        EXPECT_EQ(mode, step.mode);
        EXPECT_EQ(timeoutMs, step.timeoutMs);
    }

    // Refused before anything is sent, the mode in force kept.
    ASSERT_EQ(SpecExt_SetTriggerMode(device_, SPEC_TRIGGER_EXTERNAL_EDGE, 900), SPEC_SUCCESS);
    SpecSim_ClearTrace(simId_);
    struct Bad {
        int mode;
        int timeoutMs;
    };
    for (const Bad& bad : {Bad{4, 100}, Bad{-1, 100}, Bad{SPEC_TRIGGER_SOFTWARE, 0},
                           Bad{SPEC_TRIGGER_EXTERNAL_EDGE, -5}, Bad{SPEC_TRIGGER_SOFTWARE, 3600001},
                           Bad{SPEC_TRIGGER_NORMAL, -1}})
        EXPECT_EQ(SpecExt_SetTriggerMode(device_, bad.mode, bad.timeoutMs), SPEC_ERR_INVALID_ARGUMENT)
            << bad.mode << " " << bad.timeoutMs;
    EXPECT_TRUE(traceWrites(simId_).empty());
    int mode = -1;
    int timeoutMs = -1;
    EXPECT_EQ(SpecExt_GetTriggerMode(device_, nullptr, &timeoutMs), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SpecExt_GetTriggerMode(device_, &mode, nullptr), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SpecExt_SetTriggerMode(nullptr, SPEC_TRIGGER_SOFTWARE, 100), SPEC_ERR_FAILED);
    ASSERT_EQ(SpecExt_GetTriggerMode(device_, &mode, &timeoutMs), SPEC_SUCCESS);
    EXPECT_EQ(mode, SPEC_TRIGGER_EXTERNAL_EDGE);
    EXPECT_EQ(timeoutMs, 900);
}

INSTANTIATE_TEST_SUITE_P(OceanModels, TriggerWire, ::testing::ValuesIn(kWireCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimDeviceTest, TriggerModesNotSupportedByMakersInstrumentsOrTheUsb2000Plus) {
    struct Case {
        uint16_t vendor;
        uint16_t pid;
    };
    for (const Case c : {Case{kSimMakerVendor, 9}, Case{kSimOceanVendor, 0x101E}}) {
        SpecExt_TerminateCurrentDevice();
        SpecSim_Reset();
        ASSERT_EQ(SpecSim_SetTimeScale(kTimeScale), SPEC_SUCCESS);
        ASSERT_NE(connect(c.vendor, c.pid), nullptr) << c.pid;
        SpecSim_ClearTrace(simId_);
        int mode = -1;
        int timeoutMs = -1;
        EXPECT_EQ(SpecExt_SetTriggerMode(device_, SPEC_TRIGGER_EXTERNAL_EDGE, 500),
                  SPEC_ERR_NOT_SUPPORTED)
            << c.pid;
        EXPECT_EQ(SpecExt_GetTriggerMode(device_, &mode, &timeoutMs), SPEC_ERR_NOT_SUPPORTED);
        EXPECT_TRUE(traceWrites(simId_).empty()) << "nothing sent to " << c.pid;
        if (c.vendor == kSimMakerVendor) {
            EXPECT_EQ(SpecSim_SendTrigger(simId_), SPEC_ERR_INVALID_ARGUMENT);
        }
    }
    EXPECT_EQ(SpecSim_SendTrigger(9999), SPEC_ERR_INVALID_ARGUMENT);
}

TEST_F(SimDeviceTest, TriggerPeriodPropertyIsChecked) {
    ASSERT_NE(connect(kSimOceanVendor, 0x1002), nullptr);
    for (const char* bad : {"", "abc", "-5", "0.5", "12x", "nan", "3600001"})
        EXPECT_EQ(SpecSim_SetProperty(simId_, "trigger-period", bad), SPEC_ERR_INVALID_ARGUMENT) << bad;
    for (const char* good : {"0", "250", "1.5"})
        EXPECT_EQ(SpecSim_SetProperty(simId_, "trigger-period", good), SPEC_SUCCESS) << good;
}

struct PeriodCase {
    uint16_t pid;
    const char* name;
    int mode;
};

void PrintTo(const PeriodCase& c, std::ostream* os) { *os << c.name; }

const PeriodCase kPeriodCases[] = {
    {0x1002, "USB2000_software", SPEC_TRIGGER_SOFTWARE},
    {0x1012, "HR4000_sync", SPEC_TRIGGER_EXTERNAL_SYNC},
    {0x1022, "USB4000_edge", SPEC_TRIGGER_EXTERNAL_EDGE},
};

class TriggerPeriod : public SimDeviceTest, public ::testing::WithParamInterface<PeriodCase> {};

// Slow enough that the host's own work on a busy machine stays small beside
// the trigger period.
constexpr double kPeriodTimeScale = 0.25;
constexpr double kPeriodMs = 400.0;

TEST_P(TriggerPeriod, OneSpectrumPerTriggerAtTheTriggersTime) {
    ASSERT_NE(connectAndInitialise(kSimOceanVendor, GetParam().pid), nullptr);
    ASSERT_EQ(SpecSim_SetTimeScale(kPeriodTimeScale), SPEC_SUCCESS);
    std::vector<double> spectrum(static_cast<size_t>(pixelCount()));
    ASSERT_EQ(Spec_SetScansToAverage(device_, 1), SPEC_SUCCESS);
    ASSERT_EQ(SpecExt_SetTriggerMode(device_, GetParam().mode, 5000), SPEC_SUCCESS);
    ASSERT_EQ(SpecSim_SetProperty(simId_, "trigger-period", "400"), SPEC_SUCCESS);
    SpecSim_ClearTrace(simId_);

    // Every spectrum comes a whole number of periods after the one before
    // (in normal mode they would follow one another at the integration
    // time, tens of milliseconds apart).
    constexpr int kSpectra = 5;
    std::vector<double> at;
    const auto start = Clock::now();
    for (int k = 0; k < kSpectra; ++k) {
        ASSERT_EQ(Spec_GetSpectra(device_, spectrum.data()), SPEC_SUCCESS) << k;
        at.push_back(nominalSince(start));
    }
    for (size_t k = 1; k < at.size(); ++k) {
        const double periods = (at[k] - at[k - 1]) / kPeriodMs;
        EXPECT_GE(std::lround(periods), 1) << k << ": " << at[k] - at[k - 1] << " ms";
        EXPECT_NEAR(periods, std::round(periods), 0.25) << k << ": " << at[k] - at[k - 1] << " ms";
    }
    const std::vector<std::string> writes = traceWrites(simId_);
    const std::string request = GetParam().pid == 0x1002 ? "W 02 09" : "W 01 09";
    EXPECT_EQ(countOf(writes, request), static_cast<size_t>(kSpectra)) << "one request per spectrum";
    double sum = 0.0;
    for (double v : spectrum) sum += v;
    EXPECT_GT(sum, 0.0) << "a triggered spectrum holds counts";
}

INSTANTIATE_TEST_SUITE_P(OceanModels, TriggerPeriod, ::testing::ValuesIn(kPeriodCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimDeviceTest, MissingTriggerEndsWithinTheTimeoutAndTheInstrumentStaysUsable) {
    ASSERT_NE(connectAndInitialise(kSimOceanVendor, 0x1022), nullptr);
    ASSERT_EQ(SpecSim_SetTimeScale(0.1), SPEC_SUCCESS);
    std::vector<double> spectrum(static_cast<size_t>(pixelCount()));
    ASSERT_EQ(Spec_SetScansToAverage(device_, 1), SPEC_SUCCESS);
    // One spectrum in normal mode first: the link speed is known after it.
    ASSERT_EQ(Spec_GetSpectra(device_, spectrum.data()), SPEC_SUCCESS);
    constexpr int kTimeoutMs = 600;
    ASSERT_EQ(SpecExt_SetTriggerMode(device_, SPEC_TRIGGER_EXTERNAL_EDGE, kTimeoutMs), SPEC_SUCCESS);
    SpecSim_ClearTrace(simId_);

    const auto start = Clock::now();
    EXPECT_EQ(Spec_GetSpectra(device_, spectrum.data()), SPEC_ERR_TRIGGER_TIMEOUT);
    const double waited = nominalSince(start);
    EXPECT_GE(waited, kTimeoutMs);
    // The time-out, then the waiting request withdrawn and both spectrum
    // pipes drained (about 110 ms of instrument time; the kernel level's
    // emulated transfers take longer).
    EXPECT_LT(waited, kTimeoutMs + (atKernelLevel() ? 1500.0 : 400.0));
    const std::vector<std::string> writes = traceWrites(simId_);
    EXPECT_EQ(writes, (std::vector<std::string>{"W 01 09", "W 01 0a 04 00"}))
        << "the trigger mode is sent again after the time-out";

    // Still in the mode, still present: a trigger answers the next request.
    unsigned char state = 0;
    ASSERT_EQ(Spec_GetConnectionState(device_, &state), SPEC_SUCCESS);
    EXPECT_EQ(state, 1);
    ASSERT_EQ(SpecSim_SetProperty(simId_, "trigger-period", "100"), SPEC_SUCCESS);
    EXPECT_EQ(Spec_GetSpectra(device_, spectrum.data()), SPEC_SUCCESS);
    // And normal mode answers at once again.
    ASSERT_EQ(SpecSim_SetProperty(simId_, "trigger-period", "0"), SPEC_SUCCESS);
    ASSERT_EQ(SpecExt_SetTriggerMode(device_, SPEC_TRIGGER_NORMAL, 0), SPEC_SUCCESS);
    EXPECT_EQ(Spec_GetSpectra(device_, spectrum.data()), SPEC_SUCCESS);
}

// Waits until the instrument's trace holds `count` spectrum requests.
bool waitForRequests(int simId, const std::string& request, size_t count) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        if (countOf(traceWrites(simId), request) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

TEST_F(SimDeviceTest, TerminateWhileARequestWaitsForATriggerReturnsPromptly) {
    // A timed-out bulk read cancelled while the emulation carries it out
    // can hang libusb's event handling under umockdev now and then.
    PRISMORA_SKIP_AT_KERNEL_LEVEL("the emulated transfers' cancellation can hang a waiting read");
    ASSERT_NE(connectAndInitialise(kSimOceanVendor, 0x1002), nullptr);
    // The wait's slices stay long beside the kernel level's emulated transfers.
    ASSERT_EQ(SpecSim_SetTimeScale(kPeriodTimeScale), SPEC_SUCCESS);
    std::vector<double> spectrum(static_cast<size_t>(pixelCount()));
    ASSERT_EQ(SpecExt_SetTriggerMode(device_, SPEC_TRIGGER_EXTERNAL_EDGE, 3600000), SPEC_SUCCESS);
    SpecSim_ClearTrace(simId_);
    auto waiting = std::async(std::launch::async,
                              [&] { return Spec_GetSpectra(device_, spectrum.data()); });
    ASSERT_TRUE(waitForRequests(simId_, "W 02 09", 1));

    const auto start = Clock::now();
    EXPECT_EQ(Spec_TerminateDevice(device_), SPEC_SUCCESS);
    // Bounded by a wait slice and the withdrawal, far below the hour.
    EXPECT_LT(nominalSince(start), 2000.0);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), SPEC_ERR_TRIGGER_WAIT_ENDED);
}

class TriggeredCollection : public SimDeviceTest {
protected:
    SpecExtStoreRecord latest() {
        SpecExtStoreRecord r{};
        std::vector<double> values(4096);
        SpecExt_ReadStoreRecord(device_, values.data(), static_cast<int>(values.size()), &r);
        return r;
    }
    void startCalibrated(uint16_t pid) {
        ASSERT_NE(connectAndInitialise(kSimOceanVendor, pid), nullptr);
        ASSERT_EQ(SpecSim_SetTimeScale(kPeriodTimeScale), SPEC_SUCCESS);
        ASSERT_EQ(Spec_SetActiveChannel(device_, 1), SPEC_SUCCESS);
        SpecHLSampleParams p = params(400, 800);
        int ms = 0;
        ASSERT_EQ(SpecHL_OneStepCalibration(device_, &p, &ms), SPEC_SUCCESS);
        ASSERT_EQ(Spec_SetScansToAverage(device_, 1), SPEC_SUCCESS);
        ASSERT_EQ(Spec_SetActiveChannelCalibrationState(device_, 1), SPEC_SUCCESS);
    }
};

TEST_F(TriggeredCollection, OneRecordPerTriggerStampedAtTheTrigger) {
    startCalibrated(0x1002);
    ASSERT_EQ(SpecExt_SetTriggerMode(device_, SPEC_TRIGGER_EXTERNAL_EDGE, 300), SPEC_SUCCESS);
    SpecSim_ClearTrace(simId_);
    // Rounds without a trigger add nothing and do not stop the collection.
    ASSERT_TRUE(waitForRequests(simId_, "W 02 09", 3));
    const int64_t before = latest().nSequence;
    EXPECT_EQ(SpecExt_WaitForStoreRecord(device_, before, 10), SPEC_ERR_WAIT_TIMEOUT)
        << "no record, and the collection still runs";

    // With a long trigger time-out a request stays waiting until its trigger.
    ASSERT_EQ(SpecExt_SetTriggerMode(device_, SPEC_TRIGGER_EXTERNAL_EDGE, 600000), SPEC_SUCCESS);
    SpecSim_ClearTrace(simId_);
    ASSERT_TRUE(waitForRequests(simId_, "W 02 09", 1));

    // Triggers given one at a time, each once a request waits: one record each.
    for (int k = 1; k <= 3; ++k) {
        const size_t requests = countOf(traceWrites(simId_), "W 02 09");
        ASSERT_EQ(SpecSim_SendTrigger(simId_), SPEC_SUCCESS);
        ASSERT_EQ(SpecExt_WaitForStoreRecord(device_, before + k - 1, 20000), SPEC_SUCCESS) << k;
        ASSERT_TRUE(waitForRequests(simId_, "W 02 09", requests + 1));
        EXPECT_EQ(latest().nSequence, before + k) << "exactly one record for trigger " << k;
    }

    // Periodic triggers: the records' stamps a whole number of periods apart.
    ASSERT_EQ(SpecSim_SetProperty(simId_, "trigger-period", "400"), SPEC_SUCCESS);
    std::vector<int64_t> stamps;
    int64_t seen = latest().nSequence;
    while (stamps.size() < 4) {
        ASSERT_EQ(SpecExt_WaitForStoreRecord(device_, seen, 20000), SPEC_SUCCESS);
        const SpecExtStoreRecord r = latest();
        seen = r.nSequence;
        stamps.push_back(r.nTimestampMs);
    }
    for (size_t k = 1; k < stamps.size(); ++k) {
        const double periods =
            static_cast<double>(stamps[k] - stamps[k - 1]) / kPeriodTimeScale / kPeriodMs;
        EXPECT_GE(std::lround(periods), 1) << k;
        EXPECT_NEAR(periods, std::round(periods), 0.25) << k;
    }
}

TEST_F(TriggeredCollection, ExportsAndTerminationDoNotWaitBehindAWaitingCollection) {
    startCalibrated(0x1012);
    ASSERT_EQ(SpecExt_SetTriggerMode(device_, SPEC_TRIGGER_SOFTWARE, 3600000), SPEC_SUCCESS);
    SpecSim_ClearTrace(simId_);
    ASSERT_TRUE(waitForRequests(simId_, "W 01 09", 1));

    auto start = Clock::now();
    int mode = -1;
    int timeoutMs = -1;
    EXPECT_EQ(SpecExt_GetTriggerMode(device_, &mode, &timeoutMs), SPEC_SUCCESS);
    EXPECT_EQ(mode, SPEC_TRIGGER_SOFTWARE);
    EXPECT_LT(nominalSince(start), 2000.0) << "the collection gives way to an export";

    ASSERT_TRUE(waitForRequests(simId_, "W 01 09", 2));
    start = Clock::now();
    EXPECT_EQ(Spec_TerminateDevice(device_), SPEC_SUCCESS);
    EXPECT_LT(nominalSince(start), 2000.0);
}

}  // namespace
}  // namespace prismora::test
