// The settings commands of the maker's instruments on the wire (simulated
// instruments, output reports from the trace): LED selection, LED level,
// lamp power-off timer, integration time and wavelength compensation, with
// their pauses and what they store.
#include "PrismoraSim.h"
#include "1_common/clock.h"
#include "4_protocol/hid_protocol.h"
#include "support/hid_device_fixture.h"
#include "3_transport/hid_transport.h"

#include <gtest/gtest.h>

#include <chrono>

namespace prismora {
namespace {

using test::reportLine;

struct Report {
    uint8_t command, p1, p2;
};

class HidCommandTest : public test::SimHidTest {
protected:
    // Connects an instrument of this product id (information query done)
    // and clears its trace.
    int ready(uint16_t productId, const char* firmware = nullptr) {
        const int id = attach(productId);
        if (firmware) {
            EXPECT_EQ(SpecSim_SetProperty(id, "firmware", firmware), SPEC_SUCCESS);
        }
        EXPECT_EQ(connect(productId), SPEC_SUCCESS);
        clearTrace(id);
        return id;
    }
    void* handle() const { return currentRecord().hDevice; }
    std::vector<std::string> expected(std::initializer_list<Report> reports) const {
        std::vector<std::string> lines;
        for (const Report& r : reports)
            lines.push_back(reportLine(HidReportLength(currentRecord()), {r.command, r.p1, r.p2}));
        return lines;
    }
    // Nominal milliseconds an action took.
    template <typename Action>
    double timed(Action action) {
        const auto start = clock::SteadyClock::now();
        action();
        return clock::nominalMs(start, clock::SteadyClock::now());
    }
};

// --- LED selection -----------------------------------------------------------------

TEST_F(HidCommandTest, LedSelectionOnProductIds9_10And15) {
    struct Case {
        uint16_t productId;
        int selector;
        std::vector<Report> reports;
        int pauses;  // 50 ms pauses (20 ms for the level commands of 15)
        int levelPauses;
    };
    const std::vector<Report> off9 = {{0x41, 0, 0}, {0x42, 0, 0}, {0x43, 0, 0}};
    const std::vector<Report> off10 = {{0x41, 0, 0}};
    const std::vector<Report> off15 = {{0x41, 0, 0}, {0x45, 0, 0}};
    auto with = [](std::vector<Report> base, std::initializer_list<Report> more) {
        base.insert(base.end(), more);
        return base;
    };
    const Case cases[] = {
        {9, 0, off9, 3, 0},
        {9, 1, with(off9, {{0x41, 1, 0}}), 4, 0},
        {9, 2, with(off9, {{0x42, 1, 0}}), 4, 0},
        {9, 3, with(off9, {{0x43, 1, 0}}), 4, 0},
        {9, 4, with(off9, {{0x00, 1, 0}}), 4, 0},
        {9, 5, with(off9, {{0x00, 1, 0}}), 4, 0},
        {10, 0, off10, 1, 0},
        {10, 1, with(off10, {{0x41, 1, 0}}), 2, 0},
        {10, 2, with(off10, {{0x42, 1, 0}}), 2, 0},
        {10, 3, with(off10, {{0x43, 1, 0}}), 2, 0},
        {10, 4, with(off10, {{0x00, 1, 0}}), 2, 0},
        {10, 5, with(off10, {{0x00, 1, 0}}), 2, 0},
        {15, 0, off15, 1, 1},
        {15, 1, with(off15, {{0x41, 1, 0}}), 2, 1},
        {15, 2, with(off15, {{0x42, 1, 0}}), 2, 1},
        {15, 3, with(off15, {{0x43, 1, 0}}), 2, 1},
        {15, 4, with(off15, {{0x45, 50 + 27, 0}}), 1, 2},  // the level LED at nLedIntensity
        {15, 5, with(off15, {{0x00, 1, 0}}), 2, 1},
    };
    uint16_t connected = 0;
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("product id " + std::to_string(c.productId) + " selector " +
                     std::to_string(c.selector));
        if (c.productId != connected) {
            if (id) SpecSim_Detach(id);
            id = ready(c.productId);
            connected = c.productId;
        }
        clearTrace(id);
        int status = -99;
        const double ms =
            timed([&] { status = HidSelectLed(currentRecord(), handle(), c.selector); });
        EXPECT_EQ(status, SPEC_SUCCESS);
        std::vector<std::string> lines;
        for (const Report& r : c.reports)
            lines.push_back(reportLine(HidReportLength(currentRecord()), {r.command, r.p1, r.p2}));
        EXPECT_EQ(writes(id), lines);
        EXPECT_GE(ms, 0.95 * (c.pauses * kHidLedPauseMs + c.levelPauses * kHidLevelPauseMs));
        // Command 0x00 reads no reply: it is the last line of the trace.
        if (c.reports.back().command == 0x00) {
            EXPECT_EQ(test::hidSimTrace(id).back(), lines.back());
        }
    }
}

TEST_F(HidCommandTest, LedSelectionStopsAtTheFirstFailure) {
    const int id = ready(9);
    ASSERT_EQ(SpecSim_SetFault(id, "stall"), SPEC_SUCCESS);
    EXPECT_EQ(HidSelectLed(currentRecord(), handle(), 1), SPEC_ERR_TIMEOUT);
    // Three attempts of LED A off, nothing after them.
    EXPECT_EQ(writes(id), std::vector<std::string>(3, reportLine(65, {0x41, 0, 0})));

    EXPECT_EQ(HidSelectLed(currentRecord(), nullptr, 1), SPEC_ERR_FAILED);
    ASSERT_EQ(SpecSim_SetFault(id, "none"), SPEC_SUCCESS);
    clearTrace(id);
    currentRecord().nConnectionType = 1;
    int status = 0;
    const double ms = timed([&] { status = HidSelectLed(currentRecord(), handle(), 1); });
    EXPECT_EQ(status, SPEC_ERR_NOT_SUPPORTED);
    EXPECT_GE(ms, 0.95 * kHidLedPauseMs);
    EXPECT_TRUE(writes(id).empty());
}

// --- LED level ---------------------------------------------------------------------

TEST_F(HidCommandTest, LedLevelOnProductId15) {
    const int id = ready(15);
    struct Case {
        int level;
        uint8_t code;
    };
    for (const Case& c : {Case{0, 0}, Case{1, 28}, Case{100, 127}, Case{150, 127}, Case{-3, 0}}) {
        SCOPED_TRACE(c.level);
        clearTrace(id);
        int status = -99;
        const double ms =
            timed([&] { status = HidSetLedLevel(currentRecord(), handle(), c.level); });
        EXPECT_EQ(status, SPEC_SUCCESS);
        EXPECT_EQ(writes(id), expected({{0x45, c.code, 0}}));
        EXPECT_GE(ms, 0.95 * kHidLevelPauseMs);
    }
    EXPECT_EQ(HidSetLedLevel(currentRecord(), nullptr, 10), SPEC_ERR_FAILED);
}

TEST_F(HidCommandTest, LedLevelSendsNothingOnOtherModels) {
    for (uint16_t productId : {6, 9, 10, 13, 17, 26}) {
        SCOPED_TRACE(productId);
        const int id = ready(productId);
        EXPECT_EQ(HidSetLedLevel(currentRecord(), handle(), 50), SPEC_SUCCESS);
        EXPECT_TRUE(writes(id).empty());
        SpecSim_Detach(id);
    }
}

// --- lamp power-off timer ------------------------------------------------------------

TEST_F(HidCommandTest, LampTimerOnTheModelsThatHaveOne) {
    struct Case {
        int value;
        uint8_t low, high;
    };
    for (uint16_t productId : {17, 26}) {
        const int id = ready(productId);
        for (const Case& c : {Case{600, 0xF4, 0x01}, Case{-5, 0, 0}, Case{500, 0xF4, 0x01},
                              Case{120, 120, 0}, Case{0, 0, 0}}) {
            SCOPED_TRACE(std::to_string(productId) + " value " + std::to_string(c.value));
            clearTrace(id);
            int status = -99;
            const double ms = timed(
                [&] { status = HidSetLampPowerOffTimer(currentRecord(), handle(), c.value); });
            EXPECT_EQ(status, SPEC_SUCCESS);
            EXPECT_EQ(writes(id), expected({{0x45, c.low, c.high}}));
            EXPECT_EQ(currentRecord().settings.nLampPowerOffTime, c.value);  // unclamped
            EXPECT_GE(ms, 0.95 * kHidLampTimerPauseMs);
        }
        // A failed command still gives 0.
        ASSERT_EQ(SpecSim_SetFault(id, "stall"), SPEC_SUCCESS);
        EXPECT_EQ(HidSetLampPowerOffTimer(currentRecord(), handle(), 300), SPEC_SUCCESS);
        EXPECT_EQ(currentRecord().settings.nLampPowerOffTime, 300);
        SpecSim_Detach(id);
    }
}

TEST_F(HidCommandTest, LampTimerIsOnlyStoredElsewhere) {
    struct Case {
        uint16_t productId;
        bool pauses;
    };
    for (const Case& c : {Case{10, true}, Case{13, true}, Case{15, true}, Case{9, false}, Case{6, false}}) {
        SCOPED_TRACE(c.productId);
        const int id = ready(c.productId);
        int status = -99;
        const double ms =
            timed([&] { status = HidSetLampPowerOffTimer(currentRecord(), handle(), 600); });
        EXPECT_EQ(status, SPEC_SUCCESS);
        EXPECT_TRUE(writes(id).empty());
        EXPECT_EQ(currentRecord().settings.nLampPowerOffTime, 600);
        if (c.pauses) {
            EXPECT_GE(ms, 0.95 * kHidLampTimerPauseMs);
        }
        SpecSim_Detach(id);
    }
    // Wireless: stored, nothing sent.
    const int id = ready(17);
    currentRecord().nConnectionType = 1;
    EXPECT_EQ(HidSetLampPowerOffTimer(currentRecord(), handle(), 42), SPEC_SUCCESS);
    EXPECT_EQ(currentRecord().settings.nLampPowerOffTime, 42);
    EXPECT_TRUE(writes(id).empty());
    // Another vendor: nothing stored.
    currentRecord().nVendorId = kOceanVendorId;
    EXPECT_EQ(HidSetLampPowerOffTimer(currentRecord(), handle(), 7), SPEC_SUCCESS);
    EXPECT_EQ(currentRecord().settings.nLampPowerOffTime, 42);
    EXPECT_EQ(HidSetLampPowerOffTimer(currentRecord(), nullptr, 7), SPEC_ERR_FAILED);
}

// --- integration time ------------------------------------------------------------------

TEST(HidIntegrationTime, MillisecondsRoundHalfUpInUnsigned32Bits) {
    EXPECT_EQ(HidIntegrationMilliseconds(1499), 1u);
    EXPECT_EQ(HidIntegrationMilliseconds(1500), 2u);
    EXPECT_EQ(HidIntegrationMilliseconds(300000), 300u);
    EXPECT_EQ(HidIntegrationMilliseconds(0), 0u);
    EXPECT_EQ(HidIntegrationMilliseconds(0xFFFFFFFFu), 0u);  // the sum wraps
}

TEST_F(HidCommandTest, IntegrationTimeOnTheWire) {
    struct Case {
        uint16_t productId;
        uint32_t microseconds;
        uint8_t low, high;
    };
    const Case cases[] = {
        {6, 1499, 1, 0},    {6, 1500, 2, 0},       {6, 300000, 44, 0},  // one byte on product id 6
        {9, 1499, 1, 0},    {9, 300000, 0x2C, 1},  {9, 5000000, 0x88, 0x13},
        {26, 30000, 30, 0}, {10, 1000000, 0xE8, 0x03},
    };
    uint16_t connected = 0;
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.productId) + " " + std::to_string(c.microseconds));
        if (c.productId != connected) {
            if (id) SpecSim_Detach(id);
            id = ready(c.productId);
            connected = c.productId;
        }
        clearTrace(id);
        int status = -99;
        const double ms = timed(
            [&] { status = HidSendIntegrationTime(currentRecord(), handle(), c.microseconds); });
        EXPECT_EQ(status, SPEC_SUCCESS);
        EXPECT_EQ(writes(id), expected({{0x04, c.low, c.high}}));
        if (c.productId != 6) {
            EXPECT_GE(ms, 0.95 * kHidIntegrationPauseMs);
        }
    }
}

