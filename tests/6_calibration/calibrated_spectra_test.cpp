// Calibrated spectra and single values: a band of known absorbance measured
// through the whole calibrated layer on simulated instruments, the edge cases
// of the window, the channels and the failures, and the single-value walk.
#include "6_calibration/calibrated_spectra.h"
#include "support/log_capture.h"
#include "support/sim_device_fixture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace prismora::test {
namespace {

constexpr double kBandCentre = 520.0;
constexpr double kBandWidth = 40.0;
constexpr double kBandPeak = 1.0;
constexpr double kSentinel = -12345.0;

double bandAbsorbance(double nm) {
    const double d = nm - kBandCentre;
    return kBandPeak * std::exp(-4.0 * std::log(2.0) * d * d / (kBandWidth * kBandWidth));
}

bool inside(double nm, const SpecHLSampleParams& p) {
    return nm >= p.fWavelengthRangeMin && nm <= p.fWavelengthRangeMax;
}

// Linear interpolation of a pixel-indexed spectrum at `nm`.
double interpolate(const std::vector<double>& wl, const std::vector<double>& v, double nm) {
    for (size_t i = 0; i + 1 < wl.size(); ++i)
        if (wl[i] <= nm && nm <= wl[i + 1])
            return v[i] + (v[i + 1] - v[i]) * (nm - wl[i]) / (wl[i + 1] - wl[i]);
    return std::numeric_limits<double>::quiet_NaN();
}

// " SpectraTime was: " and seconds as "%f" formats them: digits, a point,
// six digits.
bool isSpectraTimeLine(const std::string& line) {
    const std::string prefix = " SpectraTime was: ";
    if (line.rfind(prefix, 0) != 0) return false;
    const std::string number = line.substr(prefix.size());
    const size_t point = number.find('.');
    if (point == std::string::npos || point == 0 || number.size() - point - 1 != 6) return false;
    for (size_t i = 0; i < number.size(); ++i)
        if (i != point && !std::isdigit(static_cast<unsigned char>(number[i]))) return false;
    return true;
}

class Calibrated : public SimDeviceTest {
protected:
    // Reads a calibrated spectrum of the active channel; returns the status.
    int read(const SpecHLSampleParams& p, bool useSamples, int mode, std::vector<double>* out,
             int* count) {
        out->assign(static_cast<size_t>(pixelCount()), kSentinel);
        *count = static_cast<int>(out->size());
        return SpecHL_GetCalibratedSpectra(device_, &p, useSamples, mode, out->data(), count);
    }
    int inWindowPixels(const SpecHLSampleParams& p) {
        int n = 0;
        for (double nm : wavelengths()) n += inside(nm, p) ? 1 : 0;
        return n;
    }
    // Dark and reference of channel 1, shared with channel 2, at the
    // searched time.
    void calibratePair(SpecHLSampleParams* p) {
        ASSERT_EQ(Spec_SetActiveChannel(device_, 1), SPEC_SUCCESS);
        ASSERT_EQ(SpecHL_TakeDarkSample(device_, p, true, true), SPEC_SUCCESS);
        int ms = 0;
        ASSERT_EQ(SpecHL_FindOptimalSampleTime(device_, p, &ms, nullptr), SPEC_SUCCESS);
        p->nSampleTime = ms;
        ASSERT_EQ(SpecHL_SetRefSample(device_, p, true), SPEC_SUCCESS);
    }
};

// --- a band of known absorbance ------------------------------------------------------------

struct ModelCase {
    uint16_t vendor, pid;
};

class KnownBand : public Calibrated, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(KnownBand, AbsorbanceOnChannelOneReproducesTheSample) {
    void* h = connect(GetParam().vendor, GetParam().pid);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(Spec_SetActiveChannel(h, 1), SPEC_SUCCESS);
    SpecHLSampleParams p = params(420, 640);
    int ms = 0;
    ASSERT_EQ(SpecHL_OneStepCalibration(h, &p, &ms), SPEC_SUCCESS);
    ASSERT_EQ(SpecSim_SetSample(simId_, kBandCentre, kBandWidth, kBandPeak), SPEC_SUCCESS);

