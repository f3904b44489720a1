// Every row of the model table against its simulated instrument: one
// simulated model per row, and what the library assumes of a model (pixel
// layout, detector, wavelength range, light sources, dark pixels, pipes)
// agrees with the physics the simulator gives it.
#include "2_device/model_tables.h"
#include "4_sim/sim_models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace prismora {
namespace {

bool lists(std::span<const double> values, double value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

TEST(SimModels, OneSimulatedModelPerRow) {
    std::set<const DeviceModel*> rows;
    for (const sim::SimModel& model : sim::models()) {
        ASSERT_NE(model.row, nullptr);
        EXPECT_TRUE(model.row >= std::begin(kDeviceModels) && model.row < std::end(kDeviceModels))
            << "points into the model table";
        EXPECT_TRUE(rows.insert(model.row).second) << model.row->model << " simulated twice";
        EXPECT_EQ(sim::findModel(model.row->vendorId, model.row->productId), &model);
    }
    EXPECT_EQ(rows.size(), std::size(kDeviceModels)) << "every row has its simulated model";
    EXPECT_EQ(sim::findModel(kMakerVendorId, 7), nullptr);
}

class RowAgainstSimulator : public ::testing::TestWithParam<const sim::SimModel*> {};

TEST_P(RowAgainstSimulator, LibraryAssumptionsMatchThePhysics) {
    const sim::SimModel& sim = *GetParam();
    const DeviceModel& row = *sim.row;
    EXPECT_EQ(sim.fullScale, row.detectorFullScale) << "the converter's range";
    if (sim.hid()) {
        EXPECT_EQ(sim.rawPixels, row.rawPixelCount);
        if (row.lowResolution) {
            EXPECT_EQ(row.lowResolution->rawPixelCount, sim.rawPixels / 2);
        }
        EXPECT_GE(sim.maskedPixels, row.defaults.darkPixelCount.value_or(0))
            << "the dark run fits in the masked pixels";
        ASSERT_TRUE(row.defaults.wavelengths.has_value());
        EXPECT_EQ(row.defaults.wavelengths->min, sim.wavelengthMin);
        EXPECT_EQ(row.defaults.wavelengths->max, sim.wavelengthMax);
        EXPECT_LT(sim.wavelengthMax, sim.tableEnd);
        EXPECT_EQ(sim.uvLamp, row.defaults.wavelengths->min < 300.0) << "UV range needs a UV lamp";
        EXPECT_EQ(sim.lampTimer, row.defaults.lampPowerOffTime.value_or(0) > 0);
        const std::span<const double> leds = row.defaults.ledWavelengths;
        if (sim.levelLed != 0.0) {
            EXPECT_EQ(row.defaults.ledWavelength.value_or(0.0), sim.levelLed);
            EXPECT_TRUE(lists(leds, sim.levelLed));
        }
        for (double led : {sim.ledB, sim.ledC}) {
            if (led != 0.0) {
                EXPECT_TRUE(lists(leds, led)) << led << " nm offered";
            }
        }
        const bool hasLed = sim.levelLed != 0.0 || sim.ledB != 0.0 || sim.ledC != 0.0;
        const bool ledChannel =
            std::find(row.channels.begin(), row.channels.end(), 4) != row.channels.end();
        EXPECT_EQ(ledChannel, hasLed) << "channel 4 is the LED channel";
        EXPECT_EQ(sim.reportLength(), static_cast<int>(row.hidReportLength));
    } else {
        if (row.rawPixelCount != 0) {
            EXPECT_EQ(sim.oceanPixels, row.rawPixelCount);
        }
        EXPECT_LE(row.usablePixelCount, sim.oceanPixels);
        EXPECT_GE(row.darkWindow.first, sim.maskedFirst) << "dark window inside the masked pixels";
        EXPECT_LE(row.darkWindow.first + row.darkWindow.count - 1, sim.maskedLast);
        const bool split = sim.layout == sim::OceanLayout::SplitBlocks;
        EXPECT_EQ(split, row.family == kFamilyOceanUsb2000);
        EXPECT_EQ(sim.integrationMicroseconds, !split);
        EXPECT_EQ(sim.highSpeedCapable, row.pipes.spectrum2 != 0) << "second pipe of a high-speed link";
        EXPECT_EQ(sim.hotPixelList, row.hotPixelList);
        if (row.wavelengthGridStep > 0.0) {
            // The grid covers the pixels that see light.
            const double first = sim.coefficients[0];
            double last = 0.0;
            for (int k = 3; k >= 0; --k) last = last * sim.activeLast + sim.coefficients[k];
            EXPECT_LE(row.wavelengthGridStep * (row.usablePixelCount - 1), last - first + 2 * row.wavelengthGridStep);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllModels, RowAgainstSimulator,
                         ::testing::ValuesIn([] {
                             std::vector<const sim::SimModel*> all;
                             for (const sim::SimModel& m : sim::models()) all.push_back(&m);
                             return all;
                         }()),
                         [](const auto& info) {
                             char text[16];
                             std::snprintf(text, sizeof text, "%04x_%04x", info.param->row->vendorId,
                                           info.param->row->productId);
                             return std::string(text);
                         });

}  // namespace
}  // namespace prismora