TEST_F(HidCommandTest, IntegrationTimeOnAWirelessRecordStillPauses) {
    const int id = ready(9);
    currentRecord().nConnectionType = 2;
    int status = 0;
    const double ms =
        timed([&] { status = HidSendIntegrationTime(currentRecord(), handle(), 30000); });
    EXPECT_EQ(status, SPEC_ERR_NOT_SUPPORTED);
    EXPECT_GE(ms, 0.95 * kHidIntegrationPauseMs);
    EXPECT_TRUE(writes(id).empty());
}

// --- wavelength compensation -------------------------------------------------------------

TEST(HidFirmwareNumber, LeadingDecimalNumber) {
    EXPECT_DOUBLE_EQ(HidFirmwareNumber("2.05"), 2.05);
    EXPECT_DOUBLE_EQ(HidFirmwareNumber("2.50"), 2.5);
    EXPECT_DOUBLE_EQ(HidFirmwareNumber("10.00"), 10.0);
    EXPECT_DOUBLE_EQ(HidFirmwareNumber("3"), 3.0);
    EXPECT_DOUBLE_EQ(HidFirmwareNumber("2.5x"), 2.5);
    EXPECT_DOUBLE_EQ(HidFirmwareNumber(""), 0.0);
    EXPECT_DOUBLE_EQ(HidFirmwareNumber("v2"), 0.0);
}

