#include "6_calibration/calibrated_values.h"

#include "PrismoraSDK.h"
#include "2_device/model_tables.h"

#include <gtest/gtest.h>

#include <cmath>

namespace prismora {
namespace {

struct FormulaCase {
    int mode;
    double s, d0, d1, expected;
};

class Formula : public ::testing::TestWithParam<FormulaCase> {};

TEST_P(Formula, PerPixelOutput) {
    const FormulaCase c = GetParam();
    EXPECT_NEAR(calibratedValue(c.mode, c.s, c.d0, c.d1), c.expected, 1e-12)
        << "mode " << c.mode << " S " << c.s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Formula,
    ::testing::Values(
        FormulaCase{kModeAbsorbance, 1000, 100, 1000, 0.0},               // S = D1
        FormulaCase{kModeAbsorbance, 550, 100, 1000, -std::log10(0.5)},   // halfway
        FormulaCase{kModeAbsorbance, 100, 100, 1000, 3.0},                // S = D0
        FormulaCase{kModeAbsorbance, 50, 100, 1000, 3.0},                 // S below D0
        FormulaCase{kModeAbsorbance, 100.5, 100, 1000, 3.0},              // capped at 3
        FormulaCase{kModeTransmittance, 550, 100, 1000, 50.0},
        FormulaCase{kModeTransmittance, 550, 100, 100, 0.0},              // D1 = D0
        FormulaCase{kModeRelativeIntensity, 500, 0, 1000, 0.5},
        FormulaCase{7, 500, 0, 1000, 0.5},                                // other modes: T
        FormulaCase{kModeRaw, 1234, 100, 1000, 1234}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

class Plan : public ::testing::Test {
protected:
    void SetUp() override {
        SpecMW_ResetDeviceRecord(record);
        record.nMaxIntensity = 1000;
        wavelengths = {390, 400, 450, 500, 510};
    }
    int run(bool useSamples, int otherMode, double lo, double hi) {
        values = {600, 600, 600, 600, 600};
        CalibrationPlan plan = planForChannel(record, useSamples, otherMode);
        return calibratePixels(plan, wavelengths, lo, hi, values, &count);
    }
    SpecDeviceRecord record;
    std::vector<double> wavelengths, values;
    int count = -1;
};

TEST_F(Plan, InclusiveWindowWithNegativeNaNOutside) {
    record.nActiveChannel = 0;
    EXPECT_EQ(run(true, kModeAbsorbance, 400, 500), SPEC_SUCCESS);
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(std::isnan(values[0]) && std::signbit(values[0]));
    EXPECT_EQ(values[1], 600) << "channel 0 is raw whatever the flag says";
    EXPECT_EQ(values[3], 600) << "upper bound inclusive";
    EXPECT_TRUE(std::isnan(values[4]));
}

TEST_F(Plan, SwappedBoundsGiveAnEmptyWindow) {
    record.nActiveChannel = 1;
    EXPECT_EQ(run(false, 0, 500, 400), SPEC_SUCCESS);
    EXPECT_EQ(count, 0);
    for (double v : values) EXPECT_TRUE(std::isnan(v));
}

TEST_F(Plan, AbsorbanceWithoutSamplesIsAgainstFullScale) {
    record.nActiveChannel = 1;
    EXPECT_EQ(run(false, 0, 0, 1000), SPEC_SUCCESS);
    EXPECT_NEAR(values[2], -std::log10(0.6), 1e-12);
}

TEST_F(Plan, MissingSamplesStopAtTheFirstInWindowPixel) {
    record.nActiveChannel = 2;
    record.vChannels[2].vDarkSample.assign(5, 0.0);
    EXPECT_EQ(run(true, 0, 400, 600), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(std::isnan(values[0]));
    EXPECT_EQ(values[1], 600) << "left as acquired";
}

TEST_F(Plan, TransmittanceAgainstTheChannelSamples) {
    record.nActiveChannel = 2;
    record.vChannels[2].vDarkSample.assign(5, 200.0);
    record.vChannels[2].vReferenceSample.assign(5, 1000.0);
    EXPECT_EQ(run(true, 0, 0, 1000), SPEC_SUCCESS);
    EXPECT_DOUBLE_EQ(values[2], 50.0);
}

TEST_F(Plan, IntensityChannelsUseTheirDarkWhenHeldAndIgnoreTheFlag) {
    record.nActiveChannel = 3;
    EXPECT_EQ(run(true, 0, 0, 1000), SPEC_SUCCESS) << "no samples needed";
    EXPECT_DOUBLE_EQ(values[1], 0.6);
    record.vChannels[3].vDarkSample.assign(5, 200.0);
    EXPECT_EQ(run(true, 0, 0, 1000), SPEC_SUCCESS);
    EXPECT_DOUBLE_EQ(values[1], 0.5);  // (600 - 200) / (1000 - 200)
    record.vChannels[3].vDarkSample.assign(5, 1000.0);
    EXPECT_EQ(run(false, 0, 0, 1000), SPEC_SUCCESS);
    EXPECT_DOUBLE_EQ(values[1], 0.0) << "dark at or above full scale";
}

TEST_F(Plan, ChannelOutsideTheFiveUsesTheGivenMode) {
    record.nActiveChannel = 9;
    EXPECT_EQ(run(false, kModeTransmittance, 0, 1000), SPEC_SUCCESS);
    EXPECT_DOUBLE_EQ(values[0], 60.0);
    EXPECT_EQ(run(false, kModeRaw, 0, 1000), SPEC_SUCCESS);
    EXPECT_DOUBLE_EQ(values[0], 600.0);
}

}  // namespace
}  // namespace prismora