    std::vector<double> a;
    int count = 0;
    ASSERT_EQ(read(p, true, SPEC_MODE_ABSORBANCE, &a, &count), SPEC_SUCCESS);
    EXPECT_EQ(count, inWindowPixels(p));
    const std::vector<double> wl = wavelengths();
    ASSERT_EQ(a.size(), wl.size());

    double weight = 0, moment = 0, nearPeak = 0, nearModel = 0, worst = 0;
    double pitch = 0;
    size_t belowCentre = 0;
    for (size_t i = 0; i < wl.size(); ++i) {
        if (!inside(wl[i], p)) {
            EXPECT_TRUE(std::isnan(a[i])) << wl[i];
            continue;
        }
        ASSERT_FALSE(std::isnan(a[i])) << wl[i];
        EXPECT_LE(a[i], 3.0);
        worst = std::max(worst, std::fabs(a[i] - bandAbsorbance(wl[i])));
        if (a[i] > 0.5 * kBandPeak) {
            weight += a[i];
            moment += a[i] * wl[i];
        }
        if (std::fabs(wl[i] - kBandCentre) <= 2.0) {
            nearPeak += a[i];
            nearModel += bandAbsorbance(wl[i]);
        }
        if (wl[i] < kBandCentre) belowCentre = i;
        if (i > 0) pitch = std::max(pitch, wl[i] - wl[i - 1]);
    }
    ASSERT_GT(weight, 0.0);
    EXPECT_NEAR(moment / weight, kBandCentre, std::max(pitch, 0.5)) << "band centre";
    EXPECT_NEAR(nearPeak / nearModel, 1.0, 0.03) << "peak absorbance";
    EXPECT_LT(worst, 0.04) << "every pixel follows the band";