TEST_F(HidCommandTest, WavelengthCompensationByModelAndFirmware) {
    struct Case {
        uint16_t productId;
        const char* firmware;
        bool sent;
    };
    const Case cases[] = {
        {9, "2.05", false}, {9, "2.49", false}, {9, "2.50", true}, {9, "3.00", true},
        {10, "1.00", true}, {13, "1.00", true}, {15, "2.05", true}, {17, "1.00", true},
        {26, "2.05", true}, {6, "2.50", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.productId) + " firmware " + c.firmware);
        const int id = ready(c.productId, c.firmware);
        ASSERT_STREQ(currentRecord().szFirmwareVersion, c.firmware);
        EXPECT_EQ(HidSetWavelengthCompensation(currentRecord(), handle(), 1), SPEC_SUCCESS);
        if (c.sent)
            EXPECT_EQ(writes(id), expected({{0xAB, 1, 0}}));
        else
            EXPECT_TRUE(writes(id).empty());
        EXPECT_EQ(currentRecord().settings.bWavelengthCompensation, c.sent ? 1 : 0);
        SpecSim_Detach(id);
    }
}

TEST_F(HidCommandTest, WavelengthCompensationIsStoredOnlyWhenAccepted) {
    const int id = ready(10);
    ASSERT_EQ(HidSetWavelengthCompensation(currentRecord(), handle(), 1), SPEC_SUCCESS);
    ASSERT_EQ(SpecSim_SetFault(id, "stall"), SPEC_SUCCESS);
    EXPECT_EQ(HidSetWavelengthCompensation(currentRecord(), handle(), 0), SPEC_ERR_TIMEOUT);
    EXPECT_EQ(currentRecord().settings.bWavelengthCompensation, 1);
    ASSERT_EQ(SpecSim_SetFault(id, "none"), SPEC_SUCCESS);
    clearTrace(id);
    currentRecord().nConnectionType = 1;
    EXPECT_EQ(HidSetWavelengthCompensation(currentRecord(), handle(), 0), SPEC_ERR_NOT_SUPPORTED);
    EXPECT_TRUE(writes(id).empty());
    EXPECT_EQ(HidSetWavelengthCompensation(currentRecord(), nullptr, 0), SPEC_ERR_FAILED);
}

}  // namespace
}  // namespace prismora
