// Integration time, light source, LED and channel controls through the
// exports, checked by the bytes the simulated instruments receive.
#include "PrismoraSDK.h"
#include "PrismoraSim.h"
#include "2_device/device_record.h"
#include "3_transport/ocean_transport.h"
#include "support/hid_device_fixture.h"
#include "support/sim_scope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace prismora {
namespace {

using test::reportLine;
using test::SimScope;

constexpr unsigned short kMaker = 0x1C6B;
constexpr unsigned short kOcean = 0x2457;

class Controls : public ::testing::Test {
protected:
    void open(unsigned short vendor, unsigned short product) {
        id = sim.attach(vendor, product);
        handle = test::discoverDevice(vendor == kOcean ? 47056 : 0);
        ASSERT_NE(handle, nullptr);
        SpecSim_ClearTrace(id);
    }
    std::vector<std::string> writes() { return test::traceWrites(id); }
    bool sent(const std::string& line) {
        const auto w = writes();
        return std::find(w.begin(), w.end(), line) != w.end();
    }
    int integrationTime() {
        int t = -1;
        EXPECT_EQ(Spec_GetIntegrationTime(handle, &t), SPEC_SUCCESS);
        return t;
    }

    SimScope sim{0.001};
    int id = 0;
    void* handle = nullptr;
};

struct TimeCase {
    unsigned short vendor, product;
    int requestUs;
    int status;
    int storedUs;           // -1: unchanged
    const char* sentLine;   // nullptr: nothing sent
};

class IntegrationTime : public Controls, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(IntegrationTime, IsRaisedToTheMinimumEncodedPerFamilyAndStored) {
    const TimeCase c = GetParam();
    open(c.vendor, c.product);
    const int before = integrationTime();
    EXPECT_EQ(Spec_SetIntegrationTime(handle, c.requestUs), c.status);
    EXPECT_EQ(integrationTime(), c.storedUs < 0 ? before : c.storedUs);
    const auto w = writes();
    if (c.sentLine) {
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w.front(), c.sentLine);
    } else {
        EXPECT_TRUE(w.empty()) << "nothing sent";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Models, IntegrationTime,
    ::testing::Values(
        TimeCase{kOcean, 0x1012, 5000000, 0, 5000000, "W 01 02 40 4b 4c 00"},
        TimeCase{kOcean, 0x1012, 70000000, SPEC_ERR_INVALID_ARGUMENT, -1, nullptr},
        // Family 1 counts milliseconds in 16 bits: a time it cannot carry is
        // refused, so the stored time is always the instrument's.
        TimeCase{kOcean, 0x1002, 70000000, SPEC_ERR_INVALID_ARGUMENT, -1, nullptr},
        TimeCase{kOcean, 0x1002, 65535500, SPEC_ERR_INVALID_ARGUMENT, -1, nullptr},
        TimeCase{kOcean, 0x1002, 65535499, 0, 65535499, "W 02 02 ff ff"},
        TimeCase{kOcean, 0x1002, INT_MAX, SPEC_ERR_INVALID_ARGUMENT, -1, nullptr},
        TimeCase{kOcean, 0x1002, -1, SPEC_ERR_INVALID_ARGUMENT, -1, nullptr},
        TimeCase{kOcean, 0x1014, INT_MIN, SPEC_ERR_INVALID_ARGUMENT, -1, nullptr},
        TimeCase{kOcean, 0x1012, -1, SPEC_ERR_INVALID_ARGUMENT, -1, nullptr},
        TimeCase{kOcean, 0x1002, 1000, 0, 5000, "W 02 02 05 00"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(Controls, HidIntegrationTimeReportsAndTheDarkLevelReset) {
    open(kMaker, 9);
    ASSERT_EQ(Spec_SetIntegrationTime(handle, 1), SPEC_SUCCESS);
    ASSERT_EQ(Spec_SetIntegrationTime(handle, 5000000), SPEC_SUCCESS);
    const auto w = writes();
    ASSERT_EQ(w.size(), 2u) << "no spectrum is read after an HID time change";
    EXPECT_EQ(w[0], reportLine(65, {0x04, 0x0f, 0x00}));
    EXPECT_EQ(w[1], reportLine(65, {0x04, 0x88, 0x13}));  // 5000 ms
    double darkMax = 0;
    EXPECT_EQ(Spec_GetCalculatedDarkMaxCount(handle, &darkMax), SPEC_SUCCESS);
    EXPECT_EQ(darkMax, 65535.0) << "fDarkLevel is 0 right after a time change";
}

// Every Ocean Optics model, the USB2000+ (no integration-time command)
// included, reads and discards one spectrum after a time change.
TEST_F(Controls, OceanTimeChangeReadsAndDiscardsOneSpectrum) {
    const struct {
        unsigned short product;
        std::vector<std::string> writes;
    } cases[] = {
        {0x1002, {"W 02 02 32 00", "W 02 09"}},
        {0x1022, {"W 01 02 50 c3 00 00", "W 01 09"}},
        {0x101E, {"W 01 09"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.product);
        open(kOcean, c.product);
        ASSERT_EQ(Spec_SetIntegrationTime(handle, 50000), SPEC_SUCCESS);
        EXPECT_EQ(writes(), c.writes);
        ASSERT_EQ(Spec_TerminateDevice(handle), SPEC_SUCCESS);
        SpecSim_Detach(id);
    }
}

// The USB2000+ sends a whole transfer of which the library takes only the
// trailing byte: the rest is dropped, so the next discard waits for a
// spectrum of its own instead of finding bytes left over.
TEST_F(Controls, TheUsb2000PlusDiscardLeavesItsPipesEmpty) {
    open(kOcean, 0x101E);
    ASSERT_EQ(Spec_SetIntegrationTime(handle, 50000), SPEC_SUCCESS);
    ASSERT_EQ(Spec_SetIntegrationTime(handle, 60000), SPEC_SUCCESS);
    size_t drained = 0;
    for (const std::string& line : test::traceLines(id))
        if (line.rfind("R 82 ", 0) == 0 || line.rfind("R 86 ", 0) == 0) ++drained;
    EXPECT_GE(drained, 4u) << "the trailing byte and the rest, after each request";
    // Nothing is left waiting on either pipe.
    std::vector<uint8_t> rest(8192);
    size_t moved = 0;
    EXPECT_FALSE(OOReadPipe(handle, 0x82, rest.data(), rest.size(), &moved, 50));
    EXPECT_FALSE(OOReadPipe(handle, 0x86, rest.data(), rest.size(), &moved, 50));
}

TEST_F(Controls, PairedChannelsShareTheirTimeAndIntensityChannelsDropTheirDark) {
    open(kMaker, 9);
    SpecDeviceRecord& r = currentRecord();
    ASSERT_EQ(Spec_SetActiveChannel(handle, 1), SPEC_SUCCESS);
    ASSERT_EQ(Spec_SetIntegrationTime(handle, 40000), SPEC_SUCCESS);
    EXPECT_EQ(r.vChannels[2].nChannelSampleTime, 40000u);
    ASSERT_EQ(Spec_SetActiveChannel(handle, 3), SPEC_SUCCESS);
    r.vChannels[3].vDarkSample.assign(10, 1.0);
    ASSERT_EQ(Spec_SetIntegrationTime(handle, r.vChannels[3].nChannelSampleTime), SPEC_SUCCESS);
    EXPECT_EQ(r.vChannels[3].vDarkSample.size(), 10u) << "same time keeps the dark";
    ASSERT_EQ(Spec_SetIntegrationTime(handle, 77000), SPEC_SUCCESS);
    EXPECT_TRUE(r.vChannels[3].vDarkSample.empty());
}

TEST_F(Controls, ChannelSwitchesChooseTheLightSource) {
    open(kMaker, 9);
    const std::string ledAOn = reportLine(65, {0x41, 1, 0});
    EXPECT_EQ(Spec_SetActiveChannel(handle, 0), SPEC_SUCCESS);
    EXPECT_TRUE(writes().empty()) << "already active: nothing at all";

    ASSERT_EQ(Spec_SetActiveChannel(handle, 3), SPEC_SUCCESS);  // all off
    SpecSim_ClearTrace(id);
    ASSERT_EQ(Spec_SetActiveChannel(handle, 1), SPEC_SUCCESS);
    EXPECT_TRUE(sent(ledAOn)) << "from 3 to 1: lamp on";
    ASSERT_EQ(Spec_SetActiveChannel(handle, 2), SPEC_SUCCESS);
    SpecSim_ClearTrace(id);
    ASSERT_EQ(Spec_SetActiveChannel(handle, 1), SPEC_SUCCESS);
    for (const auto& w : writes()) EXPECT_NE(w.substr(0, 7), "W 00 41") << "from 2 to 1: no light command";

    // Channel 4 on product id 9 picks LED C for the second listed wavelength.
    ASSERT_EQ(Spec_SetLEDWavelength(handle, 500.0), SPEC_SUCCESS);
    SpecSim_ClearTrace(id);
    ASSERT_EQ(Spec_SetActiveChannel(handle, 4), SPEC_SUCCESS);
    EXPECT_TRUE(sent(reportLine(65, {0x43, 1, 0})));
    SpecSim_ClearTrace(id);
    ASSERT_EQ(Spec_SetLEDWavelength(handle, 405.0), SPEC_SUCCESS);
    EXPECT_TRUE(sent(reportLine(65, {0x42, 1, 0}))) << "405 nm: LED B";
    SpecSim_ClearTrace(id);
    ASSERT_EQ(Spec_SetLEDWavelength(handle, 405.0), SPEC_SUCCESS);
    EXPECT_TRUE(writes().empty()) << "same wavelength sends nothing";

    unsigned char calibrated = 0;
    Spec_GetActiveChannelCalibrationState(handle, &calibrated);
    EXPECT_EQ(calibrated, 1) << "channel 4 is marked calibrated when activated";
}

TEST_F(Controls, ChannelIndexOutsideTheFiveIsRefused) {
    open(kMaker, 9);
    for (int channel : {-1, 5, 1000}) {
        EXPECT_EQ(Spec_SetActiveChannel(handle, channel), SPEC_ERR_INVALID_ARGUMENT) << channel;
        int active = -1;
        Spec_GetActiveChannel(handle, &active);
        EXPECT_EQ(active, 0);
    }
    EXPECT_TRUE(writes().empty());
}

TEST_F(Controls, CalibrationStateClearsThePairsSamples) {
    open(kMaker, 9);
    SpecDeviceRecord& r = currentRecord();
    ASSERT_EQ(Spec_SetActiveChannel(handle, 1), SPEC_SUCCESS);
    for (int c : {1, 2}) {
        r.vChannels[c].vDarkSample.assign(3, 1.0);
        r.vChannels[c].vReferenceSample.assign(3, 1.0);
    }
    ASSERT_EQ(Spec_SetActiveChannelCalibrationState(handle, 1), SPEC_SUCCESS);
    EXPECT_EQ(r.vChannels[2].bCalibrated, 1);
    ASSERT_EQ(Spec_SetActiveChannelCalibrationState(handle, 0), SPEC_SUCCESS);
    for (int c : {1, 2}) {
        EXPECT_TRUE(r.vChannels[c].vDarkSample.empty());
        EXPECT_TRUE(r.vChannels[c].vReferenceSample.empty());
        EXPECT_EQ(r.vChannels[c].bCalibrated, 0);
    }
}

TEST_F(Controls, ChannelsSupportedPerModel) {
    open(kMaker, 13);
    int channels[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    unsigned int count = 4;
    EXPECT_EQ(Spec_GetChannelsSupported(handle, channels, &count), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(channels[0], -1);
    count = 8;
    ASSERT_EQ(Spec_GetChannelsSupported(handle, channels, &count), SPEC_SUCCESS);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(channels[0], 3);
    EXPECT_EQ(channels[1], 0);
}

TEST_F(Controls, StrobeOnOceanOpticsAndLedOnOceanOptics) {
    open(kOcean, 0x1012);
    ASSERT_EQ(Spec_SetStrobeEnable(handle, 1), SPEC_SUCCESS);
    ASSERT_EQ(Spec_SetStrobeEnable(handle, 3), SPEC_SUCCESS);
    auto w = writes();
    ASSERT_GE(w.size(), 4u);
    EXPECT_EQ(w[0], "W 01 03 ff ff");
    EXPECT_EQ(w[2], "W 01 03 00 00") << "any selector but 1 disables";
    SpecSim_ClearTrace(id);
    int level = 77;
    ASSERT_EQ(Spec_SetLED(handle, 30), SPEC_SUCCESS);
    w = writes();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), "W 01 09") << "one spectrum read and discarded";
    EXPECT_EQ(Spec_GetLED(handle, &level), SPEC_SUCCESS);
    EXPECT_EQ(level, 77) << "Ocean Optics: nothing stored or written";
}

TEST_F(Controls, LampTimerAndNewSessionReset) {
    open(kMaker, 17);
    ASSERT_EQ(Spec_SetLampPowerOffTimer(handle, 600), SPEC_SUCCESS);
    EXPECT_TRUE(sent(reportLine(65, {0x45, 0xF4, 0x01})));
    EXPECT_EQ(currentRecord().settings.nLampPowerOffTime, 600);
    EXPECT_EQ(Spec_NewSessionReset(), SPEC_ERR_FAILED) << "before initialisation";
}

TEST_F(Controls, UnpluggedOrSilentInstrument) {
    open(kMaker, 9);
    std::vector<double> spectrum(4000);
    ASSERT_EQ(SpecSim_SetFault(id, "no-reply"), SPEC_SUCCESS);
    EXPECT_EQ(Spec_GetSpectra(handle, spectrum.data()), SPEC_ERR_TIMEOUT);
    ASSERT_EQ(SpecSim_SetFault(id, "unplug"), SPEC_SUCCESS);
    EXPECT_EQ(Spec_GetSpectra(handle, spectrum.data()), SPEC_ERR_DEVICE_OFFLINE);
}

TEST_F(Controls, SilentOceanInstrumentGivesThePipeFailure) {
    open(kOcean, 0x1022);
    std::vector<double> spectrum(4000);
    ASSERT_EQ(SpecSim_SetFault(id, "no-reply"), SPEC_SUCCESS);
    EXPECT_EQ(Spec_GetSpectra(handle, spectrum.data()), SPEC_ERR_USB_TRANSFER);
}

// A transfer cut short fails (1) and is drained: the first spectrum after
// the fault is cleared is whole on every model with a pixel layout.  The
// USB2000+ has none, so it answers -11 before, during and after alike.
TEST(OceanSpectra, AfterAShortReplyTheNextSpectrumIsWhole) {
    PRISMORA_SKIP_AT_KERNEL_LEVEL("the drain's quiet windows race the bridge's transfer latency under a sanitizer");
    const struct {
        unsigned short product;
        int normal, during, after;
    } cases[] = {
        {0x1002, 0, SPEC_ERR_USB_TRANSFER, 0}, {0x1012, 0, SPEC_ERR_USB_TRANSFER, 0},
        {0x1014, 0, SPEC_ERR_USB_TRANSFER, 0}, {0x1022, 0, SPEC_ERR_USB_TRANSFER, 0},
        {0x1024, 0, SPEC_ERR_USB_TRANSFER, 0},
        {0x101E, SPEC_ERR_NOT_SUPPORTED, SPEC_ERR_NOT_SUPPORTED, SPEC_ERR_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.product);
        test::SimScope sim(0.001);
        const int id = sim.attach(kOcean, c.product);
        void* device = test::discoverDevice(47056);
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(Spec_SetScansToAverage(device, 1), SPEC_SUCCESS);
        int pixels = 0;
        ASSERT_EQ(Spec_GetNumberOfPixels(device, &pixels), SPEC_SUCCESS);
        std::vector<double> values(static_cast<size_t>(std::max(pixels, 1)));
        EXPECT_EQ(Spec_GetSpectra(device, values.data()), c.normal);
        ASSERT_EQ(SpecSim_SetFault(id, "short-reply"), SPEC_SUCCESS);
        EXPECT_EQ(Spec_GetSpectra(device, values.data()), c.during);
        ASSERT_EQ(SpecSim_SetFault(id, "none"), SPEC_SUCCESS);
        EXPECT_EQ(Spec_GetSpectra(device, values.data()), c.after);
        EXPECT_EQ(Spec_GetSpectra(device, values.data()), c.after);
    }
}

}  // namespace
}  // namespace prismora
