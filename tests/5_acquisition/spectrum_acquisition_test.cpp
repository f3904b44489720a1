// Acquisition through Spec_GetSpectra on scripted instruments whose raw
// counts are known, against an independent computation of what the caller
// must receive.
#include "PrismoraSDK.h"
#include "2_device/device_record.h"
#include "2_device/model_tables.h"
#include "support/hid_device_fixture.h"
#include "support/ocean_device_fixture.h"
#include "support/log_capture.h"
#include "3_transport/hid_transport.h"
#include "3_transport/ocean_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace prismora {
namespace {

using test::FakeHidBackend;

// A product id 9 instrument with 1792 raw pixels: dark pixels at raw 1..20,
// usable pixels from raw 25 on.
class HidAcquisition : public ::testing::Test {
protected:
    static constexpr int kRaw = 1792;
    static constexpr int kFirst = 25;
    static constexpr int kUsable = 1500;

    void SetUp() override {
        device = &fake.add(9, "fake:9");
        ASSERT_EQ(fake.open("fake:9", &handle), 0);
        test::makeCurrentHidRecord(handle, 9, "fake:9");
        SpecDeviceRecord& r = currentRecord();
        SpecMW_ApplyModelDefaults(r);
        r.nPixelCount = kUsable;
        r.nFirstUsablePixel = kFirst;
        r.nDarkPixelStart = 1;
        r.bPresent = 1;
        setUseDarkPixelCorrection(1);
    }

    // Raw counts of scan s.
    static std::vector<double> rawScan(int s) {
        std::vector<double> v(kRaw);
        for (int i = 0; i < kRaw; ++i) v[i] = (i >= 1 && i <= 20) ? 1500.0 + s * 10 + i : 3000.0 + 7 * i + 50 * s;
        return v;
    }

    // Queues the 56 reports of one raw spectrum.
    void queueScan(const std::vector<double>& raw) {
        std::vector<uint8_t> bytes;
        for (double x : raw) {
            const auto w = static_cast<uint16_t>(x);
            bytes.push_back(static_cast<uint8_t>(w & 0xFF));
            bytes.push_back(static_cast<uint8_t>(w >> 8));
        }
        for (size_t off = 0; off < bytes.size(); off += 64)
            device->reads.push_back(FakeHidBackend::report(
                65, std::vector<uint8_t>(bytes.begin() + off, bytes.begin() + off + 64)));
    }

    // What the caller must get: per scan dark mean of raw 1..20 (capped at
    // 5000), value - D + 1000 (or raw when correction is off), usable pixels
    // from kFirst; average; boxcar.
    static std::vector<double> expected(int scans, int boxcar, bool correct, double* darkLevel) {
        std::vector<double> sum(kUsable, 0.0);
        double darkSum = 0.0;
        for (int s = 0; s < scans; ++s) {
            std::vector<double> raw = rawScan(s);
            double d = 0.0;
            if (correct) {
                for (int i = 1; i <= 20; ++i) d += raw[i];
                d = std::min(5000.0, d / 20.0);
                for (double& x : raw) x = x - d + 1000.0;
            }
            darkSum += d;
            for (int k = 0; k < kUsable; ++k) sum[k] += raw[kFirst + k];
        }
        if (scans > 1)
            for (double& x : sum) x /= scans;
        *darkLevel = scans > 1 ? darkSum / scans : darkSum;
        if (boxcar <= 0) return sum;
        std::vector<double> out(kUsable);
        for (int k = 0; k < kUsable; ++k) {
            const int lo = std::max(k - boxcar, 0), hi = std::min(k + boxcar, kUsable - 1);
            double t = 0;
            for (int p = lo; p <= hi; ++p) t += sum[p];
            out[k] = t / (hi - lo + 1);
        }
        return out;
    }

