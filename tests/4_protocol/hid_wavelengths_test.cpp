// The wavelength table of the maker's instruments: entry decoding,
// verification with its early stop, the usable range and dark start (on
// synthetic tables), the whole build against simulated instruments of every
// product id, and the copy out.
#include "PrismoraSim.h"
#include "4_protocol/hid_protocol.h"
#include "4_protocol/hid_wavelengths.h"
#include "support/hid_device_fixture.h"
#include "support/log_capture.h"
#include "3_transport/hid_transport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

namespace prismora {
namespace {

using test::LogCapture;

std::string sixDecimals(double w) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", w);
    return text;
}

TEST(HidWavelengthEntries, BothEncodings) {
    const uint8_t wide[] = {0x00, 0x00, 0x94, 0xED};
    EXPECT_DOUBLE_EQ(HidWavelengthEntry32(wide), 381.25);
    const uint8_t narrow[] = {0x0E, 0x0F};
    EXPECT_DOUBLE_EQ(HidWavelengthEntry16(narrow), 385.4);
    const uint8_t top[] = {0xFF, 0xFF};
    EXPECT_DOUBLE_EQ(HidWavelengthEntry16(top), 6553.5);
}

TEST(HidWavelengthVerification, FailuresAndTheEarlyStop) {
    // nWavelengthMax 900: verification stops after the first pixel above 905.
    struct Case {
        const char* name;
        std::vector<double> table;
        int failingIndex;  // -1: passes
    };
    const Case cases[] = {
        {"ordered", {100, 380, 500, 900, 905, 906, 950}, -1},
        {"equal neighbours pass", {380, 380, 380}, -1},
        {"exactly 2000 passes", {380, 2000.0, 2000.0}, -1},
        {"2000.1 fails", {380, 2000.1, 2000.2}, 1},
        {"negative fails", {-0.1, 380, 400}, 0},
        {"decrease early", {380, 390, 385, 400}, 1},
        {"decrease at the stop step", {380, 900, 906, 905, 950}, 2},
        {"decrease after the stop", {380, 900, 906, 907, 700, 950}, -1},
        {"905 does not stop", {380, 905, 906, 903}, 2},
        {"the last pixel is never checked", {380, 390, 5000}, -1},
        {"one pixel", {-5}, -1},
        {"empty", {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const int status = HidVerifyWavelengths(c.table, 900);
        const std::vector<std::string> lines = log.lines();
        if (c.failingIndex < 0) {
            EXPECT_EQ(status, SPEC_SUCCESS);
            EXPECT_TRUE(lines.empty());
        } else {
            EXPECT_EQ(status, SPEC_ERR_FAILED);
            const std::string line = "failed on wavelength verification at index " +
                                     std::to_string(c.failingIndex) + "wavelength" +
                                     sixDecimals(c.table[static_cast<size_t>(c.failingIndex)]);
            EXPECT_EQ(lines, (std::vector<std::string>{line}));
        }
    }
}

TEST(HidUsableRange, EdgesAndDarkStart) {
    struct Case {
        const char* name;
        std::vector<double> table;
        double wavelengthMin;
        int wavelengthMax;
        HidUsableRange range;
    };
    const Case cases[] = {
        {"both ends inclusive", {100, 379.9, 380.0, 600, 950.0, 950.1}, 380, 950, {2, 3, 1}},
        {"dark start is never index 0", {90, 100, 200, 380, 400}, 380, 950, {3, 2, 1}},
        {"below the threshold is not dark", {10, 50, 79.9, 80, 380}, 380, 950, {4, 1, 3}},
        {"pixels above the range can start the dark run", {380, 400, 960, 970}, 380, 950, {0, 2, 2}},
        {"no dark pixel", {380, 400, 500}, 380, 950, {0, 3, 0}},
        {"no limit: the upper bound is the minimum", {300, 380, 380, 381}, 380, 0, {1, 2, 3}},
        {"nothing usable", {100, 200}, 380, 950, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HidUsableRange r = HidSelectUsableRange(c.table, c.wavelengthMin, c.wavelengthMax, 80);
        EXPECT_EQ(r.firstUsablePixel, c.range.firstUsablePixel);
        EXPECT_EQ(r.usableCount, c.range.usableCount);
        EXPECT_EQ(r.darkPixelStart, c.range.darkPixelStart);
    }
}

// --- against simulated instruments --------------------------------------------------------

using HidWavelengthSimTest = test::SimHidTest;

TEST_F(HidWavelengthSimTest, BuildOnEveryProductId) {
    for (uint16_t productId : kMakerProductIds) {
        SCOPED_TRACE(productId);
        const int id = attach(productId);
        ASSERT_EQ(connect(productId), SPEC_SUCCESS);
        SpecDeviceRecord& r = currentRecord();
        const int raw = r.nRawPixelCount;

        // The raw table as the instrument sends it.
        std::vector<double> table;
        {
            LogCapture quiet;
            ASSERT_EQ(SP2WavelengthArray(&r, table), SPEC_SUCCESS);
        }
        ASSERT_EQ(table.size(), static_cast<size_t>(raw));
        clearTrace(id);

        LogCapture log;
        ASSERT_EQ(BuildWavelengthArray(&r), SPEC_SUCCESS);
        const std::vector<std::string> lines = log.lines();

        EXPECT_EQ(writes(id),
                  (std::vector<std::string>{test::reportLine(HidReportLength(currentRecord()),
                                                             {r.nWavelengthArrayCommand, 0, 0})}));
        // Log lines: the 16-bit models log every pixel.
        if (productId == 6) {
            EXPECT_EQ(lines, (std::vector<std::string>{"after SP2WavelengthArray: status 0"}));
        } else {
            ASSERT_EQ(lines.size(), static_cast<size_t>(raw) + 2);
            EXPECT_EQ(lines.front(), "Processing results from SPWavelength Array");
            EXPECT_EQ(lines[6], "Built wavelength of index: 5 wavelength " + sixDecimals(table[5]));
            EXPECT_EQ(lines.back(), "after SP2WavelengthArray: status 0");
        }

        // The usable pixels: exactly those inside [fWavelengthMin, nWavelengthMax].
        int first = -1;
        int count = 0;
        for (int i = 0; i < raw; ++i) {
            if (table[static_cast<size_t>(i)] >= r.fWavelengthMin &&
                table[static_cast<size_t>(i)] <= r.nWavelengthMax) {
                if (first < 0) first = i;
                ++count;
            }
        }
        ASSERT_GT(count, 0);
        EXPECT_EQ(r.nFirstUsablePixel, first);
        EXPECT_EQ(r.nPixelCount, count);
        EXPECT_EQ(r.nWavelengthEntries, count);
        EXPECT_EQ(r.nDarkPixelStart, 1);  // the masked pixels lie between 80 nm and the range
        ASSERT_NE(r.pWavelengths, nullptr);
        for (int k = 0; k < count; ++k)
            EXPECT_EQ(r.pWavelengths[static_cast<size_t>(k)], table[static_cast<size_t>(first + k)]);

        // The copy out.
        std::vector<double> out(static_cast<size_t>(count) + 1, -1.0);
        LogCapture copyLog;
        ASSERT_EQ(HidGetWavelengths(currentRecord(), r.hDevice, out.data()), SPEC_SUCCESS);
        EXPECT_EQ(copyLog.lines(), (std::vector<std::string>{"in OL get wavelengths",
                                                             "number of pixels " + std::to_string(count)}));
        EXPECT_EQ(out[0], r.pWavelengths[0]);
        EXPECT_EQ(out[static_cast<size_t>(count) - 1], r.pWavelengths[static_cast<size_t>(count) - 1]);
        EXPECT_EQ(out[static_cast<size_t>(count)], -1.0);
        SpecSim_Detach(id);
    }
}

TEST_F(HidWavelengthSimTest, LowResolutionTablesHave896Entries) {
    setHighResolutionMode(0);
    const int id = attach(9);
    ASSERT_EQ(connect(9), SPEC_SUCCESS);
    clearTrace(id);
    LogCapture quiet;
    ASSERT_EQ(BuildWavelengthArray(&currentRecord()), SPEC_SUCCESS);
    EXPECT_EQ(writes(id), (std::vector<std::string>{test::reportLine(65, {0x05, 0, 0})}));
    EXPECT_GT(currentRecord().nPixelCount, 0);
    EXPECT_LT(currentRecord().nPixelCount, 896);
    setHighResolutionMode(1);
}

TEST_F(HidWavelengthSimTest, ADecreasingTableFailsVerificationAndChangesNothing) {
    const int id = attach(17);
    ASSERT_EQ(SpecSim_SetProperty(id, "wavelength-table", "decreasing-at 100"), SPEC_SUCCESS);
    ASSERT_EQ(connect(17), SPEC_SUCCESS);
    SpecDeviceRecord& r = currentRecord();
    const int infoPixels = r.nPixelCount;

    LogCapture log;
    EXPECT_EQ(BuildWavelengthArray(&r), SPEC_ERR_FAILED);
    const std::vector<std::string> lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    // Pixel 99 is greater than its (dropped) neighbour 100.
    EXPECT_EQ(lines.back().rfind("failed on wavelength verification at index 99wavelength", 0), 0u)
        << lines.back();
    EXPECT_EQ(lines[lines.size() - 2], "after SP2WavelengthArray: status 0");
    EXPECT_EQ(r.pWavelengths, nullptr);
    EXPECT_EQ(r.nWavelengthEntries, 0);
    EXPECT_EQ(r.nPixelCount, infoPixels);
    EXPECT_EQ(r.nFirstUsablePixel, 0);
    EXPECT_EQ(r.nDarkPixelStart, 0);
}

TEST_F(HidWavelengthSimTest, AFailedFetchIsLoggedAndChangesNothing) {
    struct Case {
        const char* fault;
        int status;
    };
    for (const Case& c : {Case{"no-reply", SPEC_ERR_TIMEOUT}, Case{"short-reply", SPEC_ERR_TIMEOUT}}) {
        SCOPED_TRACE(c.fault);
        const int id = attach(6);
        ASSERT_EQ(connect(6), SPEC_SUCCESS);
        ASSERT_EQ(SpecSim_SetFault(id, c.fault), SPEC_SUCCESS);
        SpecDeviceRecord& r = currentRecord();
        LogCapture log;
        EXPECT_EQ(BuildWavelengthArray(&r), c.status);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"after SP2WavelengthArray: status " +
                                                         std::to_string(c.status)}));
        EXPECT_EQ(r.pWavelengths, nullptr);
        EXPECT_EQ(r.nPixelCount, 256);

        // Later copies report the missing table.
        double out[4];
        LogCapture copyLog;
        EXPECT_EQ(HidGetWavelengths(currentRecord(), r.hDevice, out), SPEC_ERR_FAILED);
        EXPECT_EQ(copyLog.lines().back(),
                  "*** Spec_GetWavelengths: Wavelength measurement not found on Prismora. Fatal "
                  "error in init?");
        SpecSim_Detach(id);
    }
}

TEST(HidWavelengthsRecord, RefusalsWithoutRecordHandleOrCoveringTable) {
    EXPECT_EQ(BuildWavelengthArray(nullptr), SPEC_ERR_FAILED);
    SpecDeviceRecord& r = currentRecord();
    test::makeCurrentHidRecord(nullptr, 9);
    EXPECT_EQ(BuildWavelengthArray(&r), SPEC_ERR_FAILED);
    std::vector<double> table;
    EXPECT_EQ(SP2WavelengthArray(&r, table), SPEC_ERR_FAILED);

    double out[8] = {};
    {
        LogCapture log;
        EXPECT_EQ(HidGetWavelengths(currentRecord(), nullptr, out), SPEC_ERR_FAILED);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"in OL get wavelengths"}));
    }
    // A table shorter than the pixel count is never read past its end.
    int handle = 0;
    r.hDevice = &handle;
    r.pWavelengths = std::make_shared<double[]>(2);
    r.nWavelengthEntries = 2;
    r.nPixelCount = 5;
    LogCapture log;
    EXPECT_EQ(HidGetWavelengths(currentRecord(), &handle, out), SPEC_ERR_FAILED);
    r.nPixelCount = 2;
    r.pWavelengths[1] = 401.5;
    EXPECT_EQ(HidGetWavelengths(currentRecord(), &handle, out), SPEC_SUCCESS);
    EXPECT_EQ(out[1], 401.5);
    EXPECT_EQ(HidGetWavelengths(currentRecord(), &handle, nullptr), SPEC_ERR_FAILED);
}

}  // namespace
}  // namespace prismora
