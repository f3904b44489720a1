// Dark, reference and intensity-background samples, and rescaling a dark
// sample to the reference time, against simulated instruments.
#include "6_calibration/samples.h"
#include "2_device/model_tables.h"
#include "support/hid_device_fixture.h"
#include "support/log_capture.h"
#include "support/sim_device_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

namespace prismora::test {
namespace {

// The guard avoids 0/0 for an empty sample; its mean of 0 then fails a check that asks for a
// positive level. The 0.0 start value makes the sum run in double.
double mean(const std::vector<double>& v) {
    return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return findLine(lines, line) >= 0;
}

// Fixture for the tests with an instrument. The defaults give product id 9, whose dark time is
// fixed at 70 ms; tests that need another rule pass their own id.
class Samples : public SimDeviceTest {
protected:
    // A failed connection comes back as null for the caller to assert on. The channel matters
    // because the samples are stored in the active channel's state.
    void* connectOnChannel(int channel, uint16_t vendor = kSimMakerVendor, uint16_t pid = 9) {
        void* h = connect(vendor, pid);
        if (h != nullptr) {
            EXPECT_EQ(Spec_SetActiveChannel(h, channel), SPEC_SUCCESS);
        }
        return h;
    }
};

// --- dark time by family ----------------------------------------------------------

struct DarkTimeCase {
    uint16_t vendor, pid;
    int32_t minimumUs;  // 0: the model's own minimum
    int requestedMs;
    // Both are in microseconds, while the request is in milliseconds. They differ when the chosen
    // time lies below the minimum: 5 ms on product id 10 is recorded as 5000 but applied as 15000.
    uint32_t recordedUs, appliedUs;
};

// Each case checks one rule for picking the dark time, with the requested time set apart from the
// fixed one so that the two cannot be confused.
class DarkTime : public Samples, public ::testing::WithParamInterface<DarkTimeCase> {};

TEST_P(DarkTime, ChosenByFamilyAndRecordedBeforeClamping) {
    const DarkTimeCase c = GetParam();
    void* h = connectOnChannel(1, c.vendor, c.pid);
    ASSERT_NE(h, nullptr);
    // Overrides the minimum in the record after connecting, so that a fixed 15 ms dark time can
    // also fall below the limit.
    if (c.minimumUs != 0)
        withRecord([&](SpecDeviceRecord& r) { r.settings.nMinSampleTime = c.minimumUs; });
    const SpecHLSampleParams p = params(400, 700, c.requestedMs);
    ASSERT_EQ(SpecHL_TakeDarkSample(h, &p, false, true), SPEC_SUCCESS);
    // A snapshot taken after the call. The recorded time is what the scaling to the reference time
    // later divides by, so it is checked apart from the time the device really used.
    const SpecChannelState ch = channel(1);
    EXPECT_EQ(ch.nDarkSampleTime, c.recordedUs) << "requested, before clamping";
    EXPECT_EQ(ch.nChannelSampleTime, c.appliedUs) << "applied, raised to the minimum";
    EXPECT_EQ(ch.vDarkSample.size(), static_cast<size_t>(pixelCount()));
}

// The names use the case index because a product id such as 0x1002 occurs twice, and gtest needs
// unique names.
INSTANTIATE_TEST_SUITE_P(
    Families, DarkTime,
    ::testing::Values(
        // the caller's time on product ids 10, 13, 15 (5 ms, below the 15 ms minimum)
        DarkTimeCase{kSimMakerVendor, 10, 0, 5, 5000, 15000},
        DarkTimeCase{kSimMakerVendor, 13, 0, 5, 5000, 15000},
        DarkTimeCase{kSimMakerVendor, 15, 0, 40, 40000, 40000},
        // 70 ms on product ids 9, 17, 26 whatever the caller asks
        DarkTimeCase{kSimMakerVendor, 9, 0, 5, 70000, 70000},
        DarkTimeCase{kSimMakerVendor, 17, 0, 500, 70000, 70000},
        DarkTimeCase{kSimMakerVendor, 26, 0, 5, 70000, 70000},
        // 15 ms on product id 6 and the Ocean Optics instruments
        DarkTimeCase{kSimMakerVendor, 6, 0, 40, 15000, 15000},
        DarkTimeCase{kSimOceanVendor, 0x1002, 0, 40, 15000, 15000},
        DarkTimeCase{kSimOceanVendor, 0x1012, 0, 40, 15000, 15000},
        // 15 ms recorded, 20 ms applied where the minimum is 20 000 us
        DarkTimeCase{kSimOceanVendor, 0x1002, 20000, 40, 15000, 20000}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// --- dark sample details ------------------------------------------------------------

TEST_F(Samples, DarkSwitchesTheLightOffAndOnAndRestoresTheScans) {
    void* h = connectOnChannel(1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(Spec_SetScansToAverage(h, 3), SPEC_SUCCESS);
    // Differs from the smoothing of 4 in the parameter block, so the width read back later shows
    // that the block was applied.
    ASSERT_EQ(Spec_SetBoxcarWidth(h, 1), SPEC_SUCCESS);
    const SpecHLSampleParams p = params(400, 700, 50, 4);

    LogCapture log;
    ASSERT_EQ(SpecHL_TakeDarkSample(h, &p, false, true), SPEC_SUCCESS);
    const auto lines = log.lines();
    const int off = findLine(lines, "Setting Strobe to 0");
    // The search starts at the line found for the switch-off, so a switch-on logged earlier cannot
    // pass for the one after the reading.
    const int on = findLine(lines, "Setting Strobe to 1", off);
    EXPECT_GE(findLine(lines, "SpecHL_TakeDarkSample"), 0);
    EXPECT_GE(off, 0);
    EXPECT_GT(on, off) << "the light comes back on after the dark reading";

    int scans = 0, width = 0;
    EXPECT_EQ(Spec_GetScansToAverage(h, &scans), SPEC_SUCCESS);
    EXPECT_EQ(scans, 3) << "restored";
    EXPECT_EQ(Spec_GetBoxcarWidth(h, &width), SPEC_SUCCESS);
    EXPECT_EQ(width, 4) << "the caller's smoothing persists";

    // Without bLampOffForDark the light source is left alone, and a
    // negative smoothing leaves the width as it was.
    const SpecHLSampleParams negative = params(400, 700, 50, -1);
    // A fresh capture, so that the strobe lines of the first call cannot reach the checks that
    // none are logged.
    LogCapture again;
    ASSERT_EQ(SpecHL_TakeDarkSample(h, &negative, false, false), SPEC_SUCCESS);
    const auto second = again.lines();
    EXPECT_FALSE(contains(second, "Setting Strobe to 0"));
    EXPECT_FALSE(contains(second, "Setting Strobe to 1"));
    EXPECT_EQ(Spec_GetBoxcarWidth(h, &width), SPEC_SUCCESS);
    EXPECT_EQ(width, 4);
}

// Both the dark and the reference sample save the scan count, work with their own, and put the old
// one back raised to at least 1. The values 0 and -4 are written straight into the record to reach
// that lower limit.
TEST_F(Samples, ScansBelowOneAreRestoredAsOne) {
    void* h = connectOnChannel(1);
    ASSERT_NE(h, nullptr);
    withRecord([](SpecDeviceRecord& r) { r.settings.nScansToAverage = 0; });
    const SpecHLSampleParams p = params(400, 700);
    ASSERT_EQ(SpecHL_TakeDarkSample(h, &p, false, false), SPEC_SUCCESS);
    EXPECT_EQ(withRecord([](SpecDeviceRecord& r) { return r.settings.nScansToAverage; }), 1);
    withRecord([](SpecDeviceRecord& r) { r.settings.nScansToAverage = -4; });
    ASSERT_EQ(SpecHL_SetRefSample(h, &p, false), SPEC_SUCCESS);
    EXPECT_EQ(withRecord([](SpecDeviceRecord& r) { return r.settings.nScansToAverage; }), 1);
}

// The factor of 5 leaves room for noise and the dark offset: a dark mean of 1000 needs a reference
// mean above 5000. The two are taken at different times, 70 ms for the dark on this model and the
// caller's 60 ms for the reference.
TEST_F(Samples, DarkReadsFarBelowTheReference) {
    void* h = connectOnChannel(1);
    ASSERT_NE(h, nullptr);
    const SpecHLSampleParams p = params(400, 700, 60);
    ASSERT_EQ(SpecHL_TakeDarkSample(h, &p, false, true), SPEC_SUCCESS);
    ASSERT_EQ(SpecHL_SetRefSample(h, &p, false), SPEC_SUCCESS);
    const SpecChannelState ch = channel(1);
    ASSERT_EQ(ch.vReferenceSample.size(), static_cast<size_t>(pixelCount()));
    // The reference follows the caller's time even on a model with a fixed dark time, so it
    // replaces the 70000 us left by the dark sample.
    EXPECT_EQ(ch.nChannelSampleTime, 60000u);
    EXPECT_LT(mean(ch.vDarkSample) * 5, mean(ch.vReferenceSample));
}

TEST_F(Samples, FailedLightSwitchOffChangesNothingElse) {
    void* h = connectOnChannel(1);
    ASSERT_NE(h, nullptr);
    // A marker that no dark time rule yields, so any write to the field would show.
    withRecord([](SpecDeviceRecord& r) { r.vChannels[1].nDarkSampleTime = 1234; });
    ASSERT_EQ(SpecSim_SetFault(simId_, "unplug"), SPEC_SUCCESS);
    const SpecHLSampleParams p = params(400, 700);
    // Both flags are set: the switch-off is the first device step and fails, and the requested
    // copy to channel 2 must then not happen either.
    EXPECT_NE(SpecHL_TakeDarkSample(h, &p, true, true), SPEC_SUCCESS);
    const SpecChannelState ch = channel(1);
    EXPECT_EQ(ch.nDarkSampleTime, 1234u) << "returned before the dark time";
    // The dark buffer gets its pixel count before the light is switched, so its size alone does
    // not tell that a dark sample was taken.
    EXPECT_EQ(ch.vDarkSample.size(), static_cast<size_t>(pixelCount())) << "already resized";
    EXPECT_TRUE(channel(2).vDarkSample.empty());
}

// The light is left alone here, so the first step to fail is setting the integration time. The
// dark time has been stored by then, which means a recorded time does not prove that a reading
// followed.
TEST_F(Samples, FailedIntegrationTimeStillRecordsTheDarkTime) {
    void* h = connectOnChannel(1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(Spec_SetScansToAverage(h, 2), SPEC_SUCCESS);
    ASSERT_EQ(SpecSim_SetFault(simId_, "unplug"), SPEC_SUCCESS);
    const SpecHLSampleParams p = params(400, 700);
    EXPECT_NE(SpecHL_TakeDarkSample(h, &p, true, false), SPEC_SUCCESS);
    EXPECT_EQ(channel(1).nDarkSampleTime, 70000u);
    EXPECT_TRUE(channel(2).vDarkSample.empty()) << "no copy after a failure";
    // The scan count goes back to 2 on the failure path as well; otherwise later spectra would
    // average over the count used for the samples.
    EXPECT_EQ(withRecord([](SpecDeviceRecord& r) { return r.settings.nScansToAverage; }), 2);

    LogCapture log;
    EXPECT_NE(SpecHL_SetRefSample(h, &p, true), SPEC_SUCCESS);
    // The log line belongs to the success path, so its absence shows that the reference sample
    // stopped earlier.
    EXPECT_FALSE(contains(log.lines(), "Set our reference sample"));
    EXPECT_TRUE(channel(2).vReferenceSample.empty());
}

// Spectrum requests of a HID instrument with this command byte since the
// trace was last cleared.
int spectrumRequests(int simId, uint8_t command) {
    // The prefix ends in a space after the two hex digits, so the command byte must match as a
    // whole. Eight characters and the terminator fit the buffer.
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "W 00 %02x ", command);
    int n = 0;
    for (const std::string& line : hidSimTrace(simId, true)) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// The dark sample uses the dark command even when the light is not switched, and the reference
// uses the light command. Each averages 8 scans, which appear in the trace as 8 separate requests.
TEST_F(Samples, EightScansWhateverTheParameterBlockSays) {
    void* h = connectOnChannel(1);
    ASSERT_NE(h, nullptr);
    const auto [light, dark] = withRecord([](SpecDeviceRecord& r) {
        return std::pair(r.nLightSpectrumCommand, r.nDarkSpectrumCommand);
    });
    // The counts can only be told apart if the two command bytes differ.
    ASSERT_NE(light, dark);
    SpecHLSampleParams p = params(400, 700);
    // Far from 8, so a sample that followed the parameter block would show 50 requests.
    p.nSamplesToAverage = 50;
    ASSERT_EQ(SpecSim_ClearTrace(simId_), SPEC_SUCCESS);
    ASSERT_EQ(SpecHL_TakeDarkSample(h, &p, false, false), SPEC_SUCCESS);
    EXPECT_EQ(spectrumRequests(simId_, dark), 8);
    EXPECT_EQ(spectrumRequests(simId_, light), 0);
    // Cleared again, so that the dark requests counted above do not carry over into the reference
    // check.
    ASSERT_EQ(SpecSim_ClearTrace(simId_), SPEC_SUCCESS);
    ASSERT_EQ(SpecHL_SetRefSample(h, &p, false), SPEC_SUCCESS);
    EXPECT_EQ(spectrumRequests(simId_, light), 8);
    EXPECT_EQ(spectrumRequests(simId_, dark), 0);
}

// --- copies to the paired channel -----------------------------------------------------

struct PairCase {
    int channel;
    // No channel has index -1, so in an unpaired case the loop treats every other channel as one
    // that must stay empty.
    int pair;  // -1: none
};

class PairedCopy : public Samples, public ::testing::WithParamInterface<PairCase> {};

// Channels 1 and 2 copy to each other; 0, 3 and 4 have no partner, and the copy flag must then do
// nothing while the call still succeeds.
TEST_P(PairedCopy, DarkKeepsThePairsDarkTimeReferenceSetsItsTime) {
    const PairCase c = GetParam();
    void* h = connectOnChannel(c.channel);
    ASSERT_NE(h, nullptr);
    withRecord([](SpecDeviceRecord& r) {
        // Marks all channels, so that a copied dark time would replace 4321 in the pair. The
        // active channel loses the mark when its own dark sample is taken.
        for (SpecChannelState& ch : r.vChannels) ch.nDarkSampleTime = 4321;
    });
    // 5 ms: the active channel applies the minimum, the copy records 5 ms.
    const SpecHLSampleParams p = params(400, 700, 5);
    ASSERT_EQ(SpecHL_TakeDarkSample(h, &p, true, false), SPEC_SUCCESS);
    // Runs after the dark sample, so the channel times checked below are those left by the
    // reference step.
    ASSERT_EQ(SpecHL_SetRefSample(h, &p, true), SPEC_SUCCESS);

    const SpecChannelState active = channel(c.channel);
    // The requested 5 ms is raised to the model's 15 ms minimum on the device.
    EXPECT_EQ(active.nChannelSampleTime, 15000u);
    // Goes through all five channels, so a copy to a wrong channel is caught as well as a missing
    // one.
    for (int other = 0; other < 5; ++other) {
        if (other == c.channel) continue;
        const SpecChannelState ch = channel(other);
        if (other == c.pair) {
            EXPECT_EQ(ch.vDarkSample, active.vDarkSample);
            EXPECT_EQ(ch.vReferenceSample, active.vReferenceSample);
            EXPECT_EQ(ch.nDarkSampleTime, 4321u) << "the copy keeps the pair's dark time";
            EXPECT_EQ(ch.nChannelSampleTime, 5000u) << "not raised to the minimum";
        } else {
            EXPECT_TRUE(ch.vDarkSample.empty()) << "channel " << other;
            EXPECT_TRUE(ch.vReferenceSample.empty()) << "channel " << other;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, PairedCopy,
                         ::testing::Values(PairCase{1, 2}, PairCase{2, 1}, PairCase{0, -1},
                                           PairCase{3, -1}, PairCase{4, -1}),
                         [](const auto& info) {
                             return "channel" + std::to_string(info.param.channel);
                         });

// Setting the integration time on channel 1 also updates the time of channel 2, so an equal time
// in the pair does not mean that a sample was copied. Only the sample buffers show that.
TEST_F(Samples, WithoutTheCopyFlagThePairIsUntouched) {
    void* h = connectOnChannel(1);
    ASSERT_NE(h, nullptr);
    const SpecHLSampleParams p = params(400, 700, 40);
    ASSERT_EQ(SpecHL_TakeDarkSample(h, &p, false, false), SPEC_SUCCESS);
    ASSERT_EQ(SpecHL_SetRefSample(h, &p, false), SPEC_SUCCESS);
    const SpecChannelState pair = channel(2);
    EXPECT_TRUE(pair.vDarkSample.empty());
    EXPECT_TRUE(pair.vReferenceSample.empty());
    EXPECT_EQ(pair.nChannelSampleTime, 40000u) << "the device step keeps the pair's time equal";
}

// --- reference sample ---------------------------------------------------------------

TEST_F(Samples, ReferenceLogsAndSwitchesCollectionOn) {
    void* h = connectOnChannel(1);
    ASSERT_NE(h, nullptr);
    const auto store = withRecord([](SpecDeviceRecord& r) { return r.spDataStore.get(); });
    ASSERT_TRUE(store);
    // Set to paused first, so that the on state found after the call must come from the reference
    // sample itself.
    store->setCollectionState(kCollectionPaused);

    LogCapture log;
    // The order is maximum and minimum wavelength, scans, time, smoothing, copy flag. The time 45
    // and the smoothing 3 are read back from different places, so a swap between them would be
    // noticed.
    ASSERT_EQ(SpecHL_SetRefSampleFullParams(h, 700, 400, 1, 45, 3, false), SPEC_SUCCESS);
    const auto lines = log.lines();
    const int full = findLine(lines, "SpecHL_SetRefSampleFullParams");
    // The search begins at the line of the FullParams form, which forwards to the plain export;
    // both names are therefore logged, in that order.
    const int plain = findLine(lines, "SpecHL_SetRefSample", full);
    EXPECT_GE(full, 0);
    EXPECT_GT(plain, full) << "the plain export logs its own name after the FullParams form";
    EXPECT_GT(findLine(lines, "Set our reference sample", plain), plain);
    EXPECT_EQ(store->collectionState(), kCollectionOn);
    EXPECT_EQ(channel(1).nChannelSampleTime, 45000u) << "nSampleTime is the fourth argument";
    int width = 0;
    EXPECT_EQ(Spec_GetBoxcarWidth(h, &width), SPEC_SUCCESS);
    EXPECT_EQ(width, 3) << "nWavelengthSmoothing is the fifth argument";
}

TEST_F(Samples, DarkFullParamsForwardsItsArguments) {
    // On product id 10 the caller's time becomes the dark time, so the 33 ms can be followed
    // through to the record. With the default id 9 it would read 70000 whatever was forwarded.
    void* h = connectOnChannel(1, kSimMakerVendor, 10);  // dark at the caller's time
    ASSERT_NE(h, nullptr);
    LogCapture log;
    ASSERT_EQ(SpecHL_TakeDarkSampleFullParams(h, 700, 400, 9, 33, 2, true, false), SPEC_SUCCESS);
    const auto lines = log.lines();
    const int full = findLine(lines, "SpecHL_TakeDarkSampleFullParams");
    EXPECT_GE(full, 0);
    // A later line with the plain name shows that the call went through the plain export instead
    // of doing the work itself.
    EXPECT_GT(findLine(lines, "SpecHL_TakeDarkSample", full), full);
    EXPECT_EQ(channel(1).nDarkSampleTime, 33000u);
    EXPECT_FALSE(channel(2).vDarkSample.empty()) << "bCopyToPairedChannel forwarded";
}

// --- intensity background -------------------------------------------------------------

struct IntensityCase {
    int channel;
    bool nullDevice;
    // The status the export must return; the test also uses it to decide whether the channel must
    // have changed.
    int expected;
};

class IntensityBackground : public Samples, public ::testing::WithParamInterface<IntensityCase> {};

// On channels 3 and 4 the export stores a spectrum as the dark sample, together with the time the
// channel already had. On the others it must leave both fields alone.
TEST_P(IntensityBackground, OnlyOnChannelsThreeAndFour) {
    const IntensityCase c = GetParam();
    void* h = connectOnChannel(c.channel);
    ASSERT_NE(h, nullptr);
    // Taken before the call, because the recorded dark time is compared with the channel time as
    // it stood then.
    const SpecChannelState before = channel(c.channel);
    EXPECT_EQ(SpecHL_CalibrateIntensity(c.nullDevice ? nullptr : h), c.expected);
    const SpecChannelState ch = channel(c.channel);
    if (c.expected == SPEC_SUCCESS) {
        EXPECT_EQ(ch.vDarkSample.size(), static_cast<size_t>(pixelCount()));
        EXPECT_EQ(ch.nDarkSampleTime, before.nChannelSampleTime) << "the channel's own time";
        EXPECT_GT(mean(ch.vDarkSample), 0.0) << "a normal spectrum, light unchanged";
    } else {
        EXPECT_TRUE(ch.vDarkSample.empty());
        EXPECT_EQ(ch.nDarkSampleTime, before.nDarkSampleTime);
    }
}

// The cases cover all five channels with a device, then a null device on a refused and on an
// accepted channel. Both null cases give the same error, which shows that the channel plays no
// part there.
INSTANTIATE_TEST_SUITE_P(
    Channels, IntensityBackground,
    ::testing::Values(IntensityCase{0, false, SPEC_ERR_INVALID_ARGUMENT},
                      IntensityCase{1, false, SPEC_ERR_INVALID_ARGUMENT},
                      IntensityCase{2, false, SPEC_ERR_INVALID_ARGUMENT},
                      IntensityCase{3, false, SPEC_SUCCESS}, IntensityCase{4, false, SPEC_SUCCESS},
                      // a null device skips the channel check and fails in the refresh
                      IntensityCase{1, true, SPEC_ERR_FAILED},
                      IntensityCase{3, true, SPEC_ERR_FAILED}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// --- the device lock ---------------------------------------------------------------

TEST_F(Samples, LockNotObtainedChangesNothing) {
    // Channel 3 is one that the intensity background accepts, so the lock is what stops that call
    // and not the channel check.
    void* h = connectOnChannel(3);
    ASSERT_NE(h, nullptr);
    const SpecHLSampleParams p = params(400, 700);
    // Gives the scaling something to change; with an empty sample it would have no effect even if
    // it ran.
    withRecord([](SpecDeviceRecord& r) { r.vChannels[3].vDarkSample.assign(4, 1200.0); });
    const SpecChannelState before = channel(3);
    ASSERT_TRUE(SpecDeviceLock().TryLock(kExportLockLimitMs));  // held by this test
    EXPECT_EQ(SpecHL_TakeDarkSample(h, &p, false, false), SPEC_ERR_LOCK_TIMEOUT);
    EXPECT_EQ(SpecHL_SetRefSample(h, &p, false), SPEC_ERR_LOCK_TIMEOUT);
    EXPECT_EQ(SpecHL_ScaleDarkSampleTimeToRef(h), SPEC_ERR_LOCK_TIMEOUT);
    // Unlike the other three, this export reports success when the lock times out, so its status
    // does not tell a caller whether a background was taken. The unchanged sample below shows that
    // none was.
    EXPECT_EQ(SpecHL_CalibrateIntensity(h), SPEC_SUCCESS) << "reported as 0";
    // The checks above are EXPECTs, which do not leave the test, so this line is reached even when
    // one of them fails.
    SpecDeviceLock().Unlock();
    const SpecChannelState ch = channel(3);
    EXPECT_EQ(ch.vDarkSample, before.vDarkSample) << "neither taken nor scaled";
    EXPECT_TRUE(ch.vReferenceSample.empty());
    EXPECT_EQ(ch.nDarkSampleTime, before.nDarkSampleTime);
    EXPECT_EQ(ch.nChannelSampleTime, before.nChannelSampleTime);
}

// --- scaling the dark sample to the reference time ---------------------------------------

struct ScaleCase {
    uint16_t vendor, pid;
    // Both in microseconds. Their ratio is the scale factor, and a zero in either leaves the
    // sample unchanged.
    uint32_t tRef, tDark;
    std::vector<double> dark, expected;
};

// Works on the current device record alone, with no simulated instrument. The record is shared by
// the whole program, so it is reset on both sides to keep the tests apart.
class ScaleDark : public ::testing::TestWithParam<ScaleCase> {
protected:
    void SetUp() override { SpecMW_ResetDeviceRecord(currentRecord()); }
    void TearDown() override { SpecMW_ResetDeviceRecord(currentRecord()); }
};

// Each value becomes offset + (value - offset) * tRef / tDark. With offset 1000 and times 100000
// and 50000, 1200 gives 1000 + 200 * 2 = 1400 and 800 gives 600, so values below the offset move
// further down. Product id 6 and the Ocean instruments expect 1200 to become 2400, a plain
// doubling with offset 0.
TEST_P(ScaleDark, LinearAboveTheFamilysOffsetWithoutALogLine) {
    const ScaleCase c = GetParam();
    SpecDeviceRecord& r = currentRecord();
    r.nVendorId = c.vendor;
    r.nProductId = c.pid;
    // The scaling picks its channel from the record, so the active channel must match the one
    // filled in below.
    r.nActiveChannel = 1;
    r.vChannels[1].nChannelSampleTime = c.tRef;
    r.vChannels[1].nDarkSampleTime = c.tDark;
    r.vChannels[1].vDarkSample = c.dark;

    LogCapture log;
    ASSERT_EQ(SpecHL_ScaleDarkSampleTimeToRef(nullptr), SPEC_SUCCESS) << "the device is not used";
    // Lines about the lock are the only ones allowed, since the export takes the lock but logs
    // nothing of its own.
    for (const std::string& line : log.lines())
        EXPECT_NE(line.find("Locking Thread ID"), std::string::npos) << "unexpected: " << line;
    // Guards the loop below, which indexes the sample by the expected size; it also checks that an
    // empty sample stays empty.
    ASSERT_EQ(r.vChannels[1].vDarkSample.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i)
        EXPECT_DOUBLE_EQ(r.vChannels[1].vDarkSample[i], c.expected[i]) << i;
    EXPECT_EQ(r.vChannels[1].nDarkSampleTime, c.tDark) << "left unchanged";
}

// The shorter reference shrinks the distance to the offset: 1000 + 700 * 30000 / 70000 = 1300.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScaleDark,
    ::testing::Values(
        ScaleCase{kSimMakerVendor, 9, 100000, 50000, {1200, 1000, 800}, {1400, 1000, 600}},
        ScaleCase{kSimMakerVendor, 26, 100000, 50000, {1200}, {1400}},
        ScaleCase{kSimMakerVendor, 6, 100000, 50000, {1200}, {2400}},
        ScaleCase{kSimOceanVendor, 0x1002, 100000, 50000, {1200}, {2400}},
        ScaleCase{kSimOceanVendor, 0x1012, 100000, 50000, {1200}, {2400}},
        ScaleCase{0, 0, 100000, 50000, {1200}, {1400}},                // no model: offset 1000
        ScaleCase{kSimMakerVendor, 9, 30000, 70000, {1700}, {1300}},  // shorter reference
        ScaleCase{kSimMakerVendor, 9, 0, 50000, {1200}, {1200}},      // a zero time: unchanged
        ScaleCase{kSimMakerVendor, 9, 100000, 0, {1200}, {1200}},
        ScaleCase{kSimMakerVendor, 9, 100000, 50000, {}, {}}),        // no dark: stays empty
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The dark time is not updated by the scaling, so a second call applies the same factor of 2
// again: 1200 becomes 1400, then 1000 + 400 * 2 = 1800. A caller that wants the values at the
// reference time must scale each dark sample only once.
TEST(ScaleDarkTwice, ScalesTheScaledValuesAgain) {
    SpecDeviceRecord& r = currentRecord();
    // This test has no fixture, so it resets the shared record itself, before and after.
    SpecMW_ResetDeviceRecord(r);
    r.nVendorId = kSimMakerVendor;
    r.nProductId = 9;
    // Channel 2 here, where the cases above use channel 1, so the scaling is also seen to follow
    // the active channel.
    r.nActiveChannel = 2;
    r.vChannels[2].nChannelSampleTime = 100000;
    r.vChannels[2].nDarkSampleTime = 50000;
    r.vChannels[2].vDarkSample = {1200};
    ASSERT_EQ(SpecHL_ScaleDarkSampleTimeToRef(nullptr), SPEC_SUCCESS);
    ASSERT_EQ(SpecHL_ScaleDarkSampleTimeToRef(nullptr), SPEC_SUCCESS);
    EXPECT_DOUBLE_EQ(r.vChannels[2].vDarkSample[0], 1800.0);
    SpecMW_ResetDeviceRecord(r);
}

}  // namespace
}  // namespace prismora::test