    // Single values at chosen wavelengths agree with the spectrum (another
    // acquisition: within the noise) and with the band.
    const double exact = wl[belowCentre];  // a pixel's own wavelength
    const std::vector<double> requested = {450.0, 500.0, 512.3, kBandCentre, exact, 575.5, 630.0};
    std::vector<double> single(requested.size(), kSentinel);
    ASSERT_EQ(SpecHL_GetCalibratedSingleValues(h, &p, true, SPEC_MODE_ABSORBANCE, requested.data(),
                                               static_cast<int>(requested.size()), single.data()),
              SPEC_SUCCESS);
    for (size_t k = 0; k < requested.size(); ++k) {
        EXPECT_NEAR(single[k], interpolate(wl, a, requested[k]), 0.03) << requested[k];
        EXPECT_NEAR(single[k], bandAbsorbance(requested[k]), 0.03) << requested[k];
    }
}

TEST_P(KnownBand, TransmittanceOnChannelTwoAgreesWithTheAbsorbance) {
    ASSERT_NE(connect(GetParam().vendor, GetParam().pid), nullptr);
    SpecHLSampleParams p = params(420, 640);
    calibratePair(&p);
    ASSERT_EQ(SpecSim_SetSample(simId_, kBandCentre, kBandWidth, kBandPeak), SPEC_SUCCESS);

    std::vector<double> a, t;
    int countA = 0, countT = 0;
    ASSERT_EQ(read(p, true, SPEC_MODE_ABSORBANCE, &a, &countA), SPEC_SUCCESS);
    ASSERT_EQ(Spec_SetActiveChannel(device_, 2), SPEC_SUCCESS);
    ASSERT_EQ(read(p, true, SPEC_MODE_ABSORBANCE, &t, &countT), SPEC_SUCCESS)
        << "channel 2 is percent transmittance whatever the mode argument says";
    EXPECT_EQ(countA, countT);
    const std::vector<double> wl = wavelengths();
    double worst = 0;
    for (size_t i = 0; i < wl.size(); ++i) {
        if (!inside(wl[i], p)) {
            EXPECT_TRUE(std::isnan(t[i]));
            continue;
        }
        worst = std::max(worst, std::fabs(t[i] - 100.0 * std::pow(10.0, -a[i])));
        EXPECT_NEAR(t[i], 100.0 * std::pow(10.0, -bandAbsorbance(wl[i])), 2.5) << wl[i];
    }
    EXPECT_LT(worst, 2.5) << "T% = 100 * 10^-A, within the noise of two readings";
    EXPECT_GT(worst, 0.0) << "two separate readings";
}

INSTANTIATE_TEST_SUITE_P(Models, KnownBand,
                         ::testing::Values(ModelCase{kSimMakerVendor, 9},
                                           ModelCase{kSimMakerVendor, 6},
                                           ModelCase{kSimMakerVendor, 26},
                                           ModelCase{kSimOceanVendor, 0x1002},
                                           ModelCase{kSimOceanVendor, 0x1012},
                                           ModelCase{kSimOceanVendor, 0x1014}),
                         [](const auto& info) { return "pid" + std::to_string(info.param.pid); });

// --- window, channels and failures on one instrument ------------------------------------------

class CalibratedEdges : public Calibrated {
protected:
    void SetUp() override {
        Calibrated::SetUp();
        ASSERT_NE(connect(kSimMakerVendor, 9), nullptr);
    }
};

TEST_F(CalibratedEdges, WindowBoundsAreInclusiveAndAnEmptyWindowIsAllNaN) {
    SpecHLSampleParams p = params(400, 800);
    calibratePair(&p);
    const std::vector<double> wl = wavelengths();
    const size_t first = 100, last = 300;
    const SpecHLSampleParams exact = params(wl[first], wl[last]);
    std::vector<double> v;
    int count = 0;
    ASSERT_EQ(read(exact, true, 0, &v, &count), SPEC_SUCCESS);
    EXPECT_EQ(count, static_cast<int>(last - first + 1));
    EXPECT_FALSE(std::isnan(v[first]));
    EXPECT_FALSE(std::isnan(v[last]));
    EXPECT_TRUE(std::isnan(v[first - 1]));
    EXPECT_TRUE(std::isnan(v[last + 1]));

    for (const SpecHLSampleParams& empty : {params(1500, 1600), params(800, 400)}) {
        ASSERT_EQ(read(empty, true, 0, &v, &count), SPEC_SUCCESS);
        EXPECT_EQ(count, 0);
        for (double x : v) ASSERT_TRUE(std::isnan(x) && std::signbit(x));
    }
}

TEST_F(CalibratedEdges, FullParamsTakesTheUpperBoundFirstAndLogsBothNames) {
    SpecHLSampleParams p = params(450, 650);
    calibratePair(&p);
    std::vector<double> v(static_cast<size_t>(pixelCount()));
    int count = static_cast<int>(v.size());
    LogCapture log;
    ASSERT_EQ(SpecHL_GetCalibratedSpectraFullParams(device_, 650, 450, 1, 50, 2, true, 0, v.data(),
                                                    &count),
              SPEC_SUCCESS);
    const auto lines = log.lines();
    EXPECT_EQ(count, inWindowPixels(p));
    const int full = findLine(lines, "SpecHL_GetCalibratedSpectraFullParams");
    EXPECT_GE(full, 0);
    EXPECT_EQ(findLine(lines, "SpecHL_GetCalibratedSpectra"), full + 1);

    count = static_cast<int>(v.size());
    ASSERT_EQ(SpecHL_GetCalibratedSpectraFullParams(device_, 450, 650, 1, 50, 2, true, 0, v.data(),
                                                    &count),
              SPEC_SUCCESS);
    EXPECT_EQ(count, 0) << "swapped bounds: an empty window";

    const double requested[] = {500.0};
    double single = kSentinel;
    LogCapture singleLog;
    ASSERT_EQ(SpecHL_GetCalibratedSingleValuesFullParams(device_, 650, 450, 1, 50, 2, true, 0,
                                                         requested, 1, &single),
              SPEC_SUCCESS);
    const auto singleLines = singleLog.lines();
    const int fullSingle = findLine(singleLines, "SpecHL_GetCalibratedSingleValuesFullParams");
    EXPECT_GE(fullSingle, 0);
    EXPECT_GT(findLine(singleLines, "SpecHL_GetCalibratedSingleValues", fullSingle), fullSingle);
    EXPECT_NEAR(single, 0.0, 0.05) << "a blank reads as absorbance 0";
}

TEST_F(CalibratedEdges, ChannelTimeIsAppliedAndScansRaisedToOne) {
    SpecHLSampleParams p = params(400, 800);
    calibratePair(&p);
    const uint32_t time = channel(1).nChannelSampleTime;
    SpecHLSampleParams odd = p;
    odd.nSampleTime = 999;
    odd.nSamplesToAverage = 50;
    withRecord([](SpecDeviceRecord& r) { r.settings.nScansToAverage = 0; });
    std::vector<double> v;
    int count = 0;
    LogCapture log;
    ASSERT_EQ(read(odd, true, 0, &v, &count), SPEC_SUCCESS);
    EXPECT_EQ(channel(1).nChannelSampleTime, time) << "the channel's own time is applied";
    bool logged = false;
    for (const std::string& line : log.lines()) logged = logged || isSpectraTimeLine(line);
    EXPECT_TRUE(logged) << "the acquisition's duration in seconds";
    int scans = 0;
    EXPECT_EQ(Spec_GetScansToAverage(device_, &scans), SPEC_SUCCESS);
    EXPECT_EQ(scans, 1) << "raised to 1, and the change stays";
}

TEST_F(CalibratedEdges, ChannelZeroIsRawWhateverTheFlagAndModeSay) {
    const SpecHLSampleParams p = params(450, 650);
    std::vector<double> v;
    int count = 0;
    ASSERT_EQ(read(p, true, SPEC_MODE_ABSORBANCE, &v, &count), SPEC_SUCCESS) << "no samples needed";
    EXPECT_EQ(count, inWindowPixels(p));
    const std::vector<double> wl = wavelengths();
    int maxIntensity = 0;
    ASSERT_EQ(Spec_GetMaximumIntensity(device_, &maxIntensity), SPEC_SUCCESS);
    for (size_t i = 0; i < wl.size(); ++i) {
        if (inside(wl[i], p))
            EXPECT_GT(v[i], 3.0) << "counts, not a calibrated value, at " << wl[i];
        else
            EXPECT_TRUE(std::isnan(v[i]));
        EXPECT_FALSE(v[i] > maxIntensity);
    }
}

TEST_F(CalibratedEdges, WithoutSamplesChannelOneIsAgainstFullScale) {
    ASSERT_EQ(Spec_SetActiveChannel(device_, 1), SPEC_SUCCESS);
    const SpecHLSampleParams p = params(450, 650);
    std::vector<double> a, raw;
    int count = 0;
    ASSERT_EQ(read(p, false, 0, &a, &count), SPEC_SUCCESS);
    raw.assign(a.size(), 0.0);
    ASSERT_EQ(Spec_GetSpectra(device_, raw.data()), SPEC_SUCCESS);
    int maxIntensity = 0;
    ASSERT_EQ(Spec_GetMaximumIntensity(device_, &maxIntensity), SPEC_SUCCESS);
    const std::vector<double> wl = wavelengths();
    for (size_t i = 0; i < wl.size(); i += 25) {
        if (!inside(wl[i], p)) continue;
        const double s = maxIntensity * std::pow(10.0, -a[i]);  // T = S / nMaxIntensity
        EXPECT_NEAR(s / raw[i], 1.0, 0.05) << wl[i];
    }
}

TEST_F(CalibratedEdges, IntensityChannelIsRelativeToFullScaleAboveItsBackground) {
    ASSERT_EQ(Spec_SetActiveChannel(device_, 3), SPEC_SUCCESS);
    const SpecHLSampleParams p = params(450, 650);
    int maxIntensity = 0;
    ASSERT_EQ(Spec_GetMaximumIntensity(device_, &maxIntensity), SPEC_SUCCESS);
    std::vector<double> v, raw(static_cast<size_t>(pixelCount()));
    int count = 0;
    ASSERT_EQ(read(p, true, SPEC_MODE_RAW, &v, &count), SPEC_SUCCESS);
    ASSERT_EQ(Spec_GetSpectra(device_, raw.data()), SPEC_SUCCESS);
    const std::vector<double> wl = wavelengths();
    const size_t probe = static_cast<size_t>(std::find_if(wl.begin(), wl.end(),
                                                          [](double nm) { return nm >= 550; }) -
                                             wl.begin());
    EXPECT_NEAR(v[probe], raw[probe] / maxIntensity, 0.02) << "S / nMaxIntensity";

    ASSERT_EQ(SpecHL_CalibrateIntensity(device_), SPEC_SUCCESS);
    const std::vector<double> dark = channel(3).vDarkSample;
    ASSERT_EQ(read(p, true, SPEC_MODE_RAW, &v, &count), SPEC_SUCCESS);
    ASSERT_EQ(dark.size(), v.size());
    EXPECT_NEAR(v[probe], 0.0, 0.02) << "(S - D0) / (nMaxIntensity - D0): nothing above the background";
}

TEST_F(CalibratedEdges, MissingSamplesGiveMinusSixWithCountOne) {
    ASSERT_EQ(Spec_SetActiveChannel(device_, 1), SPEC_SUCCESS);
    const SpecHLSampleParams p = params(450, 650);
    std::vector<double> v;
    int count = 0;
    EXPECT_EQ(read(p, true, 0, &v, &count), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(count, 1);
    const std::vector<double> wl = wavelengths();
    size_t first = 0;
    while (!inside(wl[first], p)) ASSERT_TRUE(std::isnan(v[first++]));
    EXPECT_GT(v[first], 3.0) << "left uncalibrated from the first in-window pixel on";

    const double requested[] = {500.0, 600.0};
    double single[] = {kSentinel, kSentinel};
    EXPECT_EQ(SpecHL_GetCalibratedSingleValues(device_, &p, true, 0, requested, 2, single),
              SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(single[0], kSentinel) << "nothing written on a failure";
    EXPECT_EQ(single[1], kSentinel);
}

TEST_F(CalibratedEdges, CapacityAndNullArgumentsAreRefusedBeforeAnything) {
    const SpecHLSampleParams p = params(450, 650);
    std::vector<double> v(static_cast<size_t>(pixelCount()), kSentinel);
    int count = pixelCount() - 1;
    EXPECT_EQ(SpecHL_GetCalibratedSpectra(device_, &p, false, 0, v.data(), &count),
              SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(count, pixelCount() - 1);
    EXPECT_EQ(v.front(), kSentinel);
    count = pixelCount();
    EXPECT_EQ(SpecHL_GetCalibratedSpectra(device_, &p, false, 0, nullptr, &count),
              SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SpecHL_GetCalibratedSpectra(nullptr, &p, false, 0, v.data(), &count),
              SPEC_ERR_FAILED);
    double single = kSentinel;
    const double requested = 500.0;
    EXPECT_EQ(SpecHL_GetCalibratedSingleValues(nullptr, &p, false, 0, &requested, 1, &single),
              SPEC_ERR_FAILED);
    EXPECT_EQ(single, kSentinel);
    EXPECT_EQ(SpecHL_GetCalibratedSingleValues(device_, &p, false, 0, nullptr, 0, nullptr),
              SPEC_SUCCESS)
        << "no wavelengths asked for";
}

TEST_F(CalibratedEdges, FailedAcquisitionMarksTheDeviceGone) {
    SpecHLSampleParams p = params(450, 650);
    calibratePair(&p);
    // Commands are written but nothing answers: the integration time goes
    // out, the spectrum never comes.
    ASSERT_EQ(SpecSim_SetFault(simId_, "no-reply"), SPEC_SUCCESS);
    std::vector<double> v;
    int count = 0;
    LogCapture log;
    const int status = read(p, true, 0, &v, &count);
    const auto lines = log.lines();
    EXPECT_NE(status, SPEC_SUCCESS);
    EXPECT_EQ(count, 0);
    EXPECT_GE(findLine(lines, "GOT MAJOR ERROR DEVICE GONE"), 0);
    EXPECT_EQ(withRecord([](SpecDeviceRecord& r) { return r.bPresent; }), 0);
    unsigned char state = 7;
    EXPECT_EQ(Spec_GetConnectionState(device_, &state), SPEC_SUCCESS);
    EXPECT_EQ(state, 0);
}

TEST_F(CalibratedEdges, FailedIntegrationTimeIsReturnedWithoutMarkingTheDeviceGone) {
    SpecHLSampleParams p = params(450, 650);
    calibratePair(&p);
    ASSERT_EQ(SpecSim_SetFault(simId_, "unplug"), SPEC_SUCCESS);
    std::vector<double> v;
    int count = 0;
    LogCapture log;
    EXPECT_NE(read(p, true, 0, &v, &count), SPEC_SUCCESS);
    EXPECT_LT(findLine(log.lines(), "GOT MAJOR ERROR DEVICE GONE"), 0);
    EXPECT_EQ(withRecord([](SpecDeviceRecord& r) { return r.bPresent; }), 1);
}

// --- the single-value walk ------------------------------------------------------------------

struct WalkCase {
    double lo, hi, w, expected;
};

class SingleValueWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(SingleValueWalk, SearchesExactlyTheInWindowPixels) {
    const WalkCase c = GetParam();
    const std::vector<double> wl = {400, 410, 420, 430, 440};
    // The calibrated spectrum as the worker leaves it: NaN outside the window.
    std::vector<double> values = {1, 2, 3, 4, 5};
    for (size_t i = 0; i < wl.size(); ++i)
        if (!(wl[i] >= c.lo && wl[i] <= c.hi)) values[i] = -std::numeric_limits<double>::quiet_NaN();
    const double got = singleValueAt(wl, values, c.lo, c.hi, c.w);
    if (std::isnan(c.expected))
        EXPECT_TRUE(std::isnan(got)) << got;
    else
        EXPECT_EQ(got, c.expected);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, SingleValueWalk,
    ::testing::Values(
        WalkCase{400, 440, 410, 2},       // a pixel's own wavelength: no interpolation
        WalkCase{400, 440, 400, 1},       // the first pixel
        WalkCase{400, 440, 415, 2.5},     // between two pixels
        WalkCase{400, 440, 437.5, 4.75},
        WalkCase{400, 440, 440, 5},       // the last in-window pixel
        WalkCase{400, 440, 395, 5},       // below the first pixel: the last in-window value
        WalkCase{400, 440, 450, 5},       // above the last pixel
        WalkCase{415, 440, 425, 3.5},     // a window that starts past the first pixel
        WalkCase{415, 440, 420, 3},
        WalkCase{415, 440, 410, 5},       // outside that window: never a NaN neighbour
        WalkCase{400, 425, 415, 2.5},     // a window that ends before the last pixel
        WalkCase{400, 425, 430, 3},       // beyond it: its last in-window value
        WalkCase{420, 420, 420, 3},       // a single pixel
        WalkCase{420, 420, 425, 3},
        WalkCase{500, 600, 410, kNaN},    // no pixel in the window
        WalkCase{440, 400, 410, kNaN}),   // swapped bounds
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(SingleValueWalkTable, SkipsPixelsWithoutAWavelength) {
    const std::vector<double> wl = {400, kNaN, 420};
    const std::vector<double> values = {1, kNaN, 3};
    EXPECT_EQ(singleValueAt(wl, values, 390, 430, 410), 2.0);
    EXPECT_TRUE(std::isnan(singleValueAt({}, {}, 390, 430, 410))) << "no pixel at all";
}

}  // namespace
}  // namespace prismora::test
