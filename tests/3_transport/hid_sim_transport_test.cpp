// HID transport against simulated instruments: enumeration and opening of
// every product id, report lengths on the wire, flushing, time-outs within
// the scaled limits, and unplugging.
#include "PrismoraSim.h"
#include "1_common/clock.h"
#include "support/hid_device_fixture.h"
#include "support/sim_scope.h"
#include "3_transport/hid_transport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

namespace prismora {
namespace {

using test::reportLine;
using HidSimTransportTest = test::SimHidTest;

TEST_F(HidSimTransportTest, EveryProductIdOpensAndExchangesReportsOfItsLength) {
    for (uint16_t productId : kMakerProductIds) {
        SCOPED_TRACE(productId);
        const int id = attach(productId);
        void* handle = open(productId);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(HidFindDevicePaths(productId).size(), 1u);
        EXPECT_TRUE(HidIsPresent(currentRecord()));

        const size_t length = test::currentReportLength();
        EXPECT_EQ(length, productId == 6 || productId == 26 ? 9u : 65u);
        ASSERT_EQ(HidWriteReport(handle, test::currentReportLength(), 0x41, 1, 0), SPEC_SUCCESS);
        uint8_t ack = 0;
        size_t collected = 0;
        ASSERT_EQ(HidReadBytes(handle, test::currentReportLength(), &ack, 1, &collected),
                  SPEC_SUCCESS);
        EXPECT_EQ(collected, 1u);
        EXPECT_EQ(ack, 0x41);
        EXPECT_EQ(writes(id), (std::vector<std::string>{reportLine(length, {0x41, 1, 0})}));
        const std::vector<std::string> trace = test::hidSimTrace(id);
        ASSERT_EQ(trace.size(), 2u);
        EXPECT_EQ(trace[1], "R " + std::to_string(length));
    }
}

TEST_F(HidSimTransportTest, AtMostFourPerProductIdAndPendingInstallationsStayClosed) {
    PRISMORA_SKIP_AT_KERNEL_LEVEL("Linux has no pending installation (hidapi backend)");
    int last = 0;
    for (int i = 0; i < 5; ++i) last = attach(9);
    std::array<HidDeviceEntry, kHidMaxDevicesPerProduct> entries;
    int count = 0;
    ASSERT_EQ(HidOpenDevices(9, true, entries, &count), SPEC_SUCCESS);
    EXPECT_EQ(count, 4);
    for (const HidDeviceEntry& e : entries) {
        EXPECT_NE(e.handle, nullptr);
        opened_.push_back(e.handle);
    }

    ASSERT_EQ(HidOpenDevices(9, false, entries, &count), SPEC_SUCCESS);
    EXPECT_EQ(count, 4);
    for (const HidDeviceEntry& e : entries) EXPECT_EQ(e.handle, nullptr);

    ASSERT_EQ(SpecSim_SetProperty(last, "installation-pending", "1"), SPEC_SUCCESS);
    ASSERT_EQ(HidOpenDevices(9, true, entries, &count), SPEC_SUCCESS);
    EXPECT_EQ(count, 4);
    for (const HidDeviceEntry& e : entries) EXPECT_EQ(e.handle, nullptr);

    EXPECT_EQ(HidOpenDevices(10, true, entries, &count), SPEC_SUCCESS);
    EXPECT_EQ(count, 0);
}

TEST_F(HidSimTransportTest, TheFlushDropsWhatAnEarlierExchangeLeftBehind) {
    PRISMORA_SKIP_AT_KERNEL_LEVEL("the 20 ms pause is 1 ms of real time; the emulated report path can lag more on a busy machine");
    attach(9);
    void* handle = open(9);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(HidWriteReport(handle, test::currentReportLength(), 0x41, 1, 0),
              SPEC_SUCCESS);  // its ack is never read
    clock::sleepMs(20);
    ASSERT_EQ(HidWriteReport(handle, test::currentReportLength(), 0x01, 0, 0), SPEC_SUCCESS);
    uint8_t reply[16] = {};
    ASSERT_EQ(HidReadBytes(handle, test::currentReportLength(), reply, sizeof reply), SPEC_SUCCESS);
    EXPECT_EQ(reply[0], 0x01);  // the information reply, not the old acknowledgement
}

TEST_F(HidSimTransportTest, SilentAndStalledInstrumentsTimeOutWithinTheScaledLimits) {
    const int id = attach(26);
    void* handle = open(26);
    ASSERT_NE(handle, nullptr);

    struct Case {
        const char* fault;
        bool write;  // the write times out (else the read does)
        double limitMs;
    };
    const Case cases[] = {
        {"no-reply", false, kHidReadTimeoutMs},
        {"stall", true, kHidWriteTimeoutMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_EQ(SpecSim_SetFault(id, c.fault), SPEC_SUCCESS);
        const auto start = clock::SteadyClock::now();
        int status = HidWriteReport(handle, test::currentReportLength(), 0x01, 0, 0);
        if (!c.write) {
            ASSERT_EQ(status, SPEC_SUCCESS);
            uint8_t reply[16];
            size_t collected = 99;
            status =
                HidReadBytes(handle, test::currentReportLength(), reply, sizeof reply, &collected);
            EXPECT_EQ(collected, 0u);
        }
        const auto end = clock::SteadyClock::now();
        EXPECT_EQ(status, SPEC_ERR_TIMEOUT);
        // Not before the limit, and not far beyond it (generous margin).
        EXPECT_GE(clock::nominalMs(start, end), c.limitMs * 0.95);
        EXPECT_LT(end - start, std::chrono::seconds(3));
        ASSERT_EQ(SpecSim_SetFault(id, "none"), SPEC_SUCCESS);
    }
}

TEST_F(HidSimTransportTest, UnpluggedInstrumentsGiveErrorsNotQueuedReports) {
    const int id = attach(9);
    void* handle = open(9);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(HidWriteReport(handle, test::currentReportLength(), 0x01, 0, 0), SPEC_SUCCESS);
    clock::sleepMs(20);  // the reply is waiting in the queue
    ASSERT_EQ(SpecSim_SetFault(id, "unplug"), SPEC_SUCCESS);

    uint8_t reply[16] = {};
    size_t collected = 99;
    const int status =
        HidReadBytes(handle, test::currentReportLength(), reply, sizeof reply, &collected);
    EXPECT_NE(status, SPEC_SUCCESS);
    EXPECT_NE(status, SPEC_ERR_TIMEOUT);  // an error of its own, not a silence
    EXPECT_EQ(collected, 0u);
    EXPECT_EQ(reply[0], 0);
    EXPECT_NE(HidWriteReport(handle, test::currentReportLength(), 0x01, 0, 0), SPEC_SUCCESS);
    EXPECT_FALSE(HidIsPresent(currentRecord()));
    EXPECT_TRUE(HidFindDevicePaths(9).empty());
}

}  // namespace
}  // namespace prismora