    FakeHidBackend fake;
    FakeHidBackend::Device* device = nullptr;
    transport::HidHandle handle = nullptr;
};

struct AcquisitionCase {
    int scans;
    int boxcar;
    bool correct;
};

class HidAcquisitionCases : public HidAcquisition,
                            public ::testing::WithParamInterface<AcquisitionCase> {};

TEST_P(HidAcquisitionCases, MatchAnIndependentComputation) {
    const AcquisitionCase c = GetParam();
    ScopedHidBackend scope(fake);
    for (int s = 0; s < c.scans; ++s) queueScan(rawScan(s));
    ASSERT_EQ(Spec_SetScansToAverage(handle, c.scans), SPEC_SUCCESS);
    ASSERT_EQ(Spec_SetBoxcarWidth(handle, c.boxcar), SPEC_SUCCESS);
    ASSERT_EQ(Spec_SetUseDarkPixelCorrection(c.correct ? 1 : 0), SPEC_SUCCESS);

    std::vector<double> out(kUsable, -1.0);
    test::LogCapture log;
    ASSERT_EQ(Spec_GetSpectra(handle, out.data()), SPEC_SUCCESS);
    const auto lines = log.lines();
    double darkLevel = 0;
    const std::vector<double> want = expected(c.scans, c.boxcar, c.correct, &darkLevel);
    for (int k = 0; k < kUsable; ++k) ASSERT_NEAR(out[k], want[k], 1e-9) << "pixel " << k;
    EXPECT_NEAR(currentRecord().fDarkLevel, darkLevel, 1e-9);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Calling MW readSpectra with pixel count of 1792"),
              c.scans);
    // The light-spectrum command went out once per scan.
    int requests = 0;
    for (const auto& w : device->writes) requests += w[1] == 0x40;
    EXPECT_EQ(requests, c.scans);
}

INSTANTIATE_TEST_SUITE_P(Settings, HidAcquisitionCases,
                         ::testing::Values(AcquisitionCase{1, 0, true}, AcquisitionCase{3, 0, true},
                                           AcquisitionCase{1, 2, true}, AcquisitionCase{3, 2, true},
                                           AcquisitionCase{3, 2, false},
                                           AcquisitionCase{1, 0, false}),
                         [](const auto& info) {
                             return "scans" + std::to_string(info.param.scans) + "_boxcar" +
                                    std::to_string(info.param.boxcar) +
                                    (info.param.correct ? "_dark" : "_raw");
                         });

// The saturation level judges the values as returned against what the
// converter read: a usable pixel read at 98 % of full scale reaches it and
// one read just below does not, with the correction (dark level taken off,
// 1000 added back) and without it.
TEST_F(HidAcquisition, SaturationLevelJudgesTheConverterReading) {
    ScopedHidBackend scope(fake);
    const double fullScale = 65535.0;
    const double atLevel = std::ceil(0.98 * fullScale);
    const double below = std::floor(0.98 * fullScale) - 1.0;
    ASSERT_EQ(Spec_SetScansToAverage(handle, 1), SPEC_SUCCESS);
    ASSERT_EQ(Spec_SetBoxcarWidth(handle, 0), SPEC_SUCCESS);
    for (const bool correct : {true, false}) {
        SCOPED_TRACE(correct ? "dark correction on" : "dark correction off");
        std::vector<double> raw = rawScan(0);
        raw[kFirst + 10] = atLevel;
        raw[kFirst + 11] = below;
        queueScan(raw);
        ASSERT_EQ(Spec_SetUseDarkPixelCorrection(correct ? 1 : 0), SPEC_SUCCESS);
        std::vector<double> out(kUsable);
        ASSERT_EQ(Spec_GetSpectra(handle, out.data()), SPEC_SUCCESS);
        double level = 0.0;
        ASSERT_EQ(SpecExt_GetSaturationLevel(handle, &level), SPEC_SUCCESS);
        EXPECT_GE(out[10], level);
        EXPECT_LT(out[11], level);
        // Every other pixel of the scan is far below full scale.
        EXPECT_LT(*std::max_element(out.begin() + 12, out.end()), level);
    }
    double level = 0.0;
    EXPECT_EQ(SpecExt_GetSaturationLevel(nullptr, &level), SPEC_ERR_FAILED);
    EXPECT_EQ(SpecExt_GetSaturationLevel(handle, nullptr), SPEC_ERR_INVALID_ARGUMENT);
}

