// The HID exchanges (command with acknowledgement, request with reply), the
// information query and its decoding, and the spectrum decoding, against
// scripted and simulated instruments.
#include "PrismoraSim.h"
#include "1_common/clock.h"
#include "2_device/model_tables.h"
#include "4_protocol/hid_protocol.h"
#include "support/hid_device_fixture.h"
#include "support/sim_scope.h"
#include "support/log_capture.h"
#include "3_transport/backends.h"
#include "3_transport/hid_transport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace prismora {
namespace {

using test::FakeHidBackend;
using test::reportLine;
using HidProtocolSimTest = test::SimHidTest;

size_t countLines(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// --- information query, simulated ------------------------------------------------

TEST_F(HidProtocolSimTest, InformationQueryOnEveryProductId) {
    struct Case {
        uint16_t productId;
        int wavelengthMax;
        int pixels;
        int rawPixels;  // from the model values
    };
    const Case cases[] = {
        {6, 725, 256, 256},    {9, 900, 1792, 1792},  {10, 850, 1792, 1792}, {13, 900, 1792, 1792},
        {15, 850, 1792, 1792}, {17, 950, 1792, 1792}, {26, 950, 1792, 1792},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.productId);
        const int id = attach(c.productId, "12345");
        test::LogCapture log;
        ASSERT_EQ(connect(c.productId), SPEC_SUCCESS);
        const std::vector<std::string> lines = log.lines();

        const size_t length = c.productId == 6 || c.productId == 26 ? 9 : 65;
        EXPECT_EQ(writes(id), (std::vector<std::string>{reportLine(length, {0x00, 0, 0}),
                                                         reportLine(length, {0x01, 0, 0})}));
        const SpecDeviceRecord& r = currentRecord();
        EXPECT_STREQ(r.szSerialNumber, "SP_00012345");
        EXPECT_STREQ(r.szFirmwareVersion, "2.50");
        EXPECT_EQ(r.nWavelengthMax, c.wavelengthMax);
        EXPECT_EQ(r.nPixelCount, c.pixels);
        EXPECT_EQ(r.nRawPixelCount, c.rawPixels);
        EXPECT_EQ(lines, (std::vector<std::string>{"Serial NumberSP_00012345"}));
        SpecSim_Detach(id);
    }
}

TEST_F(HidProtocolSimTest, TheLargerWavelengthLimitWins) {
    // The instrument reports its lower limit (380) and its upper one.
    const int id = attach(9);
    ASSERT_EQ(SpecSim_SetProperty(id, "wavelength-max", "350"), SPEC_SUCCESS);
    ASSERT_EQ(connect(9), SPEC_SUCCESS);
    EXPECT_EQ(currentRecord().nWavelengthMax, 380);
}

TEST_F(HidProtocolSimTest, LowResolutionModeChoosesTheHalfSizeCommands) {
    setHighResolutionMode(0);
    attach(17);
    ASSERT_EQ(connect(17), SPEC_SUCCESS);
    const SpecDeviceRecord& r = currentRecord();
    EXPECT_EQ(r.nRawPixelCount, 896);
    EXPECT_EQ(r.nLightSpectrumCommand, 0x36);
    EXPECT_EQ(r.nDarkSpectrumCommand, 0xA6);
    EXPECT_EQ(r.nWavelengthArrayCommand, 0x05);
    setHighResolutionMode(1);
}

TEST_F(HidProtocolSimTest, AFailedInformationRequestIsLoggedAndReturned) {
    struct Case {
        const char* fault;
        int status;
    };
    const Case cases[] = {{"no-reply", SPEC_ERR_TIMEOUT}, {"short-reply", SPEC_ERR_TIMEOUT},
                          {"stall", SPEC_ERR_TIMEOUT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const int id = attach(26);
        ASSERT_EQ(SpecSim_SetFault(id, c.fault), SPEC_SUCCESS);
        test::LogCapture log;
        EXPECT_EQ(connect(26), c.status);
        EXPECT_EQ(test::findLine(log.lines(), "GOT ERROR ON INFO" + std::to_string(c.status)), 0);
        const SpecDeviceRecord& r = currentRecord();
        EXPECT_STREQ(r.szSerialNumber, "");
        EXPECT_STREQ(r.szFirmwareVersion, "");
        EXPECT_EQ(r.nWavelengthMax, 0);
        EXPECT_EQ(r.nRawPixelCount, 1792);  // the model values were applied first
        SpecSim_Detach(id);
    }
}

TEST_F(HidProtocolSimTest, WirelessAndForeignRecordsAreRefused) {
    const int id = attach(15);
    ASSERT_NE(open(15), nullptr);
    currentRecord().nConnectionType = 1;
    EXPECT_EQ(HidSetupDeviceInfo(&currentRecord()), SPEC_ERR_NOT_SUPPORTED);
    EXPECT_EQ(currentRecord().nRawPixelCount, 1792);
    EXPECT_EQ(HidSendCommand(currentRecord(), currentRecord().hDevice, 0x41, 1, 0),
              SPEC_ERR_NOT_SUPPORTED);
    uint8_t reply[16];
    EXPECT_EQ(HidRequest(currentRecord(), currentRecord().hDevice, 0x01, sizeof reply, reply),
              SPEC_ERR_NOT_SUPPORTED);
    EXPECT_TRUE(writes(id).empty());

    currentRecord().nConnectionType = 0;
    currentRecord().nVendorId = kOceanVendorId;
    EXPECT_EQ(HidSetupDeviceInfo(&currentRecord()), SPEC_ERR_FAILED);
    EXPECT_EQ(HidSetupDeviceInfo(nullptr), SPEC_ERR_FAILED);
    EXPECT_TRUE(writes(id).empty());
}

// --- information reply decoding, exact bytes ----------------------------------------

TEST(HidInformationReply, DecodesSerialFirmwarePixelsAndLimit) {
    struct Case {
        uint8_t serial[3];
        uint8_t pixels[2];
        uint8_t limits[4];
        uint8_t firmware[2];
        const char* serialText;
        int pixelCount;
        int wavelengthMax;
        const char* firmwareText;
    };
    const Case cases[] = {
        {{0x00, 0x30, 0x39}, {0x07, 0x00}, {0x03, 0x84, 0x03, 0xB6}, {2, 5}, "SP_00012345", 1792, 950, "2.05"},
        {{0xFF, 0xFF, 0xFF}, {0x01, 0x00}, {0x03, 0xB6, 0x03, 0x84}, {2, 50}, "SP_16777215", 256, 950, "2.50"},
        {{0x00, 0x00, 0x00}, {0x03, 0x80}, {0x00, 0x00, 0x02, 0xD5}, {10, 0}, "SP_00000000", 896, 725, "10.00"},
        // Values no instrument has are taken as they come (the wavelength
        // table decides the usable pixels; a limit of 0 is handled there).
        {{0x00, 0x00, 0x01}, {0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}, {1, 0}, "SP_00000001", 0, 0, "1.00"},
        {{0x12, 0x34, 0x56}, {0xFF, 0xFF}, {0xFF, 0xFF, 0x00, 0x07}, {0, 99}, "SP_01193046", 65535, 65535, "0.99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serialText);
        FakeHidBackend backend;
        ScopedHidBackend scoped(backend);
        FakeHidBackend::Device& d = backend.add(26, "p");
        test::makeCurrentHidRecord(&d, 26, "p");
        std::vector<uint8_t> reply(16, 0xEE);
        reply[0] = 0x01;
        std::copy_n(c.serial, 3, reply.begin() + 1);
        std::copy_n(c.pixels, 2, reply.begin() + 4);
        std::copy_n(c.limits, 4, reply.begin() + 8);
        std::copy_n(c.firmware, 2, reply.begin() + 14);
        // 9-byte reports: the 16 reply bytes come in two reports.
        d.reads.push_back(FakeHidBackend::report(9, std::vector<uint8_t>(reply.begin(), reply.begin() + 8)));
        d.reads.push_back(FakeHidBackend::report(9, std::vector<uint8_t>(reply.begin() + 8, reply.end())));

        ASSERT_EQ(HidSetupDeviceInfo(&currentRecord()), SPEC_SUCCESS);
        const SpecDeviceRecord& r = currentRecord();
        EXPECT_STREQ(r.szSerialNumber, c.serialText);
        EXPECT_EQ(r.nPixelCount, c.pixelCount);
        EXPECT_EQ(r.nWavelengthMax, c.wavelengthMax);
        EXPECT_STREQ(r.szFirmwareVersion, c.firmwareText);
        ASSERT_EQ(d.writes.size(), 2u);  // 0x00 (no reply read), then 0x01
        EXPECT_EQ(d.writes[0][1], 0x00);
        EXPECT_EQ(d.writes[1][1], 0x01);
        EXPECT_EQ(d.readTimeouts.size(), 2u);
    }
}

// --- exchanges ------------------------------------------------------------------------

class HidExchangeTest : public ::testing::Test {
protected:
    void SetUp() override { test::makeCurrentHidRecord(&device, 9, "p"); }
    FakeHidBackend backend;
    ScopedHidBackend scoped{backend};
    FakeHidBackend::Device& device = backend.add(9, "p");
};

TEST_F(HidExchangeTest, SendCommandRetriesThreeTimesAndReadsTheAcknowledgement) {
    struct Case {
        std::vector<int> writeStatuses;
        uint8_t command;
        int status;
        size_t writes;
        size_t reads;
    };
    const Case cases[] = {
        {{}, 0x41, SPEC_SUCCESS, 1, 1},
        {{}, 0x00, SPEC_SUCCESS, 1, 0},  // command 0x00 has no reply
        {{SPEC_ERR_TIMEOUT, EIO}, 0x41, SPEC_SUCCESS, 3, 1},
        {{SPEC_ERR_TIMEOUT, EIO, ENODEV}, 0x41, ENODEV, 3, 0},
        {{EIO, EIO, SPEC_ERR_TIMEOUT}, 0x00, SPEC_ERR_TIMEOUT, 3, 0},
    };
    for (const Case& c : cases) {
        device.writes.clear();
        device.readTimeouts.clear();
        device.writeStatuses = c.writeStatuses;
        device.reads.clear();
        device.reads.push_back(FakeHidBackend::report(65, {0x41}));
        EXPECT_EQ(HidSendCommand(currentRecord(), &device, c.command, 1, 0), c.status);
        EXPECT_EQ(device.writes.size(), c.writes);
        EXPECT_EQ(device.readTimeouts.size(), c.reads);
    }
    // A missing acknowledgement is not reported.
    device.writeStatuses.clear();
    device.reads.clear();
    EXPECT_EQ(HidSendCommand(currentRecord(), &device, 0x41, 1, 0), SPEC_SUCCESS);
}

TEST_F(HidExchangeTest, RequestSucceedsOnlyWithTheWholeReply) {
    uint8_t reply[100];
    std::vector<uint8_t> payload(64, 0x11);

    // Two reports for 100 bytes.
    device.reads.push_back(FakeHidBackend::report(65, payload));
    device.reads.push_back(FakeHidBackend::report(65, payload));
    EXPECT_EQ(HidRequest(currentRecord(), &device, 0x40, sizeof reply, reply), SPEC_SUCCESS);
    EXPECT_EQ(device.writes.back()[1], 0x40);
    EXPECT_EQ(device.writes.back()[2], 0);
    EXPECT_EQ(device.writes.back()[3], 0);

    // The instrument stops early (an empty report): a short reply fails.
    device.reads.push_back(FakeHidBackend::report(65, payload));
    device.reads.push_back(FakeHidBackend::Read{0, {0x00}});
    EXPECT_EQ(HidRequest(currentRecord(), &device, 0x40, sizeof reply, reply), SPEC_ERR_TIMEOUT);

    // Silence after the first report: the read's time-out.
    device.reads.push_back(FakeHidBackend::report(65, payload));
    EXPECT_EQ(HidRequest(currentRecord(), &device, 0x40, sizeof reply, reply), SPEC_ERR_TIMEOUT);

    // Gone mid-reply: the read's error.
    device.reads.push_back(FakeHidBackend::report(65, payload));
    device.reads.push_back(FakeHidBackend::Read{ENODEV, {}});
    EXPECT_EQ(HidRequest(currentRecord(), &device, 0x40, sizeof reply, reply), ENODEV);

    // All three writes fail: the last write status, nothing read.
    device.writeStatuses.assign(device.writes.size(), 0);
    device.writeStatuses.insert(device.writeStatuses.end(), {EIO, EIO, EPIPE});
    const size_t reads = device.readTimeouts.size();
    EXPECT_EQ(HidRequest(currentRecord(), &device, 0x40, sizeof reply, reply), EPIPE);
    EXPECT_EQ(device.readTimeouts.size(), reads);

    EXPECT_EQ(HidRequest(currentRecord(), &device, 0x40, 16, nullptr), SPEC_ERR_FAILED);
    EXPECT_EQ(HidRequest(currentRecord(), &device, 0x00, 0, nullptr), SPEC_SUCCESS);
}

// --- exchanges, simulated -------------------------------------------------------------

TEST_F(HidProtocolSimTest, TimeOutsOfCommandsAndRequestsStayWithinTheScaledLimits) {
    const int id = attach(9);
    ASSERT_EQ(connect(9), SPEC_SUCCESS);
    void* handle = currentRecord().hDevice;
    const size_t length = HidReportLength(currentRecord());
    uint8_t reply[16];

    struct Case {
        const char* fault;
        bool request;
        int status;
        size_t writes;
        double nominalMs;  // the time the exchange must take at least
    };
    const Case cases[] = {
        {"stall", false, SPEC_ERR_TIMEOUT, 3, 3 * kHidWriteTimeoutMs},
        {"stall", true, SPEC_ERR_TIMEOUT, 3, 3 * kHidWriteTimeoutMs},
        {"no-reply", false, SPEC_SUCCESS, 1, kHidReadTimeoutMs},  // the missing ack is dropped
        {"no-reply", true, SPEC_ERR_TIMEOUT, 1, kHidReadTimeoutMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + (c.request ? " request" : " command"));
        ASSERT_EQ(SpecSim_SetFault(id, c.fault), SPEC_SUCCESS);
        clearTrace(id);
        const auto start = clock::SteadyClock::now();
        const int status = c.request
                               ? HidRequest(currentRecord(), handle, 0x01, sizeof reply, reply)
                               : HidSendCommand(currentRecord(), handle, 0x41, 1, 0);
        const auto end = clock::SteadyClock::now();
        EXPECT_EQ(status, c.status);
        const std::string line = reportLine(length, {static_cast<uint8_t>(c.request ? 0x01 : 0x41),
                                                     static_cast<uint8_t>(c.request ? 0 : 1), 0});
        EXPECT_EQ(writes(id), std::vector<std::string>(c.writes, line));
        EXPECT_GE(clock::nominalMs(start, end), c.nominalMs * 0.95);
        EXPECT_LT(end - start, std::chrono::seconds(5));
    }
}

// The simulated backend, with the instrument unplugged right after the host
// has read its `afterReads`-th input report: the middle of a reply, at a
// point that no thread scheduling can move.
class UnplugAfterReads final : public transport::HidBackend {
public:
    UnplugAfterReads(int simId, int afterReads) : simId_(simId), left_(afterReads) {}
    bool unplugged() const { return unplugged_; }

    const char* name() const override { return sim_.name(); }
    std::vector<std::string> enumerate(uint16_t vendorId, uint16_t productId) override {
        return sim_.enumerate(vendorId, productId);
    }
    bool installationPending() override { return sim_.installationPending(); }
    int open(const std::string& path, transport::HidHandle* handle) override {
        return sim_.open(path, handle);
    }
    int writeReport(transport::HidHandle handle, const uint8_t* report, size_t length,
                    int timeoutMs) override {
        return sim_.writeReport(handle, report, length, timeoutMs);
    }
    int readReport(transport::HidHandle handle, uint8_t* buffer, size_t length, int timeoutMs,
                   size_t* received) override {
        const int status = sim_.readReport(handle, buffer, length, timeoutMs, received);
        if (status == SPEC_SUCCESS && left_ > 0 && --left_ == 0) {
            unplugged_ = SpecSim_SetFault(simId_, "unplug") == SPEC_SUCCESS;
        }
        return status;
    }
    void flushInput(transport::HidHandle handle) override { sim_.flushInput(handle); }
    void close(transport::HidHandle handle) override { sim_.close(handle); }

private:
    transport::HidBackend& sim_ = transport::hid();  // the simulated one here
    const int simId_;
    int left_;
    bool unplugged_ = false;
};

TEST_F(HidProtocolSimTest, AnUnplugMidReplyIsAnErrorNeverStaleBytes) {
    PRISMORA_SKIP_AT_KERNEL_LEVEL("the kernel takes input reports as they come, not per host read");
    const int id = attach(9);
    ASSERT_EQ(connect(9), SPEC_SUCCESS);
    void* handle = currentRecord().hDevice;
    clearTrace(id);

    // The reply to a spectrum request is 56 reports; the third is the last.
    // At the real time scale the request's 4000 ms read limit cannot run
    // out on a busy machine before the unplug is seen.
    ASSERT_EQ(SpecSim_SetTimeScale(1.0), SPEC_SUCCESS);
    UnplugAfterReads backend(id, 3);
    std::vector<uint8_t> reply(2 * 1792 + 1, 0xCD);
    int status = SPEC_SUCCESS;
    {
        ScopedHidBackend scoped(backend);
        status = HidRequest(currentRecord(), handle, 0x40, 2 * 1792, reply.data());
    }
    ASSERT_TRUE(backend.unplugged());
    EXPECT_EQ(countLines(test::hidSimTrace(id), "R 65"), 3u);
    EXPECT_NE(status, SPEC_SUCCESS);
    EXPECT_NE(status, SPEC_ERR_TIMEOUT);
    // Later exchanges fail too; nothing left over is handed out.
    EXPECT_NE(HidRequest(currentRecord(), handle, 0x01, 16, reply.data()), SPEC_SUCCESS);
    EXPECT_FALSE(HidIsPresent(currentRecord()));
}

TEST_F(HidProtocolSimTest, CommandsReadTheirAcknowledgementExceptCommandZero) {
    const int id = attach(26);
    ASSERT_EQ(connect(26), SPEC_SUCCESS);
    void* handle = currentRecord().hDevice;
    clearTrace(id);
    ASSERT_EQ(HidSendCommand(currentRecord(), handle, 0x00, 1, 0), SPEC_SUCCESS);
    ASSERT_EQ(HidSendCommand(currentRecord(), handle, 0x41, 1, 0), SPEC_SUCCESS);
    EXPECT_EQ(test::hidSimTrace(id), (std::vector<std::string>{reportLine(9, {0x00, 1, 0}),
                                                               reportLine(9, {0x41, 1, 0}),
                                                               "R 9"}));
}

// --- spectrum decoding ------------------------------------------------------------------

TEST(HidSpectrumDecoding, BothFormatsAndNothingForOtherFamilies) {
    const uint8_t raw[] = {0xC1, 0x23, 0x00, 0x00, 0xFF, 0xFF, 0x3F, 0xFF};
    struct Case {
        SpecDeviceFamily family;
        double values[4];
    };
    const Case cases[] = {
        {kFamilyPrismora, {291, 0, 16383, 16383}},
        {kFamilyPrismoraPlus, {0x23C1, 0, 65535, 0xFF3F}},
        {kFamilyUvSpec, {0x23C1, 0, 65535, 0xFF3F}},
        {kFamilyEmissionsSpec, {0x23C1, 0, 65535, 0xFF3F}},
        {kFamilyFluorometer, {0x23C1, 0, 65535, 0xFF3F}},
        {kFamilyNavrelPrismoraPlus, {0x23C1, 0, 65535, 0xFF3F}},
        {kFamilyNavrelVisible, {0x23C1, 0, 65535, 0xFF3F}},
        {kFamilyOceanUsb2000, {-1, -1, -1, -1}},
        {kFamilyNone, {-1, -1, -1, -1}},
    };
    for (const Case& c : cases) {
        double values[5] = {-1, -1, -1, -1, -1};
        HidDecodeSpectrum(c.family, raw, 4, values);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(values[i], c.values[i]) << c.family << " " << i;
        EXPECT_EQ(values[4], -1) << "nothing past the count";
    }
    // The current record's model chooses the format.
    test::makeCurrentHidRecord(nullptr, 6);
    double values[1] = {};
    HidDecodeSpectrum(currentRecord(), raw, 1, values);
    EXPECT_EQ(values[0], 291);
}

TEST_F(HidProtocolSimTest, SimulatedSpectraDecodeInTheirModelsRange) {
    struct Case {
        uint16_t productId;
        double fullScale;
    };
    for (const Case& c : {Case{6, 1023}, Case{9, 65535}, Case{26, 65535}}) {
        SCOPED_TRACE(c.productId);
        const int id = attach(c.productId);
        ASSERT_EQ(connect(c.productId), SPEC_SUCCESS);
        const SpecDeviceRecord& r = currentRecord();
        const size_t n = static_cast<size_t>(r.nRawPixelCount);
        std::vector<uint8_t> raw(2 * n + 1);
        ASSERT_EQ(
            HidRequest(currentRecord(), r.hDevice, r.nLightSpectrumCommand, 2 * n, raw.data()),
            SPEC_SUCCESS);
        std::vector<double> values(n, -1.0);
        HidDecodeSpectrum(currentRecord(), raw.data(), n, values.data());
        double highest = 0.0;
        for (double v : values) {
            EXPECT_GE(v, 0.0);
            EXPECT_LE(v, c.fullScale);
            highest = std::max(highest, v);
        }
        EXPECT_GT(highest, 0.0);
        SpecSim_Detach(id);
    }
}

}  // namespace
}  // namespace prismora
