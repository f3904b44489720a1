// The optimal sample time search against simulated instruments: it settles
// in the target band on every model, climbs to the longest time when there
// is too little light, falls to the shortest when the detector saturates,
// and reports each trial time through the callback.
#include "6_calibration/sample_time_search.h"
#include "2_device/model_tables.h"
#include "support/hid_device_fixture.h"
#include "support/log_capture.h"
#include "support/sim_device_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace prismora::test {
namespace {

// Trial times reported by the search (one callback per iteration).
std::vector<int>& callbackTimes() {
    // The callback recordTime takes nothing but the time, so the trial times go into one list
    // shared by all tests in this file; a test that skipped the fixture's clear would see the
    // times of earlier searches.
    static std::vector<int> times;
    return times;
}
void recordTime(int ms) { callbackTimes().push_back(ms); }

// The trial times the search must visit for a peak that stays on one side
// of the band: up (too little light) or down (saturated).
std::vector<int> expectedTrialTimesMs(int minUs, int maxUs, int spanUs, bool up) {
    // Rebuilds the sequence independently of the search, using only initialSearchStep. With
    // minimum 20000, maximum 100000 and span 40000 the step starts at 32768: the climb gives
    // 60000, then 92768, and the next addition of 16384 is cut to 100000, where all later trials
    // stay.
    std::vector<int> times;
    int step = initialSearchStep(spanUs);
    int t = spanUs + minUs;
    for (;;) {
        times.push_back(t / 1000);
        t = up ? std::min(t + step, maxUs) : std::max(t - step, minUs);
        // The test comes after the push and before the halving, so a step of 0 still gets one last
        // trial. That trial records the time reached by the step of 1. From 32768 there are 16
        // nonzero steps plus this one, 17 entries in all.
        if (step < 1) break;
        step /= 2;
    }
    return times;
}

// The half is an integer half and the result is never below 1. A span of 65536 has half 32768,
// itself a power of two, and keeps it; 65538 has half 32769 and jumps to 65536. A span of 3 halves
// to 1, so the step is 1, and zero or negative spans also give 1.
TEST(SearchStep, SmallestPowerOfTwoAtLeastHalfTheSpan) {
    struct Case {
        int span, step;
    };
    for (const Case c : {Case{40000, 32768}, Case{200000, 131072}, Case{65536, 32768},
                         Case{65538, 65536}, Case{6, 4}, Case{4, 2}, Case{3, 1}, Case{2, 1},
                         Case{1, 1}, Case{0, 1}, Case{-10, 1}})
        EXPECT_EQ(initialSearchStep(c.span), c.step) << "span " << c.span;
}

// Fixture for the searches: it connects a simulated instrument, lets a test set the search limits
// in the device record, and measures the peak again independently of the search.
class Search : public SimDeviceTest {
protected:
    void SetUp() override {
        SimDeviceTest::SetUp();
        // Needed before each test because the list outlives the fixture; the checks compare the
        // whole list and its size.
        callbackTimes().clear();
    }