TEST_F(HidAcquisition, DarkSpectrumUsesTheDarkCommand) {
    ScopedHidBackend scope(fake);
    queueScan(rawScan(0));
    Spec_SetScansToAverage(handle, 1);
    std::vector<double> out(kUsable);
    ASSERT_EQ(Spec_GetDarkSpectra(handle, out.data()), SPEC_SUCCESS);
    ASSERT_FALSE(device->writes.empty());
    EXPECT_EQ(device->writes.back()[1], 0xA0);
}

TEST_F(HidAcquisition, FailuresBeforeAndBetweenScans) {
    ScopedHidBackend scope(fake);
    std::vector<double> out(kUsable, -1.0);
    EXPECT_EQ(Spec_GetSpectra(nullptr, out.data()), SPEC_ERR_FAILED);
    EXPECT_EQ(out[0], -1.0) << "nothing touched";
    currentRecord().bPresent = 0;
    EXPECT_EQ(Spec_GetSpectra(handle, out.data()), SPEC_ERR_DEVICE_OFFLINE);
    EXPECT_EQ(out[0], -1.0) << "nothing touched";
    currentRecord().bPresent = 1;

    // The instrument disappears from the listing after the first scan.
    currentRecord().fDarkLevel = 12.5;
    Spec_SetScansToAverage(handle, 3);
    queueScan(rawScan(0));
    fake.paths[9].clear();
    EXPECT_EQ(Spec_GetSpectra(handle, out.data()), SPEC_ERR_DEVICE_OFFLINE);
    EXPECT_EQ(currentRecord().fDarkLevel, 12.5) << "unchanged";

    // A reply that never comes is the transport's time-out, not a spectrum.
    fake.paths[9] = {"fake:9"};
    device->reads.clear();
    Spec_SetScansToAverage(handle, 1);
    EXPECT_EQ(Spec_GetSpectra(handle, out.data()), SPEC_ERR_TIMEOUT);
}

TEST_F(HidAcquisition, UsableRangeLongerThanTheRawSpectrumReadsNothingOutsideIt) {
    ScopedHidBackend scope(fake);
    currentRecord().nPixelCount = kRaw + 100;  // a table that did not verify
    currentRecord().nFirstUsablePixel = 0;
    currentRecord().nDarkPixelStart = kRaw - 5;  // window runs past the end
    queueScan(rawScan(0));
    Spec_SetScansToAverage(handle, 1);
    Spec_SetBoxcarWidth(handle, 0);
    std::vector<double> out(kRaw + 100, -1.0);
    ASSERT_EQ(Spec_GetSpectra(handle, out.data()), SPEC_SUCCESS);
    EXPECT_EQ(out[kRaw + 50], 0.0) << "values past the raw spectrum are zero";
    EXPECT_TRUE(std::isfinite(out[kRaw - 1]));
}

