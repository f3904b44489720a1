// Nonlinearity and stray-light corrections on the simulated Ocean Optics
// instruments through the public entry points: linearity in exposure,
// absorbance at high counts, the statuses, the one read per connection and
// calibration samples taken under other corrections.
#include "PrismoraSDK.h"
#include "PrismoraSim.h"
#include "4_sim/sim_models.h"
#include "5_acquisition/detector_corrections.h"
#include "support/ocean_device_fixture.h"
#include "support/sim_device_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace prismora {
namespace {

using test::kSimMakerVendor;
using test::kSimOceanVendor;

// The Ocean Optics models whose spectra can be read (the USB2000+ has no
// raw pixel layout).
constexpr uint16_t kReadableOcean[] = {0x1002, 0x1012, 0x1014, 0x1022, 0x1024};

class DetectorCorrection : public test::SimDeviceTest {
protected:
    int fullScale() {
        int fs = 0;
        EXPECT_EQ(SpecExt_GetDetectorFullScale(device_, &fs), SPEC_SUCCESS);
        return fs;
    }
    std::vector<double> spectrum(int timeUs) {
        EXPECT_EQ(Spec_SetIntegrationTime(device_, timeUs), SPEC_SUCCESS);
        std::vector<double> s(static_cast<size_t>(pixelCount()), 0.0);
        EXPECT_EQ(Spec_GetSpectra(device_, s.data()), SPEC_SUCCESS);
        return s;
    }
    // A fresh connection to the simulated Ocean Optics model `pid`.
    bool reconnect(uint16_t pid) {
        TearDown();
        SetUp();
        device_ = connect(kSimOceanVendor, pid);
        return device_ != nullptr;
    }
    // The brightest pixel of a 50 ms spectrum and its value.
    size_t brightestPixel(double* value) {
        const std::vector<double> probe = spectrum(50000);
        const auto top = std::max_element(probe.begin(), probe.end());
        *value = *top;
        return static_cast<size_t>(top - probe.begin());
    }
    // How often slot `slot` was asked for (0x05 slot 0x00 on the command pipe).
    int slotQueries(int slot) {
        char needle[16];
        std::snprintf(needle, sizeof needle, " 05 %02x 00", slot);
        int n = 0;
        for (const std::string& line : test::simTrace(simId_))
            if (line.rfind("W ", 0) == 0 && line.size() >= std::strlen(needle) &&
                line.compare(line.size() - std::strlen(needle), std::string::npos, needle) == 0)
                ++n;
        return n;
    }
};

// The absorbance of a Gaussian band at a wavelength.
double bandAt(double peak, double fwhm, double centre, double nm) {
    const double d = (nm - centre) / fwhm;
    return peak * std::exp(-4.0 * std::log(2.0) * d * d);
}

// Largest relative deviation of y from the least-squares line through (x, y).
double deviationFromLine(const std::vector<double>& x, const std::vector<double>& y) {
    const double n = static_cast<double>(x.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    const double offset = (sy - slope * sx) / n;
    double worst = 0;
    for (size_t i = 0; i < x.size(); ++i)
        worst = std::max(worst, std::fabs(y[i] - (offset + slope * x[i])) / y[i]);
    return worst;
}

// Each switch on its own and both: the scattered level (the fraction times
// the mean of the linearised values) comes off every value, and a value
// where the polynomial leaves its admitted band is not divided by it.
TEST(DetectorCorrectionValues, LinearisedThenScatteredLevelTakenOff) {
    DetectorCorrections c;
    c.order = 1;
    c.coefficients[0] = 1.0;
    c.coefficients[1] = -1.0e-5;  // 0.5 at 50000 counts
    c.strayLight = 0.01;
    constexpr double kLow = -40.0 / 1.0004, kHigh = 40.0 / 0.9996;
    constexpr double kNearZero = 0.01 * (kLow + kHigh) / 2;
    const struct {
        uint8_t active;
        double in[2], out[2];
    } cases[] = {
        {0, {20000.0, 0.0}, {20000.0, 0.0}},
        {kCorrectionNonlinearity, {20000.0, 0.0}, {25000.0, 0.0}},
        // Mean 10000: 100 counts scattered onto each pixel.
        {kCorrectionStrayLight, {20000.0, 0.0}, {19900.0, -100.0}},
        // Linearised first (mean 12500), then 125 off each value.
        {kCorrectionNonlinearity | kCorrectionStrayLight, {20000.0, 0.0}, {24875.0, -125.0}},
        {kCorrectionNonlinearity | kCorrectionStrayLight,
         {-40.0, 40.0},
         {kLow - kNearZero, kHigh - kNearZero}},
        {kCorrectionNonlinearity, {60000.0, 10.0}, {60000.0, 10.0 / 0.9999}},  // P(60000) = 0.4
    };
    for (const auto& k : cases) {
        double v[2] = {k.in[0], k.in[1]};
        applyDetectorCorrections(c, k.active, std::span<double>(v, 2));
        for (int i = 0; i < 2; ++i)
            EXPECT_NEAR(v[i], k.out[i], 1e-9) << int(k.active) << " " << k.in[i];
    }
}

TEST_F(DetectorCorrection, CountsLinearInExposureOnlyWhenCorrected) {
    for (uint16_t pid : kReadableOcean) {
        SCOPED_TRACE(pid);
        ASSERT_TRUE(reconnect(pid));
        ASSERT_EQ(Spec_SetScansToAverage(device_, 4), SPEC_SUCCESS);
        ASSERT_EQ(Spec_SetBoxcarWidth(device_, 0), SPEC_SUCCESS);
        const double fs = fullScale();
        ASSERT_GT(fs, 0);

        // The brightest pixels (within 10 % of the peak) at 50 ms, where the
        // peak is about 70 % of the range; times scaled so that their mean
        // spans about 10 % to 95 % of full scale.
        const std::vector<double> probe = spectrum(50000);
        const double peak = *std::max_element(probe.begin(), probe.end());
        ASSERT_GT(peak, 0.4 * fs);
        std::vector<size_t> bright;
        for (size_t i = 0; i < probe.size(); ++i)
            if (probe[i] >= 0.9 * peak) bright.push_back(i);
        ASSERT_GE(bright.size(), 20u);

        auto series = [&](std::vector<double>* times) {
            std::vector<double> y;
            times->clear();
            for (double f = 0.10; f <= 0.951; f += 0.085) {
                const int us = static_cast<int>(50000.0 * f * fs / peak / 1000.0) * 1000;
                const std::vector<double> s = spectrum(us);
                double sum = 0;
                for (size_t i : bright) sum += s[i];
                times->push_back(us);
                y.push_back(sum / static_cast<double>(bright.size()));
            }
            return y;
        };
        std::vector<double> t;
        const std::vector<double> raw = series(&t);
        EXPECT_GT(raw.back(), 0.85 * fs);
        EXPECT_LT(raw.front(), 0.15 * fs);
        const double before = deviationFromLine(t, raw);
        ASSERT_EQ(SpecExt_SetNonlinearityCorrection(device_, 1), SPEC_SUCCESS);
        const std::vector<double> corrected = series(&t);
        const double after = deviationFromLine(t, corrected);
        std::printf("linearity pid 0x%04x: deviation %.2f %% before, %.3f %% after\n", pid,
                    100 * before, 100 * after);
        EXPECT_GT(before, 0.01);
        EXPECT_LE(after, 0.003);
        // Corrected counts are never below the counts as read.
        EXPECT_GT(corrected.back(), raw.back());
    }
}

TEST_F(DetectorCorrection, AbsorbanceOfATwoUnitBandWithAReferenceNearFullScale) {
    device_ = connect(kSimOceanVendor, 0x1022);
    ASSERT_NE(device_, nullptr);
    ASSERT_EQ(Spec_SetActiveChannel(device_, 1), SPEC_SUCCESS);
    const double fs = fullScale();
    const std::vector<double> wl = wavelengths();
    double brightest = 0;
    const double centre = wl[brightestPixel(&brightest)];
    const int refMs = static_cast<int>(50.0 * 0.92 * fs / brightest);
    constexpr double kPeak = 2.0, kWidth = 60.0;
    SpecHLSampleParams p = params(centre - 40, centre + 40, refMs, 0);
    p.nSamplesToAverage = 8;

    auto bandError = [&]() {
        EXPECT_EQ(SpecSim_SetSample(simId_, centre, kWidth, 0.0), SPEC_SUCCESS);
        EXPECT_EQ(SpecHL_TakeDarkSample(device_, &p, false, true), SPEC_SUCCESS);
        EXPECT_EQ(SpecHL_SetRefSample(device_, &p, false), SPEC_SUCCESS);
        EXPECT_EQ(SpecSim_SetSample(simId_, centre, kWidth, kPeak), SPEC_SUCCESS);
        double sum = 0, model = 0;
        for (int k = 0; k < 6; ++k) {
            std::vector<double> a(wl.size(), 0.0);
            int count = static_cast<int>(a.size());
            EXPECT_EQ(SpecHL_GetCalibratedSpectra(device_, &p, true, SPEC_MODE_ABSORBANCE,
                                                  a.data(), &count),
                      SPEC_SUCCESS);
            for (size_t i = 0; i < wl.size(); ++i) {
                if (std::fabs(wl[i] - centre) > 4.0) continue;
                sum += a[i];
                model += bandAt(kPeak, kWidth, centre, wl[i]);
            }
        }
        return (sum - model) / model * kPeak;  // in absorbance units at the peak
    };
    const double without = bandError();
    ASSERT_EQ(SpecExt_SetNonlinearityCorrection(device_, 1), SPEC_SUCCESS);
    ASSERT_EQ(SpecExt_SetStrayLightCorrection(device_, 1), SPEC_SUCCESS);
    const double with = bandError();
    std::printf("2.0 AU band, reference at 92 %% of full scale: error %+.4f AU without, "
                "%+.4f AU with the detector corrections\n", without, with);
    // Uncorrected, the reference near full scale reads low by several per
    // cent while the attenuated sample reads almost true, and the scattered
    // light adds to the faint transmitted light: the band comes out too
    // weak.  The corrections take that away (the 3 % response of this model
    // at 92 % of full scale is about 0.012 AU).
    EXPECT_LT(without, -0.005);
    EXPECT_GT(with - without, 0.008);
    EXPECT_LT(std::fabs(with), 0.01);
}

// Beer-Lambert at high optical density on the corrected counts themselves
// (absorbance from the dark-corrected spectra of reference and sample, as
// the corrections leave them): 2.0 and 3.0 AU bands at the lamp's peak with
// the reference near full scale, the nonlinearity correction on, without
// and with the stray-light correction.
TEST_F(DetectorCorrection, DenseBandsTrueOnlyWithTheStrayLightTakenOff) {
    constexpr double kPeaks[] = {2.0, 3.0};
    constexpr double kWidth = 60.0;
    for (uint16_t pid : kReadableOcean) {
        SCOPED_TRACE(pid);
        ASSERT_TRUE(reconnect(pid));
        ASSERT_EQ(Spec_SetBoxcarWidth(device_, 0), SPEC_SUCCESS);
        // No hot pixels: without a dark sample their dark current would
        // stay in both spectra (the USB650's sit at the lamp's peak).
        if (sim::findModel(kSimOceanVendor, pid)->hotPixelList) {
            ASSERT_EQ(SpecSim_SetProperty(simId_, "hot-pixels", ""), SPEC_SUCCESS);
        }
        const double fs = fullScale();
        const std::vector<double> wl = wavelengths();
        double brightest = 0;
        const double centre = wl[brightestPixel(&brightest)];
        const int refUs = static_cast<int>(50.0 * 0.92 * fs / brightest) * 1000;
        ASSERT_EQ(Spec_SetScansToAverage(device_, 8), SPEC_SUCCESS);
        ASSERT_EQ(SpecExt_SetNonlinearityCorrection(device_, 1), SPEC_SUCCESS);

        // Error at each peak (AU): the mean over +-4 nm of the centre against
        // the band's own mean there.
        auto bandErrors = [&]() {
            std::vector<double> errors;
            EXPECT_EQ(SpecSim_SetSample(simId_, centre, kWidth, 0.0), SPEC_SUCCESS);
            std::vector<double> reference(wl.size(), 0.0);
            for (int k = 0; k < 2; ++k) {
                const std::vector<double> r = spectrum(refUs);
                for (size_t i = 0; i < wl.size(); ++i) reference[i] += r[i] / 2;
            }
            for (double peak : kPeaks) {
                EXPECT_EQ(SpecSim_SetSample(simId_, centre, kWidth, peak), SPEC_SUCCESS);
                std::vector<double> sample(wl.size(), 0.0);
                for (int k = 0; k < 4; ++k) {
                    const std::vector<double> s = spectrum(refUs);
                    for (size_t i = 0; i < wl.size(); ++i) sample[i] += s[i] / 4;
                }
                double sum = 0, model = 0;
                for (size_t i = 0; i < wl.size(); ++i) {
                    if (std::fabs(wl[i] - centre) > 4.0) continue;
                    sum += -std::log10(sample[i] / reference[i]);
                    model += bandAt(peak, kWidth, centre, wl[i]);
                }
                errors.push_back((sum - model) / model * peak);
            }
            return errors;
        };
        const std::vector<double> without = bandErrors();
        ASSERT_EQ(SpecExt_SetStrayLightCorrection(device_, 1), SPEC_SUCCESS);
        const std::vector<double> with = bandErrors();
        for (size_t k = 0; k < std::size(kPeaks); ++k) {
            std::printf("stray light pid 0x%04x, %.1f AU band, reference at 92 %% of full "
                        "scale: error %+.4f AU without, %+.4f AU with the correction\n",
                        pid, kPeaks[k], without[k], with[k]);
            // The scattered light adds to the faint transmitted light: the
            // band comes out too weak, the more the denser it is.  Taking it
            // off brings the band to its true value.
            EXPECT_LT(without[k], -0.004) << kPeaks[k];
            EXPECT_LT(std::fabs(with[k]), std::fabs(without[k]) / 3) << kPeaks[k];
        }
        EXPECT_LT(without[1], 3 * without[0]) << "the denser band suffers more";
    }
}

TEST_F(DetectorCorrection, SamplesTakenUnderOtherCorrectionsAreRefused) {
    device_ = connect(kSimOceanVendor, 0x1012);
    ASSERT_NE(device_, nullptr);
    ASSERT_EQ(Spec_SetActiveChannel(device_, 1), SPEC_SUCCESS);
    SpecHLSampleParams p = params(450, 600, 40, 0);
    ASSERT_EQ(SpecExt_SetNonlinearityCorrection(device_, 1), SPEC_SUCCESS);
    ASSERT_EQ(SpecHL_TakeDarkSample(device_, &p, false, true), SPEC_SUCCESS);
    ASSERT_EQ(SpecHL_SetRefSample(device_, &p, false), SPEC_SUCCESS);
    std::vector<double> a(static_cast<size_t>(pixelCount()), 0.0);
    auto read = [&] {
        int count = static_cast<int>(a.size());
        return SpecHL_GetCalibratedSpectra(device_, &p, true, SPEC_MODE_ABSORBANCE, a.data(),
                                           &count);
    };
    EXPECT_EQ(read(), SPEC_SUCCESS);
    ASSERT_EQ(SpecExt_SetNonlinearityCorrection(device_, 0), SPEC_SUCCESS);
    EXPECT_EQ(read(), SPEC_ERR_CORRECTIONS_DIFFER);
    ASSERT_EQ(SpecExt_SetStrayLightCorrection(device_, 1), SPEC_SUCCESS);
    ASSERT_EQ(SpecExt_SetNonlinearityCorrection(device_, 1), SPEC_SUCCESS);
    EXPECT_EQ(read(), SPEC_ERR_CORRECTIONS_DIFFER) << "stray light on as well";
    ASSERT_EQ(SpecExt_SetStrayLightCorrection(device_, 0), SPEC_SUCCESS);
    EXPECT_EQ(read(), SPEC_SUCCESS);
    // A fresh dark alone under other corrections still leaves the reference stale.
    ASSERT_EQ(SpecExt_SetNonlinearityCorrection(device_, 0), SPEC_SUCCESS);
    ASSERT_EQ(SpecHL_TakeDarkSample(device_, &p, false, true), SPEC_SUCCESS);
    EXPECT_EQ(read(), SPEC_ERR_CORRECTIONS_DIFFER);
    ASSERT_EQ(SpecHL_SetRefSample(device_, &p, false), SPEC_SUCCESS);
    EXPECT_EQ(read(), SPEC_SUCCESS);
}

TEST_F(DetectorCorrection, ValuesReadOncePerConnectionAndStatusesOfOtherDevices) {
    device_ = connect(kSimOceanVendor, 0x1024);
    ASSERT_NE(device_, nullptr);
    EXPECT_EQ(slotQueries(6), 0) << "not read before first use";
    double c[8];
    int order = 0;
    double stray = -1;
    ASSERT_EQ(SpecExt_GetDetectorCorrections(device_, c, &order, &stray), SPEC_SUCCESS);
    EXPECT_EQ(order, 1);
    EXPECT_DOUBLE_EQ(c[0], 1.0);
    EXPECT_LT(c[1], 0.0);
    EXPECT_GT(1.0 + c[1] * fullScale(), 0.9);  // a few per cent at full scale
    for (int k = 2; k < 8; ++k) EXPECT_EQ(c[k], 0.0);
    EXPECT_DOUBLE_EQ(stray, sim::findModel(kSimOceanVendor, 0x1024)->strayLight);
    EXPECT_GT(stray, 0.0);
    ASSERT_EQ(SpecExt_SetNonlinearityCorrection(device_, 1), SPEC_SUCCESS);
    ASSERT_EQ(SpecExt_SetStrayLightCorrection(device_, 1), SPEC_SUCCESS);
    for (int slot = 5; slot <= 14; ++slot) EXPECT_EQ(slotQueries(slot), 1) << slot;
    // Every spectrum read is corrected; the slots are not asked again.
    std::vector<double> s(static_cast<size_t>(pixelCount()), 0.0);
    EXPECT_EQ(Spec_GetSpectra(device_, s.data()), SPEC_SUCCESS);
    EXPECT_EQ(slotQueries(6), 1);
    // With the dark correction off there are no dark-corrected counts to correct.
    ASSERT_EQ(Spec_SetUseDarkPixelCorrection(0), SPEC_SUCCESS);
    EXPECT_EQ(Spec_GetSpectra(device_, s.data()), SPEC_ERR_NOT_SUPPORTED);
    ASSERT_EQ(SpecExt_SetNonlinearityCorrection(device_, 0), SPEC_SUCCESS);
    ASSERT_EQ(SpecExt_SetStrayLightCorrection(device_, 0), SPEC_SUCCESS);
    EXPECT_EQ(Spec_GetSpectra(device_, s.data()), SPEC_SUCCESS);
    ASSERT_EQ(Spec_SetUseDarkPixelCorrection(1), SPEC_SUCCESS);

    EXPECT_EQ(SpecExt_SetNonlinearityCorrection(nullptr, 1), SPEC_ERR_FAILED);
    EXPECT_EQ(SpecExt_GetDetectorCorrections(nullptr, c, &order, &stray), SPEC_ERR_FAILED);
    EXPECT_EQ(order, -1);

    TearDown();
    SetUp();
    device_ = connect(kSimMakerVendor, 9);
    ASSERT_NE(device_, nullptr);
    EXPECT_EQ(SpecExt_SetNonlinearityCorrection(device_, 1), SPEC_ERR_NOT_SUPPORTED);
    EXPECT_EQ(SpecExt_SetStrayLightCorrection(device_, 1), SPEC_ERR_NOT_SUPPORTED);
    EXPECT_EQ(SpecExt_GetDetectorCorrections(device_, c, &order, &stray), SPEC_ERR_NOT_SUPPORTED);
    EXPECT_EQ(order, -1);
}

}  // namespace
}  // namespace prismora