    // Returns the handle even when it is null, and the caller must assert on it. The channel check
    // is an EXPECT because a gtest ASSERT can only be used in a function that returns void.
    void* connectOnChannel(uint16_t vendor, uint16_t pid, int channel = 1) {
        void* h = connect(vendor, pid);
        if (h != nullptr) {
            EXPECT_EQ(Spec_SetActiveChannel(h, channel), SPEC_SUCCESS);
        }
        return h;
    }
    // Writes straight into the device record, in microseconds. The tests call it after connecting,
    // and before settings() where they read the limits back.
    static void setLimits(int minUs, int maxUs, int spanUs) {
        withRecord([&](SpecDeviceRecord& r) {
            r.settings.nMinSampleTime = minUs;
            r.settings.nMaxSampleTime = maxUs;
            r.settings.nSampleTimeSearchSpan = spanUs;
        });
    }
    SpecDeviceSettings settings() {
        SpecDeviceSettings s{};
        EXPECT_EQ(Spec_GetDeviceSettings(device_, &s), SPEC_SUCCESS);
        // The settings call hands over a heap buffer for the LED wavelengths, which the caller
        // must free. The field is then emptied so that the returned copy carries no dangling
        // pointer.
        std::free(s.vLedWavelengths.pBegin);
        s.vLedWavelengths = {};
        return s;
    }
    // Largest value of one fresh spectrum inside [lo, hi], and the range
    // the search compares it with (full scale less the measured dark level).
    void measurePeak(double lo, double hi, double* peak, double* range) {
        // The buffer must hold one value per pixel, since the call gets only a bare pointer.
        // Spectrum and wavelengths share the pixel index, which is how the window in nanometres
        // selects spectrum values below.
        std::vector<double> spectrum(static_cast<size_t>(pixelCount()));
        ASSERT_EQ(Spec_GetSpectra(device_, spectrum.data()), SPEC_SUCCESS);
        const std::vector<double> wl = wavelengths();
        *peak = 0.0;
        for (size_t i = 0; i < wl.size(); ++i)
            if (wl[i] >= lo && wl[i] <= hi) *peak = std::max(*peak, spectrum[i]);
        *range = withRecord([](SpecDeviceRecord& r) { return r.nMaxIntensity - r.fDarkLevel; });
    }
};

// --- convergence on every model ----------------------------------------------------------

struct ModelCase {
    uint16_t vendor, pid;
    // Lower edge of the target band as a fraction of full scale less dark level. The upper edge is
    // 0.95 for every model.
    double lowerFraction;
};

// The parameter comes in through WithParamInterface because the fixture already derives from
// Search. Both TEST_P bodies on this class run for each model in the list, the saturation test
// included.
class SearchConverges : public Search, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(SearchConverges, IntoTheTargetBand) {
    const ModelCase c = GetParam();
    void* h = connectOnChannel(c.vendor, c.pid);
    ASSERT_NE(h, nullptr);
    // Read after connecting, so that the limits and the wavelength window are those of the model
    // under test.
    const SpecDeviceSettings s = settings();
    const SpecHLSampleParams p = params(s.fWavelengthWindowMin, s.fWavelengthWindowMax, 50, 2);

    int result = -1;
    LogCapture log;
    ASSERT_EQ(SpecHL_FindOptimalSampleTime(h, &p, &result, recordTime), SPEC_SUCCESS);
    const auto lines = log.lines();

    const std::vector<int>& times = callbackTimes();
    ASSERT_FALSE(times.empty());
    // In microseconds, as are the limits; the callback and the result use whole milliseconds,
    // hence the division by 1000 in the checks.
    const int start = s.nSampleTimeSearchSpan + s.nMinSampleTime;
    EXPECT_EQ(times.front(), start / 1000) << "first trial: span + minimum";
    EXPECT_EQ(result, times.back()) << "the last trial time, in ms";
    EXPECT_LE(times.size(), 17u) << "a start step of 32768 allows at most 17 iterations";
    EXPECT_GE(findLine(lines, "Starting search for optimal time with starting Time of: " +
                                  std::to_string(start)),
              0);
    // The log line must appear exactly for the models with the 0.9 lower edge, so this ties the
    // choice of band to the model and catches a wrong choice in either direction.
    EXPECT_EQ(findLine(lines, "found one of our specs") >= 0, c.lowerFraction == 0.9);

    // One iteration per callback, each applying its time.
    int applied = 0;
    // rfind with position 0 only matches at the start of the line, so a line that merely mentions
    // the text is not counted.
    for (const std::string& line : lines)
        if (line.rfind("set integration time", 0) == 0) ++applied;
    EXPECT_EQ(applied, static_cast<int>(times.size()));

