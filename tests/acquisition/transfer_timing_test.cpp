#include "PrismoraSDK.h"
#include "PrismoraSim.h"
#include "support/log_capture.h"
#include "support/sim_scope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace prismora {
namespace {

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// At real time the model recovers what the simulated instrument does: one
// millisecond of read time per millisecond of integration, plus one report
// per millisecond of transfer (56 reports for 1792 pixels, 448 for the
// 9-byte reports of product id 26).
struct TimingCase {
    unsigned short productId;
    double transferMs;
};

class TransferTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(TransferTiming, SlopeAndOverheadMatchTheInstrument) {
    test::SimScope sim(1.0);
    sim.attach(0x1C6B, GetParam().productId);
    test::LogCapture log;
    void* device = test::discoverDevice();
    const auto lines = log.lines();
    ASSERT_NE(device, nullptr);
    SpecDeviceSettings s{};
    ASSERT_EQ(Spec_GetDeviceSettings(device, &s), SPEC_SUCCESS);
    std::free(s.vLedWavelengths.pBegin);
    EXPECT_NEAR(s.fSpecOverhead, 1.0, 0.1) << "scale factor";
    EXPECT_NEAR(s.fTransportTime, GetParam().transferMs, 10.0) << "overhead";

    // The measurement's own lines, then discovery's, with six decimals.
    auto find = [&](const char* prefix) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return startsWith(l, prefix); });
    };
    const auto first = find(" Spectra Time 1 was: ");
    const auto second = find(" Spectra Time  2 was: ");
    const auto fit = find("Scalefactor is ");
    const auto overhead = find("SpecOverhead = ");
    const auto transport = find("TransportTime = ");
    ASSERT_NE(first, lines.end());
    ASSERT_NE(second, lines.end());
    ASSERT_NE(fit, lines.end());
    ASSERT_NE(transport, lines.end());
    EXPECT_LT(first, second);
    EXPECT_LT(fit, overhead);
    EXPECT_LT(overhead, transport);
    char expected[128];
    std::snprintf(expected, sizeof expected, "SpecOverhead = %f", s.fSpecOverhead);
    EXPECT_EQ(*overhead, expected);
    EXPECT_NE(fit->find(" Overhaed is "), std::string::npos);

    // The channel's time and the scans to average are back as they were.
    int t = 0, scans = 0;
    Spec_GetIntegrationTime(device, &t);
    Spec_GetScansToAverage(device, &scans);
    EXPECT_EQ(t, 30000);
    EXPECT_EQ(scans, GetParam().productId == 13 ? 2 : 6);
}

INSTANTIATE_TEST_SUITE_P(Models, TransferTiming,
                         ::testing::Values(TimingCase{9, 56.0}, TimingCase{6, 64.0},
                                           TimingCase{13, 56.0}),
                         [](const auto& info) {
                             return "pid" + std::to_string(info.param.productId);
                         });

TEST(TransferTiming, LargeOceanModelsDoNotOverrunTheWorkingBuffer) {
    // 3840 pixels: the measurement's buffer holds them all (checked by the
    // address sanitizer in CI); the numbers are stored whatever they are
    // (at this time scale their value depends on the machine's load).
    test::SimScope sim(0.01);
    sim.attach(0x2457, 0x1022);
    void* device = test::discoverDevice(47056);
    ASSERT_NE(device, nullptr);
    SpecDeviceSettings s{};
    ASSERT_EQ(Spec_GetDeviceSettings(device, &s), SPEC_SUCCESS);
    std::free(s.vLedWavelengths.pBegin);
    EXPECT_TRUE(std::isfinite(s.fSpecOverhead));
    EXPECT_TRUE(std::isfinite(s.fTransportTime));
}

}  // namespace
}  // namespace prismora
