// The counts model: linearity in integration time, saturation at full
// scale, optically dark pixels, Beer-Lambert behaviour of the sample,
// brightness that suits the host's integration-time search, and noise that
// is reproducible per instrument.
#include "support/sim_helpers.h"

#include "4_sim/sim_models.h"
#include "4_sim/sim_physics.h"

#include <cmath>

namespace prismora::simtest {
namespace {

// One model as a counts source: HID or Ocean, full-resolution spectra.
struct PhysicsCase {
    uint16_t vendorId;
    uint16_t productId;
};

void PrintTo(const PhysicsCase& c, std::ostream* os) {
    *os << std::hex << c.vendorId << ":" << c.productId;
}

const PhysicsCase kPhysicsCases[] = {
    {kMaker, 6},  {kMaker, 9},  {kMaker, 10},     {kMaker, 13},     {kMaker, 15},     {kMaker, 17},
    {kMaker, 26}, {kOcean, 0x1002}, {kOcean, 0x1012}, {kOcean, 0x1014}, {kOcean, 0x101E},
    {kOcean, 0x1022}, {kOcean, 0x1024},
};

class PhysicsTest : public SimFixture, public ::testing::WithParamInterface<PhysicsCase> {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        model_ = sim::findModel(GetParam().vendorId, GetParam().productId);
        ASSERT_NE(model_, nullptr);
        id_ = attach(GetParam().vendorId, GetParam().productId);
        if (hid()) {
            hid_ = std::make_unique<HidLink>(hidPath(id_));
            wavelengths_ = decodeHidWavelengths(
                hid_->request(0x02, pixels() * (pid6() ? 4 : 2)), pid6());
        } else {
            ocean_ = std::make_unique<OceanLink>(0);
            ASSERT_EQ(SpecSim_SetProperty(id_, "usb-speed", "full"), 0);
            wavelengths_ = oceanInstrument(id_)->pixelMap().wavelengths;
        }
    }
    bool hid() const { return model_->hid(); }
    bool pid6() const { return hid() && model_->row->productId == 6; }
    size_t pixels() const {
        return static_cast<size_t>(hid() ? model_->rawPixels : model_->oceanPixels);
    }
    size_t firstActive() const {
        return static_cast<size_t>(hid() ? model_->maskedPixels : model_->maskedLast + 1);
    }
    size_t lastActive() const {
        return hid() ? pixels() - 1 : static_cast<size_t>(model_->activeLast);
    }
    size_t firstMasked() const { return hid() ? 0 : static_cast<size_t>(model_->maskedFirst); }
    size_t lastMasked() const { return firstActive() - 1; }

    void setIntegrationMs(unsigned ms) {
        if (hid()) {
            hid_->set(0x04, static_cast<uint8_t>(ms), static_cast<uint8_t>(ms >> 8));
        } else if (model_->integrationMicroseconds) {
            const uint32_t us = ms * 1000;
            ocean_->write(model_->row->pipes.command,
                          {0x02, static_cast<uint8_t>(us), static_cast<uint8_t>(us >> 8),
                           static_cast<uint8_t>(us >> 16), static_cast<uint8_t>(us >> 24)});
        } else {
            ocean_->write(model_->row->pipes.command,
                          {0x02, static_cast<uint8_t>(ms), static_cast<uint8_t>(ms >> 8)});
        }
        spectrum();  // the scan running at the change may be at the old time
    }
    std::vector<int> spectrum(bool dark = false) {
        if (hid()) {
            return decodeHidSpectrum(hid_->request(dark ? 0xA0 : 0x40, 2 * pixels()), pid6());
        }
        EXPECT_TRUE(ocean_->write(model_->row->pipes.command, {0x09}));
        const auto bytes = ocean_->read(model_->row->pipes.spectrum, 2 * pixels() + 1);
        return model_->layout == sim::OceanLayout::SplitBlocks ? decodeOceanBlocks(bytes, pixels())
                                                               : decodeOceanWords(bytes, pixels());
    }
    // Mean of several spectra (noise down by sqrt(scans)).
    std::vector<double> average(int scans, bool dark = false) {
        std::vector<double> sum(pixels(), 0.0);
        for (int s = 0; s < scans; ++s) {
            const auto one = spectrum(dark);
            for (size_t i = 0; i < sum.size(); ++i) sum[i] += one[i];
        }
        for (double& v : sum) v /= scans;
        return sum;
    }
    void lampOff() {
        if (hid()) {
            hid_->set(0x41, 0, 0);
        } else {
            ocean_->write(model_->row->pipes.command, {0x03, 0x00, 0x00});
        }
    }
    // Pixel nearest to a wavelength, inside the active range.
    size_t pixelAt(double nm) const {
        size_t best = firstActive();
        for (size_t i = firstActive(); i <= lastActive(); ++i) {
            if (std::abs(wavelengths_[i] - nm) < std::abs(wavelengths_[best] - nm)) best = i;
        }
        return best;
    }
    // Pixel of the lamp's peak (mean of an averaged spectrum).
    size_t peakPixel(const std::vector<double>& s) const {
        size_t best = firstActive();
        for (size_t i = firstActive(); i <= lastActive(); ++i) {
            if (s[i] > s[best]) best = i;
        }
        return best;
    }

