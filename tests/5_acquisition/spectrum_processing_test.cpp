#include "5_acquisition/spectrum_processing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

namespace prismora {
namespace {

using Values = std::vector<double>;

struct HotPixelCase {
    const char* name;
    Values spectrum;
    std::vector<uint16_t> hot;
    Values expected;
};

class HotPixels : public ::testing::TestWithParam<HotPixelCase> {};

TEST_P(HotPixels, RepairsRunsInListOrder) {
    HotPixelCase c = GetParam();
    interpolateHotPixels(c.spectrum, c.hot);
    ASSERT_EQ(c.spectrum.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i)
        EXPECT_DOUBLE_EQ(c.spectrum[i], c.expected[i]) << c.name << " pixel " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HotPixels,
    ::testing::Values(
        HotPixelCase{"single between 10 and 30", {10, 99, 30, 5}, {1}, {10, 20, 30, 5}},
        HotPixelCase{"run of two", {0, 9, 9, 30}, {1, 2}, {0, 10, 20, 30}},
        HotPixelCase{"run at the start copies the next", {9, 9, 7, 1}, {0, 1}, {7, 7, 7, 1}},
        HotPixelCase{"run at the end copies the previous", {1, 4, 9, 9}, {2, 3}, {1, 4, 4, 4}},
        HotPixelCase{"two runs", {0, 9, 4, 9, 8}, {1, 3}, {0, 2, 4, 6, 8}},
        HotPixelCase{"run beyond the spectrum stops the list", {1, 9, 3, 9}, {1, 7, 8}, {1, 2, 3, 9}},
        HotPixelCase{"entry past the end stops before later runs", {1, 2, 3}, {5, 1}, {1, 2, 3}},
        HotPixelCase{"whole spectrum listed", {4, 5}, {0, 1}, {4, 5}},
        HotPixelCase{"empty list", {1, 2}, {}, {1, 2}}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(DarkLevel, WindowMeanIsClippedToTheSpectrum) {
    const Values v = {1, 2, 3, 4, 5};
    EXPECT_DOUBLE_EQ(windowMean(v, 1, 3), 3.0);
    EXPECT_DOUBLE_EQ(windowMean(v, 3, 10), 4.5) << "clipped at the end";
    EXPECT_DOUBLE_EQ(windowMean(v, -2, 3), 1.0) << "clipped at the start";
    EXPECT_DOUBLE_EQ(windowMean(v, 7, 3), 0.0) << "window outside";
    EXPECT_DOUBLE_EQ(windowMean(v, 0, 0), 0.0);
}

TEST(DarkLevel, SubtractionWithOffsetOrClamp) {
    Values flat(4, 1200.0);
    subtractDarkLevel(flat, 1200.0, true);
    for (double x : flat) EXPECT_EQ(x, 1000.0) << "16-bit models keep a 1000 offset";
    Values mixed = {500, 1200, 2000};
    subtractDarkLevel(mixed, 1200.0, false);
    EXPECT_EQ(mixed, (Values{0, 0, 800}));
    Values untouched = {5, 6};
    subtractDarkLevel(untouched, 0.0, false);
    subtractDarkLevel(untouched, -3.0, true);
    EXPECT_EQ(untouched, (Values{5, 6}));
}

TEST(Boxcar, TruncatedWindowsAtBothEnds) {
    Values v = {1, 2, 3, 4, 5};
    boxcarSmooth(v, 2);
    EXPECT_DOUBLE_EQ(v[0], 2.0);  // mean of 1..3
    EXPECT_DOUBLE_EQ(v[1], 2.5);  // mean of 1..4
    EXPECT_DOUBLE_EQ(v[2], 3.0);  // mean of 1..5
    EXPECT_DOUBLE_EQ(v[4], 4.0);  // mean of 3..5
    Values same = {1, 7, 3};
    boxcarSmooth(same, 0);
    EXPECT_EQ(same, (Values{1, 7, 3}));
}

// A USB650-like detector: 2048 raw pixels from 200 nm at 0.4 nm per pixel.
Values rawWavelengths(size_t n, double first, double step) {
    Values w(n);
    for (size_t i = 0; i < n; ++i) w[i] = first + step * static_cast<double>(i);
    return w;
}

TEST(Rebin, OneNanometreGridAveragesTheRawPixelsOfEachBin) {
    const Values w = rawWavelengths(2048, 200.0, 0.4);
    Values g(651);
    std::iota(g.begin(), g.end(), 210.0);
    Values raw(2048);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<double>(i);
    ASSERT_TRUE(rebinToGrid(raw, w, g));

    // Independent computation: bins are contiguous, edges at the midpoint
    // between the raw wavelengths nearest to g[k] + 0.5.
    auto meanIndex = [&](double lowEdge, double highEdge) {
        double sum = 0;
        int n = 0;
        for (size_t i = 0; i < w.size(); ++i)
            if (w[i] > lowEdge && w[i] <= highEdge) {
                sum += static_cast<double>(i);
                ++n;
            }
        return sum / n;
    };
    for (size_t k : {1u, 100u, 400u}) {
        // raw wavelengths are 0.4 apart: the edges fall between them
        EXPECT_NEAR(raw[k], meanIndex(g[k] - 0.5, g[k] + 0.5), 0.5) << k;
    }
    for (size_t k = 1; k < 651; ++k) EXPECT_GT(raw[k], raw[k - 1]) << "ascending bins";
}

TEST(Rebin, EmptyBinTakesTheNearestRawValueNotADivisionByZero) {
    // Raw pixels 5 nm apart on a 1 nm grid: most bins hold no raw pixel.
    const Values w = rawWavelengths(700, 200.0, 5.0);
    Values g(651);
    std::iota(g.begin(), g.end(), 210.0);
    Values raw(700, 3.0);
    ASSERT_TRUE(rebinToGrid(raw, w, g));
    for (size_t k = 0; k < 651; ++k) ASSERT_TRUE(std::isfinite(raw[k])) << k;
    for (size_t k = 0; k < 651; ++k) EXPECT_EQ(raw[k], 3.0) << k;
}

TEST(Rebin, RefusesCountsThatDoNotFit) {
    Values raw(10, 1.0);
    const Values w = rawWavelengths(10, 200, 1);
    Values g(20, 300.0);
    EXPECT_FALSE(rebinToGrid(raw, w, g)) << "more outputs than raw pixels";
    EXPECT_FALSE(rebinToGrid(raw, Values(5), Values(3))) << "wavelength table too short";
    EXPECT_FALSE(rebinToGrid(raw, w, Values(1, 300.0)));
}

}  // namespace
}  // namespace prismora