    // The device integrates at the last trial time; measured again there,
    // the peak lies in the band (with a margin for the noise).
    const uint32_t lastUs = channel(1).nChannelSampleTime;
    // The device time is kept in microseconds and the result is truncated, not rounded: 92768 us
    // would be reported as 92.
    EXPECT_EQ(static_cast<int>(lastUs / 1000), result);
    double peak = 0, range = 0;
    measurePeak(p.fWavelengthRangeMin, p.fWavelengthRangeMax, &peak, &range);
    // The margin widens the band by 3 percent of each edge. With a lower fraction of 0.9 the peak
    // may lie between 0.873 and 0.9785 of the range; with 0.85 the lower limit is 0.8245.
    EXPECT_GE(peak, range * c.lowerFraction * 0.97) << lastUs << " us";
    EXPECT_LE(peak, range * 0.95 * 1.03) << lastUs << " us";
}

INSTANTIATE_TEST_SUITE_P(
    Models, SearchConverges,
    ::testing::Values(ModelCase{kSimMakerVendor, 6, 0.85}, ModelCase{kSimMakerVendor, 9, 0.9},
                      ModelCase{kSimMakerVendor, 10, 0.9}, ModelCase{kSimMakerVendor, 13, 0.9},
                      ModelCase{kSimMakerVendor, 15, 0.9}, ModelCase{kSimMakerVendor, 17, 0.9},
                      ModelCase{kSimMakerVendor, 26, 0.9},
                      ModelCase{kSimOceanVendor, 0x1002, 0.85},
                      ModelCase{kSimOceanVendor, 0x1012, 0.85},
                      ModelCase{kSimOceanVendor, 0x1014, 0.85},
                      ModelCase{kSimOceanVendor, 0x1022, 0.85},
                      ModelCase{kSimOceanVendor, 0x1024, 0.85}),
    [](const auto& info) { return "pid" + std::to_string(info.param.pid); });

// --- climbing and falling ---------------------------------------------------------------

enum class TooLittleLight { LampOff, OpaqueSample, EmptyWindow };

// One run per cause of a weak signal. All must end in the same climb, so the expected times do not
// depend on the parameter.
class SearchClimbs : public Search, public ::testing::WithParamInterface<TooLittleLight> {};

TEST_P(SearchClimbs, ToTheLongestTimeAndStaysThere) {
    void* h = connectOnChannel(kSimMakerVendor, 9);
    ASSERT_NE(h, nullptr);
    // The reset limits: minimum 20 ms, maximum 100 ms, span 40 ms.
    setLimits(20000, 100000, 40000);
    SpecHLSampleParams p = params(400, 800);
    // The causes act at different places: the lamp switch, the simulated sample, and the
    // wavelength range handed to the search. Only the last one changes the parameter block.
    switch (GetParam()) {
        case TooLittleLight::LampOff: ASSERT_EQ(Spec_SetStrobeEnable(h, 0), SPEC_SUCCESS); break;
        case TooLittleLight::OpaqueSample:
            ASSERT_EQ(SpecSim_SetSample(simId_, 600, 2000, 6.0), SPEC_SUCCESS);
            break;
        case TooLittleLight::EmptyWindow:
            p.fWavelengthRangeMin = 2000;  // no pixel: the peak counts as 0
            p.fWavelengthRangeMax = 2100;
            break;
    }
    int result = -1;
    ASSERT_EQ(SpecHL_FindOptimalSampleTime(h, &p, &result, recordTime), SPEC_SUCCESS);
    EXPECT_EQ(result, 100);
    // Gives 60, 92 and then 100 fifteen times. Once the maximum is reached the search does not
    // stop early; it goes on halving the step and applying the longest time.
    const std::vector<int> expected = expectedTrialTimesMs(20000, 100000, 40000, true);
    EXPECT_EQ(callbackTimes(), expected);
    ASSERT_GE(callbackTimes().size(), 2u);
    EXPECT_EQ(callbackTimes()[0], 60) << "first call for the reset limits";
    EXPECT_EQ(callbackTimes()[1], 92) << "92 768 us, truncated";
    EXPECT_EQ(channel(1).nChannelSampleTime, 100000u) << "the last time applied";
}

INSTANTIATE_TEST_SUITE_P(Causes, SearchClimbs,
                         ::testing::Values(TooLittleLight::LampOff, TooLittleLight::OpaqueSample,
                                           TooLittleLight::EmptyWindow),
                         [](const auto& info) {
                             // gtest builds test names from this, so each must be unique and hold
                             // only letters, digits and underscores.
                             switch (info.param) {
                                 case TooLittleLight::LampOff: return std::string("LampOff");
                                 case TooLittleLight::OpaqueSample: return std::string("Opaque");
                                 default: return std::string("EmptyWindow");
                             }
                         });

TEST_P(SearchConverges, FallsToTheShortestTimeWhenEveryTimeSaturates) {
    const ModelCase c = GetParam();
    void* h = connectOnChannel(c.vendor, c.pid);
    ASSERT_NE(h, nullptr);
    // With a minimum of 400 ms the lamp fills the detector beyond full scale
    // at every allowed time.
    setLimits(400000, 1000000, 40000);
    // Must follow setLimits, so that the copy reflects the changed record; only the wavelength
    // window is used from it here.
    const SpecDeviceSettings s = settings();
    const SpecHLSampleParams p = params(s.fWavelengthWindowMin, s.fWavelengthWindowMax);
    int result = -1;
    ASSERT_EQ(SpecHL_FindOptimalSampleTime(h, &p, &result, recordTime), SPEC_SUCCESS);
    EXPECT_EQ(result, 400);
    // The fall starts at 440000 us, goes to 407232, and the next subtraction of 16384 is held at
    // the minimum: 440, 407 and then 400 until the step runs out.
    EXPECT_EQ(callbackTimes(), expectedTrialTimesMs(400000, 1000000, 40000, false));
}

// --- logging and the lock -----------------------------------------------------------------

TEST_F(Search, ParameterLinesComeBeforeTheLock) {
    void* h = connectOnChannel(kSimMakerVendor, 9);
    ASSERT_NE(h, nullptr);
    const auto store = withRecord([](SpecDeviceRecord& r) { return r.spDataStore.get(); });
    ASSERT_TRUE(store);
    store->setCollectionState(kCollectionOn);
    int result = -12345;
    // The lock is taken on the same thread that then calls the export, so the expected timeout
    // relies on the lock not letting its holder in a second time.
    ASSERT_TRUE(SpecDeviceLock().TryLock(kExportLockLimitMs));  // held by this test
    // Starts after this test's own TryLock, so the first captured line comes from the export.
    LogCapture log;
    // The arguments run maximum, minimum, scans, time, smoothing. All five values differ, so a
    // swapped pair would show up in the logged lines.
    const int status = SpecHL_FindOptimalSampleTimeFullParams(h, 698.25, 412.5, 5, 37, 3, &result,
                                                              recordTime);
    auto lines = log.lines();
    // Released before the first check that can leave the test early, otherwise a failed ASSERT
    // would keep the lock for later tests.
    SpecDeviceLock().Unlock();

    EXPECT_EQ(status, SPEC_ERR_LOCK_TIMEOUT);
    EXPECT_EQ(result, -12345) << "not written";
    EXPECT_TRUE(callbackTimes().empty());
    EXPECT_EQ(store->collectionState(), kCollectionOn) << "not paused without the lock";

    const std::vector<std::string> expected = {
        "SpecHL_FindOptimalSampleTimeFullParams",
        "SpecHL_FindOptimalSampleTime",
        "In start of find optimal sample time",
        "Params: ",
        "\tnSampleTime: 37",
        "\tnWavelengthSmoothing: 3",
        "\tnSamplesToAverage: 5",
        "\tfWavelengthRangeMin: 412.500000",
        "\tfWavelengthRangeMax: 698.250000",
    };
    // One line more than the list is required because the line right after it is read below.
    ASSERT_GE(lines.size(), expected.size() + 1);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
    EXPECT_EQ(lines[expected.size()].rfind(" Locking Thread ID", 0), 0u)
        << "then the attempt on the lock: " << lines[expected.size()];
}

// The start time is written to the result and reported to the callback before the device step
// fails, and the conversion to milliseconds comes only on success. With a minimum of 20000 and a
// span of 40000 the caller would find 60000, not 60, so the status has to be checked before the
// result is used.
TEST_F(Search, FailureInsideTheLoopLeavesMicrosecondsAndCollectionPaused) {
    void* h = connectOnChannel(kSimMakerVendor, 9);
    ASSERT_NE(h, nullptr);
    const SpecDeviceSettings s = settings();
    const auto store = withRecord([](SpecDeviceRecord& r) { return r.spDataStore.get(); });
    store->setCollectionState(kCollectionOn);
    ASSERT_EQ(Spec_SetScansToAverage(h, 3), SPEC_SUCCESS);
    // Set last, so that connecting and preparing the record still succeed and the search is the
    // first to meet the dead device.
    ASSERT_EQ(SpecSim_SetFault(simId_, "unplug"), SPEC_SUCCESS);

    const SpecHLSampleParams p = params(400, 800);
    int result = -1;
    EXPECT_NE(SpecHL_FindOptimalSampleTime(h, &p, &result, recordTime), SPEC_SUCCESS);
    EXPECT_EQ(result, s.nSampleTimeSearchSpan + s.nMinSampleTime) << "microseconds";
    EXPECT_EQ(callbackTimes().size(), 1u);
    EXPECT_EQ(store->collectionState(), kCollectionPaused);
    int scans = 0;
    EXPECT_EQ(Spec_GetScansToAverage(h, &scans), SPEC_SUCCESS);
    EXPECT_EQ(scans, 3) << "restored after a failure";
}

// The instrument is connected only so that the record has a data store to watch; the search itself
// gets null. It pauses collection first and fails before any trial, so neither the result nor the
// callback list is touched.
TEST_F(Search, NullDeviceFailsInTheRefreshWithCollectionPaused) {
    void* h = connectOnChannel(kSimMakerVendor, 9);
    ASSERT_NE(h, nullptr);
    const auto store = withRecord([](SpecDeviceRecord& r) { return r.spDataStore.get(); });
    store->setCollectionState(kCollectionOn);
    const SpecHLSampleParams p = params(400, 800);
    int result = -12345;
    EXPECT_EQ(SpecHL_FindOptimalSampleTime(nullptr, &p, &result, recordTime), SPEC_ERR_FAILED);
    EXPECT_EQ(result, -12345);
    EXPECT_TRUE(callbackTimes().empty());
    EXPECT_EQ(store->collectionState(), kCollectionPaused);
}

TEST_F(Search, SuccessKeepsTheSmoothingAndRestoresTheScans) {
    void* h = connectOnChannel(kSimMakerVendor, 9);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(Spec_SetScansToAverage(h, 4), SPEC_SUCCESS);
    const SpecHLSampleParams p = params(400, 800, 50, 5);
    int result = -1;
    // Drops the requests made while connecting, so that the count below covers the search alone.
    ASSERT_EQ(SpecSim_ClearTrace(simId_), SPEC_SUCCESS);
    ASSERT_EQ(SpecHL_FindOptimalSampleTime(h, &p, &result, recordTime), SPEC_SUCCESS);
    // One single-scan spectrum request per iteration.
    const uint8_t light = withRecord([](SpecDeviceRecord& r) { return r.nLightSpectrumCommand; });
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "W 00 %02x ", light);
    int requests = 0;
    // Adds 1 for each line that starts with the light spectrum command. If the search kept the 4
    // scans set above, there would be four requests per trial time.
    for (const std::string& line : hidSimTrace(simId_, true)) requests += line.rfind(prefix, 0) == 0;
    EXPECT_EQ(requests, static_cast<int>(callbackTimes().size()));
    int scans = 0, width = 0;
    EXPECT_EQ(Spec_GetScansToAverage(h, &scans), SPEC_SUCCESS);
    EXPECT_EQ(Spec_GetBoxcarWidth(h, &width), SPEC_SUCCESS);
    EXPECT_EQ(scans, 4);
    // The smoothing from the parameter block stays on the device, while the scan count goes back
    // to the value set before the search.
    EXPECT_EQ(width, 5);
    const SpecChannelState ch = channel(1);
    EXPECT_EQ(static_cast<int>(ch.nChannelSampleTime / 1000), result)
        << "the device integrates at the last time applied";
}

}  // namespace
}  // namespace prismora::test
