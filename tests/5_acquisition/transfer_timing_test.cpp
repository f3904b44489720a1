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
#include <vector>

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

// Real-time measurements pick up the host's own scheduling delays, which the
// sanitizers and a loaded machine make larger: the median of three
// discoveries is compared, with a wider margin in sanitizer builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kSlopeMargin = 0.4;
constexpr double kOverheadMarginMs = 50.0;
#else
constexpr double kSlopeMargin = 0.15;
constexpr double kOverheadMarginMs = 15.0;
#endif

TEST_P(TransferTiming, SlopeAndOverheadMatchTheInstrument) {
    PRISMORA_SKIP_AT_KERNEL_LEVEL("the emulated kernel adds its own cost per transfer (bench/)");
    test::SimScope sim(1.0);
    sim.attach(0x1C6B, GetParam().productId);
    std::vector<double> slopes, overheads;
    std::vector<std::string> lines;
    void* device = nullptr;
    for (int run = 0; run < 3; ++run) {
        if (device) {
            ASSERT_EQ(Spec_TerminateDevice(device), SPEC_SUCCESS);
        }
        test::LogCapture log;
        device = test::discoverDevice();
        lines = log.lines();
        ASSERT_NE(device, nullptr);
        SpecDeviceSettings settings{};
        ASSERT_EQ(Spec_GetDeviceSettings(device, &settings), SPEC_SUCCESS);
        std::free(settings.vLedWavelengths.pBegin);
        slopes.push_back(settings.fSpecOverhead);
        overheads.push_back(settings.fTransportTime);
    }
    std::sort(slopes.begin(), slopes.end());
    std::sort(overheads.begin(), overheads.end());
    EXPECT_NEAR(slopes[1], 1.0, kSlopeMargin) << "scale factor";
    EXPECT_NEAR(overheads[1], GetParam().transferMs, kOverheadMarginMs) << "overhead";
    SpecDeviceSettings s{};
    ASSERT_EQ(Spec_GetDeviceSettings(device, &s), SPEC_SUCCESS);
    std::free(s.vLedWavelengths.pBegin);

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