// Ocean Optics USB650: 2048 raw pixels, a hot-pixel list, rebinning onto the
// 651-point 1 nm grid.
TEST(OceanAcquisition, Usb650RepairsHotPixelsAndRebinsOntoTheGrid) {
    test::FakeUsbBackend fake;
    test::FakeOceanDevice& dev = fake.add(kOceanVendorId, 0x1014);
    ScopedOceanBackend scope(fake);
    transport::UsbHandle handle = nullptr;
    ASSERT_TRUE(fake.openCandidate(0, &handle));
    test::makeCurrentOceanRecord(handle, kOceanVendorId, 0x1014);
    SpecDeviceRecord& r = currentRecord();
    applyOceanModelValues(r);
    r.nPixelCount = 651;
    r.bPresent = 1;
    // Coefficients: 300 nm + 0.4 nm per pixel -> grid starts at 350 nm.
    r.nWavelengthCoefficientCount = 4;
    r.fWavelengthCoefficients[0] = 300.0;
    r.fWavelengthCoefficients[1] = 0.4;
    r.pHotPixels = std::make_shared<uint16_t[]>(1);
    r.pHotPixels[0] = 300;
    r.nHotPixelCount = 1;
    Spec_SetScansToAverage(handle, 1);
    Spec_SetBoxcarWidth(handle, 0);
    setUseDarkPixelCorrection(1);

    // Family 1 layout: 64-pixel blocks of low bytes then high bytes.
    std::vector<int> raw(2048);
    for (int i = 0; i < 2048; ++i) raw[i] = (i >= 3 && i <= 24) ? 100 : 100 + i;
    raw[300] = 4000;  // the hot pixel
    std::vector<uint8_t> bytes(4097, 0x69);
    for (int k = 0; k < 32; ++k)
        for (int j = 0; j < 64; ++j) {
            bytes[128 * k + j] = static_cast<uint8_t>(raw[64 * k + j] & 0xFF);
            bytes[128 * k + 64 + j] = static_cast<uint8_t>(raw[64 * k + j] >> 8);
        }
    dev.queue(0x82, bytes);

    std::vector<double> out(651, -1.0);
    ASSERT_EQ(Spec_GetSpectra(handle, out.data()), SPEC_SUCCESS);
    // Independent: hot pixel 300 becomes the mean of its neighbours (400),
    // dark level 100 subtracted with a clamp at 0, so raw i reads i outside
    // the dark window; the grid point 350 + k collects the raw pixels
    // within +-0.5 nm: i = 2.5 (k + 50) +- 1.25.
    EXPECT_DOUBLE_EQ(currentRecord().fDarkLevel, 100.0);
    for (int k : {10, 100, 300, 600}) {
        const double centre = 2.5 * (k + 50);
        double sum = 0;
        int n = 0;
        for (int i = 0; i < 2048; ++i) {
            const double w = 300.0 + 0.4 * i;
            const double lo = 350.0 + k - 0.5, hi = 350.0 + k + 0.5;
            // bin edges at midpoints between raw wavelengths nearest the edges
            if (w > lo - 0.2 && w <= hi - 0.2 + 1e-9) {
                sum += i;
                ++n;
            }
        }
        (void)centre;
        EXPECT_NEAR(out[k], sum / n, 1.0) << k;
    }
    // Pixel 300 lies at 420 nm: its bin reads about 300, not the hot 3900.
    EXPECT_NEAR(out[70], 300.0, 2.0);
}

TEST(OceanAcquisition, ModelWithoutAPixelLayoutGivesNotSupported) {
    test::FakeUsbBackend fake;
    fake.add(kOceanVendorId, 0x101E);
    ScopedOceanBackend scope(fake);
    transport::UsbHandle handle = nullptr;
    ASSERT_TRUE(fake.openCandidate(0, &handle));
    test::makeCurrentOceanRecord(handle, kOceanVendorId, 0x101E);
    currentRecord().bPresent = 1;
    double out[4] = {-1, -1, -1, -1};
    EXPECT_EQ(Spec_GetSpectra(handle, out), SPEC_ERR_NOT_SUPPORTED);
}

TEST(OceanAcquisition, FailedCoefficientQueryDuringRebinningIsReported) {
    test::FakeUsbBackend fake;
    fake.add(kOceanVendorId, 0x1024);
    ScopedOceanBackend scope(fake);
    transport::UsbHandle handle = nullptr;
    ASSERT_TRUE(fake.openCandidate(0, &handle));
    test::makeCurrentOceanRecord(handle, kOceanVendorId, 0x1024);
    currentRecord().bPresent = 1;
    currentRecord().nPixelCount = 326;
    Spec_SetScansToAverage(handle, 1);
    fake.devices[0].queue(0x82, std::vector<uint8_t>(4097, 1));
    // No slot replies queued: the coefficient query fails.
    std::vector<double> out(326);
    EXPECT_EQ(Spec_GetSpectra(handle, out.data()), SPEC_ERR_USB_TRANSFER);
}

}  // namespace
}  // namespace prismora
