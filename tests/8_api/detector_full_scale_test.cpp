// The detector's full scale (SpecExt_GetDetectorFullScale) against the
// record's maximum intensity and against what the simulated detectors reach.
#include "PrismoraSDK.h"
#include "PrismoraSim.h"
#include "2_device/model_tables.h"
#include "4_sim/sim_models.h"
#include "support/sim_scope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace prismora {
namespace {

struct Model {
    uint16_t vendorId, productId;
    int fullScale;
};

const Model kModels[] = {
    {0x1C6B, 6, 1023},       {0x1C6B, 9, 65535},      {0x1C6B, 10, 65535},
    {0x1C6B, 13, 65535},     {0x1C6B, 15, 65535},     {0x1C6B, 17, 65535},
    {0x1C6B, 26, 65535},     {0x2457, 0x1002, 4095},  {0x2457, 0x1012, 65535},
    {0x2457, 0x1014, 4095},  {0x2457, 0x101E, 65535}, {0x2457, 0x1022, 65535},
    {0x2457, 0x1024, 4095},
};

TEST(DetectorFullScale, EveryModelHasItsConvertersRangeAsTheSimulatorsDetector) {
    for (const Model& m : kModels) {
        SCOPED_TRACE(m.productId);
        EXPECT_EQ(detectorFullScale(m.vendorId, m.productId), m.fullScale);
        const sim::SimModel* simulated = sim::findModel(m.vendorId, m.productId);
        ASSERT_NE(simulated, nullptr);
        EXPECT_EQ(simulated->fullScale, m.fullScale);
    }
    EXPECT_EQ(detectorFullScale(0x1C6B, 7), 0);
    EXPECT_EQ(detectorFullScale(0x2457, 0x1234), 0);
    EXPECT_EQ(detectorFullScale(0, 6), 0);
}

TEST(DetectorFullScale, Usb4000ReachesAboveItsMaximumIntensityUpToTheFullScale) {
    test::SimScope sim;
    sim.attach(0x2457, 0x1022);
    void* device = test::discoverDevice(47056);
    ASSERT_NE(device, nullptr);
    int fullScale = 0;
    int maxIntensity = 0;
    ASSERT_EQ(SpecExt_GetDetectorFullScale(device, &fullScale), SPEC_SUCCESS);
    ASSERT_EQ(Spec_GetMaximumIntensity(device, &maxIntensity), SPEC_SUCCESS);
    EXPECT_EQ(fullScale, 65535);
    EXPECT_EQ(maxIntensity, 32000);

    // A long exposure without dark correction: raw counts, clipped by the
    // converter, not by the record's maximum.
    ASSERT_EQ(Spec_SetUseDarkPixelCorrection(0), SPEC_SUCCESS);
    ASSERT_EQ(Spec_SetIntegrationTime(device, 1000000), SPEC_SUCCESS);
    int pixels = 0;
    ASSERT_EQ(Spec_GetNumberOfPixels(device, &pixels), SPEC_SUCCESS);
    std::vector<double> spectrum(static_cast<size_t>(pixels));
    ASSERT_EQ(Spec_GetSpectra(device, spectrum.data()), SPEC_SUCCESS);
    const double peak = *std::max_element(spectrum.begin(), spectrum.end());
    EXPECT_GT(peak, maxIntensity);
    EXPECT_LE(peak, fullScale);
    EXPECT_EQ(Spec_TerminateDevice(device), SPEC_SUCCESS);
}

TEST(DetectorFullScale, NullArgumentsAndNoModel) {
    test::SimScope sim;
    int counts = 5;
    EXPECT_EQ(SpecExt_GetDetectorFullScale(nullptr, &counts), SPEC_ERR_FAILED);
    EXPECT_EQ(counts, 5);
    sim.attach(0x1C6B, 6);
    void* device = test::discoverDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(SpecExt_GetDetectorFullScale(device, nullptr), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SpecExt_GetDetectorFullScale(device, &counts), SPEC_SUCCESS);
    EXPECT_EQ(counts, 1023);
    EXPECT_EQ(Spec_TerminateDevice(device), SPEC_SUCCESS);
}

}  // namespace
}  // namespace prismora