    const sim::SimModel* model_ = nullptr;
    int id_ = 0;
    std::unique_ptr<HidLink> hid_;
    std::unique_ptr<OceanLink> ocean_;
    std::vector<double> wavelengths_;
};

INSTANTIATE_TEST_SUITE_P(AllModels, PhysicsTest, ::testing::ValuesIn(kPhysicsCases));

TEST_P(PhysicsTest, PeakFillsHalfToNinetyPercentNearFiftyMilliseconds) {
    setIntegrationMs(50);
    const auto s = average(4);
    const double dark = meanOf(s, firstMasked(), lastMasked());
    const double peak = s[peakPixel(s)];
    const double range = model_->fullScale - dark;
    EXPECT_GT(peak - dark, 0.5 * range);
    EXPECT_LT(peak - dark, 0.9 * range);
}

TEST_P(PhysicsTest, SignalAboveDarkIsLinearInIntegrationTime) {
    const unsigned times[] = {10, 20, 40};
    std::vector<double> signal;
    std::vector<double> offsets;
    size_t probe = 0;
    for (unsigned t : times) {
        setIntegrationMs(t);
        const auto s = average(8);
        if (probe == 0) probe = peakPixel(s);
        // Light only: the same pixel with the masked pixels' level removed.
        const double masked = meanOf(s, firstMasked(), lastMasked());
        signal.push_back(meanOf(s, probe - 3, probe + 3) - masked);
        offsets.push_back(masked);
    }
    EXPECT_NEAR(signal[1] / signal[0], 2.0, 0.04);
    EXPECT_NEAR(signal[2] / signal[0], 4.0, 0.08);
    // The dark level grows with the dark current, from the dark offset.
    EXPECT_GT(offsets[2], offsets[0]);
    EXPECT_NEAR(offsets[0] - (offsets[2] - offsets[0]) / 3.0, model_->darkOffset,
                0.02 * model_->darkOffset + 1.0);
}

TEST_P(PhysicsTest, LongIntegrationSaturatesAtFullScale) {
    setIntegrationMs(400);
    const auto s = spectrum();
    int highest = 0;
    size_t atFullScale = 0;
    for (int v : s) {
        highest = std::max(highest, v);
        atFullScale += v == model_->fullScale;
    }
    EXPECT_EQ(highest, model_->fullScale);
    EXPECT_GT(atFullScale, 10u);
    // Masked pixels stay far from it.
    EXPECT_LT(meanOf(s, firstMasked(), lastMasked()), 0.2 * model_->fullScale);
}

TEST_P(PhysicsTest, MaskedPixelsSeeNoLight) {
    setIntegrationMs(40);
    const auto lit = average(4);
    lampOff();
    const auto dark = average(4);
    const double litMasked = meanOf(lit, firstMasked(), lastMasked());
    const double darkMasked = meanOf(dark, firstMasked(), lastMasked());
    EXPECT_NEAR(litMasked, darkMasked, 0.01 * darkMasked + 1.0);
    // Unlit, the active pixels read what the masked ones read.
    EXPECT_NEAR(meanOf(dark, firstActive(), lastActive()), darkMasked, 0.01 * darkMasked + 1.0);
    EXPECT_GT(meanOf(lit, firstActive(), lastActive()), darkMasked + 10.0);
    if (hid() && !pid6()) {
        // The dark-spectrum command reads with the shutter closed.
        lampOff();
        const auto shutter = average(2, true);
        EXPECT_NEAR(meanOf(shutter, firstActive(), lastActive()), darkMasked,
                    0.01 * darkMasked + 1.0);
    }
}

TEST_P(PhysicsTest, SampleAbsorbsAccordingToBeerLambert) {
    setIntegrationMs(40);
    const auto reference = average(8);
    // A band in the middle of the range, with light on both sides of it.
    const size_t centre = (firstActive() + lastActive()) / 2;
    const double centreNm = wavelengths_[centre];
    ASSERT_EQ(SpecSim_SetSample(id_, centreNm, 30.0, 0.7), 0);
    const auto sample = average(8);
    lampOff();
    const auto dark = average(8);
    auto absorbance = [&](size_t p) {
        const double i = meanOf(sample, p - 1, p + 1) - meanOf(dark, p - 1, p + 1);
        const double i0 = meanOf(reference, p - 1, p + 1) - meanOf(dark, p - 1, p + 1);
        return -std::log10(i / i0);
    };
    EXPECT_NEAR(absorbance(centre), 0.7, 0.03);
    // Half the peak absorbance at half the FWHM from the centre.
    const size_t halfway = pixelAt(centreNm + 15.0);
    EXPECT_NEAR(absorbance(halfway), 0.35, 0.04);
    // Far from the band nothing is absorbed.
    const size_t far = pixelAt(centreNm - 120.0);
    EXPECT_NEAR(absorbance(far), 0.0, 0.03);
    // Absorbance 0 removes the sample.
    ASSERT_EQ(SpecSim_SetSample(id_, 0.0, 0.0, 0.0), 0);
}

// --- the counts model without a transport -----------------------------------

TEST(PhysicsModel, NoiseIsReproduciblePerSeedAndGaussian) {
    sim::NoiseSource a(sim::noiseSeed(3, "900003"));
    sim::NoiseSource b(sim::noiseSeed(3, "900003"));
    sim::NoiseSource c(sim::noiseSeed(4, "900003"));
    int same = 0;
    double sum = 0.0;
    double squares = 0.0;
    constexpr int kCount = 20000;
    for (int i = 0; i < kCount; ++i) {
        const double x = a.gaussian();
        EXPECT_EQ(x, b.gaussian());
        same += x == c.gaussian();
        sum += x;
        squares += x * x;
    }
    EXPECT_LT(same, 10);
    EXPECT_NEAR(sum / kCount, 0.0, 0.03);
    EXPECT_NEAR(squares / kCount, 1.0, 0.05);
    EXPECT_NE(sim::noiseSeed(3, "900003"), sim::noiseSeed(3, "900004"));
}

TEST(PhysicsModel, ShotNoiseGrowsWithTheSignal) {
    const sim::SimModel* model = sim::findModel(kMaker, 9);
    ASSERT_NE(model, nullptr);
    const sim::Detector detector(*model);
    sim::PixelMap map;
    map.wavelengths.assign(2000, 700.0);
    map.kinds.assign(2000, sim::PixelKind::Active);
    sim::NoiseSource noise(1);
    auto spread = [&](double ms, bool lamp) {
        sim::LightState light;
        light.lamp = lamp;
        std::vector<uint16_t> counts;
        detector.render(map, ms, light, false, sim::Sample{}, noise, counts);
        double mean = 0.0;
        for (uint16_t v : counts) mean += v;
        mean /= counts.size();
        double var = 0.0;
        for (uint16_t v : counts) var += (v - mean) * (v - mean);
        return std::sqrt(var / counts.size());
    };
    const double read = spread(10.0, false);
    const double bright = spread(40.0, true);
    EXPECT_GT(read, 0.5);
    EXPECT_GT(bright, 5.0 * read);
}

}  // namespace
}  // namespace prismora::simtest
