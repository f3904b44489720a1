#include "PrismoraSDK.h"
#include "PrismoraSim.h"
#include "1_common/olx_mutex.h"
#include "2_device/device_record.h"
#include "7_connection/discovery.h"
#include "support/log_capture.h"
#include "support/sim_scope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace prismora {
namespace {

using test::findLine;
using test::LogCapture;
using test::SimScope;

constexpr unsigned short kMaker = 0x1C6B;
constexpr unsigned short kOcean = 0x2457;
constexpr int kAccessCode = 47056;

unsigned short productIdOf(void* handle) {
    unsigned short pid = 0;
    EXPECT_EQ(Spec_GetProductID(handle, &pid), SPEC_SUCCESS);
    return pid;
}

TEST(Discovery, NothingAttachedLogsTheSearchAndReturnsNoHandle) {
    SimScope sim;
    void* handles[2] = {reinterpret_cast<void*>(1), reinterpret_cast<void*>(2)};
    int count = 2;
    LogCapture log;
    EXPECT_EQ(Spec_GetDevices(0, nullptr, 0, handles, &count), SPEC_SUCCESS);
    const auto lines = log.lines();
    const std::string id = std::to_string(currentThreadId());
    EXPECT_EQ(lines, (std::vector<std::string>{"Spec_GetDevices", " Locking Thread ID " + id,
                                               "Inside of SpecMW_Getdevices",
                                               "Got this many Specs: 0",
                                               " Un Locking Thread ID " + id}));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(handles[0], nullptr);
    EXPECT_EQ(handles[1], nullptr);
}

TEST(Discovery, GetDeviceReturnsNullWhenNothingIsFoundAfterLoggingBothNames) {
    SimScope sim;
    LogCapture log;
    EXPECT_EQ(Spec_GetDevice(0, nullptr, 0), nullptr);
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Spec_GetDevice");
    EXPECT_EQ(lines[1], "Spec_GetDevices");
}

TEST(Discovery, SearchOrderPutsProductId6FirstAndClosesTheInstrumentsNotKept) {
    SimScope sim;
    const int nine = sim.attach(kMaker, 9);
    const int nineToo = sim.attach(kMaker, 9);
    const int six = sim.attach(kMaker, 6);
    void* device = test::discoverDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(productIdOf(device), 6);
    EXPECT_TRUE(test::traceLines(nine).empty()) << "product id 9 is not even opened";
    EXPECT_TRUE(test::traceLines(nineToo).empty());
    EXPECT_FALSE(test::traceLines(six).empty());
    EXPECT_EQ(Spec_TerminateDevice(device), SPEC_SUCCESS);
}

TEST(Discovery, OneInstrumentIsFoundIdentifiedAndPresent) {
    SimScope sim;
    sim.attach(kMaker, 13, "4242");
    void* handles[1] = {nullptr};
    int count = 1;
    LogCapture log;
    ASSERT_EQ(Spec_GetDevices(0, nullptr, 0, handles, &count), SPEC_SUCCESS);
    const auto lines = log.lines();
    ASSERT_EQ(count, 1);
    ASSERT_NE(handles[0], nullptr);
    const int found = findLine(lines, "Got this many Specs: 1");
    const int setup = findLine(lines, "Setting up device info");
    const int build = findLine(lines, "Building wavelength array");
    EXPECT_GE(found, 0);
    EXPECT_GT(setup, found);
    EXPECT_GT(build, setup);
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.rfind("SpecOverhead = ", 0) == 0; }),
              lines.end());
    EXPECT_EQ(productIdOf(handles[0]), 13);
    char serial[16];
    EXPECT_EQ(Spec_GetSerialNumber(handles[0], serial), SPEC_SUCCESS);
    EXPECT_STREQ(serial, "SP_00004242");
    unsigned char state = 9;
    EXPECT_EQ(Spec_GetConnectionState(handles[0], &state), SPEC_SUCCESS);
    EXPECT_EQ(state, 1);
}

TEST(Discovery, RefusesWhileADeviceIsCurrentAndTouchesNothing) {
    SimScope sim;
    sim.attach(kMaker, 9);
    void* device = test::discoverDevice();
    ASSERT_NE(device, nullptr);
    void* handles[1] = {reinterpret_cast<void*>(0x77)};
    int count = 1;
    LogCapture log;
    EXPECT_EQ(Spec_GetDevices(0, nullptr, 0, handles, &count), SPEC_ERR_DEVICE_ALREADY_OPEN);
    const auto lines = log.lines();
    EXPECT_EQ(handles[0], reinterpret_cast<void*>(0x77));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(findLine(lines, "Inside of SpecMW_Getdevices"), -1);
}

TEST(Discovery, AnEmptyHandleArrayIsRefused) {
    SimScope sim;
    sim.attach(kMaker, 9);
    int count = 0;
    void* handles[1] = {nullptr};
    EXPECT_EQ(Spec_GetDevices(0, nullptr, 0, handles, &count), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(Spec_GetDevices(0, nullptr, 0, nullptr, &count), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(currentRecord().hDevice, nullptr) << "nothing was opened";
}

struct WirelessCase {
    int connectionType;
    const char* name;
    int productId;
};

class Wireless : public ::testing::TestWithParam<WirelessCase> {};

TEST_P(Wireless, NamedRecordIsCurrentWithoutAHandleAndDoesNotBlockDiscovery) {
    const WirelessCase c = GetParam();
    SimScope sim;
    sim.attach(kMaker, 9);
    void* handles[1] = {nullptr};
    int count = 1;
    EXPECT_EQ(Spec_GetDevices(0, c.name, c.connectionType, handles, &count),
              SPEC_ERR_NOT_SUPPORTED);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(handles[0], nullptr);
    EXPECT_EQ(currentRecord().nProductId, c.productId);
    EXPECT_EQ(currentRecord().nConnectionType, 1);
    EXPECT_EQ(currentRecord().hDevice, nullptr);
    void* device = test::discoverDevice();
    EXPECT_NE(device, nullptr) << "a wireless record does not block USB discovery";
}

INSTANTIATE_TEST_SUITE_P(
    Names, Wireless,
    ::testing::Values(WirelessCase{1, "Prismora Emission 3", 13}, WirelessCase{1, "UV-VIS 2", 10},
                      WirelessCase{2, "Visible Navrel", 26}, WirelessCase{1, "Fluoro unit", 15},
                      WirelessCase{2, "Something else", 17}, WirelessCase{1, nullptr, 17},
                      // the first fragment in table order wins
                      WirelessCase{1, "Fluoro UV-VIS", 10}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Discovery, NameFragmentsAreNotContainedInEachOther) {
    const char* fragments[] = {"Emission", "UV-VIS", "Visible", "Fluoro"};
    for (const char* a : fragments) {
        EXPECT_LE(std::strlen(a), 13u);
        for (const char* b : fragments)
            if (a != b) {
                EXPECT_EQ(std::strstr(a, b), nullptr) << a << " contains " << b;
            }
        EXPECT_NE(wirelessProductId(a), 17);
    }
}

TEST(Discovery, OtherConnectionTypesSearchNothing) {
    SimScope sim;
    const int id = sim.attach(kMaker, 9);
    void* handles[1] = {nullptr};
    int count = 1;
    LogCapture log;
    EXPECT_EQ(Spec_GetDevices(0, nullptr, 5, handles, &count), SPEC_SUCCESS);
    const auto lines = log.lines();
    EXPECT_EQ(count, 0);
    EXPECT_GE(findLine(lines, "Got this many Specs: 0"), 0);
    EXPECT_TRUE(test::traceLines(id).empty());
}

TEST(FindDevices, CountsPathsWithoutOpeningOrTouchingTheRecord) {
    SimScope sim;
    const int a = sim.attach(kMaker, 9);
    sim.attach(kMaker, 9);
    char paths[4 * 280];
    std::memset(paths, 'x', sizeof paths);
    int count = -1;
    LogCapture log;
    EXPECT_EQ(Spec_FindDevices(paths, 0, &count), SPEC_SUCCESS);
    const auto lines = log.lines();
    EXPECT_EQ(count, 2);
    EXPECT_GE(findLine(lines, "FOUND a DEVICE"), 0);
    EXPECT_GT(std::strlen(paths), 0u);
    EXPECT_GT(std::strlen(paths + 280), 0u);
    EXPECT_TRUE(test::traceLines(a).empty()) << "nothing is opened";
    EXPECT_EQ(currentRecord().hDevice, nullptr);

    count = 7;
    EXPECT_EQ(Spec_FindDevices(paths, 7, &count), SPEC_SUCCESS);
    EXPECT_EQ(count, 7) << "unknown connection type leaves the count";
    EXPECT_EQ(Spec_FindDevices(paths, 2, &count), SPEC_SUCCESS);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Spec_FindDevices(paths, 0, nullptr), SPEC_ERR_INVALID_ARGUMENT);
}

TEST(FindDevices, RunsWhileADeviceExportHoldsTheDeviceLock) {
    SimScope sim;
    sim.attach(kMaker, 26);
    ASSERT_TRUE(SpecDeviceLock().TryLock(1000));
    char paths[4 * 280] = {};
    int count = 0;
    EXPECT_EQ(Spec_FindDevices(paths, 0, &count), SPEC_SUCCESS);
    EXPECT_EQ(count, 1);
    SpecDeviceLock().Unlock();
}

TEST(Discovery, OceanOpticsOnlyWithTheAccessCode) {
    SimScope sim;
    const int ocean = sim.attach(kOcean, 0x1022, "USB4C0001");
    EXPECT_EQ(test::discoverDevice(0), nullptr);
    EXPECT_TRUE(test::traceLines(ocean).empty()) << "never opened without the code";
    EXPECT_EQ(oceanAccessCode(), kAccessCode);
    void* device = test::discoverDevice(kAccessCode);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(productIdOf(device), 0x1022);
    char serial[16];
    ASSERT_EQ(Spec_GetSerialNumber(device, serial), SPEC_SUCCESS);
    EXPECT_STREQ(serial, "USB4C0001");
    char name[64];
    ASSERT_EQ(Spec_GetDeviceName(device, name), SPEC_SUCCESS);
    EXPECT_STREQ(name, "Ocean Optics USB4000");
    int maxIntensity = 0;
    Spec_GetMaximumIntensity(device, &maxIntensity);
    EXPECT_EQ(maxIntensity, 32000);
}

TEST(Discovery, AMakersInstrumentReplacesTheOceanCandidate) {
    SimScope sim;
    sim.attach(kOcean, 0x1002);
    sim.attach(kMaker, 10);
    void* device = test::discoverDevice(kAccessCode);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(productIdOf(device), 10);
}

TEST(Discovery, TheLastAcceptedOceanCandidateIsCurrent) {
    PRISMORA_SKIP_AT_KERNEL_LEVEL("libusb lists the device plugged in last first");
    SimScope sim;
    sim.attach(kOcean, 0x1002);
    sim.attach(kOcean, 0x1014);
    void* device = test::discoverDevice(kAccessCode);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(productIdOf(device), 0x1014);
}

size_t serialQueries(int id) {
    size_t n = 0;
    for (const std::string& w : test::traceWrites(id))
        if (w == "W 87 05 00" || w == "W 02 05 00" || w == "W 01 05 00") ++n;
    return n;
}

TEST(Discovery, SerialWaitEndsAfterSeventeenRepeatedQueries) {
    SimScope sim(0.001);
    const int id = sim.attach(kOcean, 0x1002, "U2K1");
    ASSERT_EQ(SpecSim_SetFault(id, "serial-busy 100"), SPEC_SUCCESS);
    void* device = test::discoverDevice(kAccessCode);
    ASSERT_NE(device, nullptr) << "accepted after the wait";
    EXPECT_EQ(serialQueries(id), 18u) << "the first query and 17 repeats";
}

TEST(Discovery, SerialWaitStopsOnceTheSerialLooksValid) {
    SimScope sim(0.001);
    const int id = sim.attach(kOcean, 0x1002, "U2K1");
    ASSERT_EQ(SpecSim_SetFault(id, "serial-busy 3"), SPEC_SUCCESS);
    void* device = test::discoverDevice(kAccessCode);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(serialQueries(id), 4u);
    char serial[16];
    Spec_GetSerialNumber(device, serial);
    EXPECT_STREQ(serial, "U2K1");
}

TEST(Discovery, FailedDeviceInformationIsUndoneAndReported) {
    SimScope sim(0.001);
    const int id = sim.attach(kMaker, 9);
    ASSERT_EQ(SpecSim_SetFault(id, "no-reply"), SPEC_SUCCESS);
    void* handles[1] = {nullptr};
    int count = 1;
    LogCapture log;
    EXPECT_EQ(Spec_GetDevices(0, nullptr, 0, handles, &count), SPEC_ERR_TIMEOUT);
    const auto lines = log.lines();
    EXPECT_GE(findLine(lines, "GOT ERROR ON INFO1460"), 0);
    EXPECT_GE(findLine(lines, "terminating device!!!!!!!!"), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(currentRecord().hDevice, nullptr);
    ASSERT_EQ(SpecSim_SetFault(id, "none"), SPEC_SUCCESS);
    EXPECT_NE(test::discoverDevice(), nullptr) << "discovery works again";
}

// Replies of random bytes at discovery (the simulator's "garbage" fault,
// seeded by each instrument's serial): whatever identity they make up is
// taken, and every buffer sized from it holds what the library writes (the
// sanitizer builds check the reads and writes behind these calls).
TEST(Discovery, ARandomIdentityIsTakenAndEveryBufferSizedByItHolds) {
    struct Case {
        unsigned short vendor, product;
        int tries;
    };
    const Case cases[] = {{kMaker, 6, 6}, {kMaker, 9, 6}, {kMaker, 26, 4},
                          {kOcean, 0x1002, 3}, {kOcean, 0x1022, 3}};
    int largestPixelCount = 0;
    for (const Case& c : cases) {
        for (int k = 0; k < c.tries; ++k) {
            SCOPED_TRACE(std::to_string(c.product) + " try " + std::to_string(k));
            // Every time-out at least 80 ms, so a busy machine meets none.
            SimScope sim(0.02);
            const std::string serial =
                c.vendor == kMaker ? std::to_string(4711 + 97 * k) : "OO" + std::to_string(100 + k);
            const int id = sim.attach(c.vendor, c.product, serial.c_str());
            ASSERT_EQ(SpecSim_SetFault(id, "garbage"), SPEC_SUCCESS);
            void* handles[1] = {nullptr};
            int count = 1;
            ASSERT_EQ(Spec_GetDevices(c.vendor == kOcean ? kAccessCode : 0, nullptr, 0, handles, &count),
                      SPEC_SUCCESS);
            ASSERT_EQ(count, 1);
            void* device = handles[0];
            ASSERT_NE(device, nullptr);
            ASSERT_EQ(SpecSim_SetFault(id, "none"), SPEC_SUCCESS);

            int pixels = -1;
            ASSERT_EQ(Spec_GetNumberOfPixels(device, &pixels), SPEC_SUCCESS);
            ASSERT_GE(pixels, 0);
            largestPixelCount = std::max(largestPixelCount, pixels);
            char text[SPEC_SERIAL_NUMBER_SIZE];
            EXPECT_EQ(Spec_GetSerialNumber(device, text), SPEC_SUCCESS);
            EXPECT_LT(strnlen(text, sizeof text), sizeof text);
            std::vector<double> values(static_cast<size_t>(std::max(pixels, 1)));
            // A link speed made up at discovery can make the Ocean Optics
            // pipe reads fail (1); never anything worse.
            const int spectra = Spec_GetSpectra(device, values.data());
            EXPECT_TRUE(spectra == SPEC_SUCCESS || spectra == SPEC_ERR_USB_TRANSFER) << spectra;
            const int wavelengths = Spec_GetWavelengths(device, values.data());
            EXPECT_TRUE(wavelengths == SPEC_SUCCESS || wavelengths == SPEC_ERR_FAILED) << wavelengths;
            ASSERT_EQ(Spec_SetActiveChannelCalibrationState(device, 1), SPEC_SUCCESS);
            SpecHLSampleParams p{};
            p.nSampleTime = 30;
            p.nSamplesToAverage = 1;
            p.fWavelengthRangeMin = 0.0;
            p.fWavelengthRangeMax = 70000.0;
            int capacity = static_cast<int>(values.size());
            const int calibrated =
                SpecHL_GetCalibratedSpectra(device, &p, 0, SPEC_MODE_RAW, values.data(), &capacity);
            EXPECT_TRUE(calibrated == SPEC_SUCCESS || calibrated == SPEC_ERR_FAILED ||
                        calibrated == SPEC_ERR_USB_TRANSFER)
                << calibrated;
            EXPECT_EQ(Spec_TerminateDevice(device), SPEC_SUCCESS);
        }
    }
    // The made-up identities include pixel counts beyond every model's.
    EXPECT_GT(largestPixelCount, 3840);
}

TEST(Discovery, AWavelengthLimitOf0LeavesOnlyPixelsAtTheLowerLimitUsable) {
    for (unsigned short product : {6, 9, 26}) {
        SCOPED_TRACE(product);
        SimScope sim(0.001);
        const int id = sim.attach(kMaker, product);
        ASSERT_EQ(SpecSim_SetProperty(id, "wavelength-max", "0"), SPEC_SUCCESS);
        void* device = test::discoverDevice();
        ASSERT_NE(device, nullptr);
        const SpecDeviceRecord& r = currentRecord();
        EXPECT_EQ(r.nWavelengthMax, 0);
        // The simulated table has a pixel exactly at the model's lower limit.
        int pixels = 0;
        ASSERT_EQ(Spec_GetNumberOfPixels(device, &pixels), SPEC_SUCCESS);
        ASSERT_EQ(pixels, 1);
        double wavelength = 0.0;
        ASSERT_EQ(Spec_GetWavelengths(device, &wavelength), SPEC_SUCCESS);
        EXPECT_EQ(wavelength, r.fWavelengthMin);
        double value = 0.0;
        EXPECT_EQ(Spec_GetSpectra(device, &value), SPEC_SUCCESS);
        EXPECT_GT(value, 0.0);
    }
}

// Serials that the serial wait never finds valid: after the 17th repeated
// query the text is taken as it is.
TEST(Discovery, AnOceanSerialThatNeverLooksValidIsTakenAfterTheWait) {
    const std::string serials[] = {"", "   ", "\x01\x02\x1b[2J", "\xff\xfe\x80",
                                   "AWB"};
    for (const std::string& text : serials) {
        SCOPED_TRACE(::testing::PrintToString(text));
        SimScope sim(0.001);
        const int id = sim.attach(kOcean, 0x1022);
        ASSERT_EQ(SpecSim_SetProperty(id, "serial", text.c_str()), SPEC_SUCCESS);
        void* handles[1] = {nullptr};
        int count = 1;
        ASSERT_EQ(Spec_GetDevices(kAccessCode, nullptr, 0, handles, &count), SPEC_SUCCESS);
        ASSERT_EQ(count, 1);
        ASSERT_NE(handles[0], nullptr);
        EXPECT_EQ(serialQueries(id), 18u);
        char serial[SPEC_SERIAL_NUMBER_SIZE] = {};
        ASSERT_EQ(Spec_GetSerialNumber(handles[0], serial), SPEC_SUCCESS);
        EXPECT_EQ(std::string(serial), text);
    }
}

TEST(Discovery, AnOceanInstrumentWithAnErasedCalibrationStillServesRawCounts) {
    SimScope sim(0.001);
    const int id = sim.attach(kOcean, 0x1022);
    ASSERT_EQ(SpecSim_SetProperty(id, "coefficients", "0,0,0,0"), SPEC_SUCCESS);
    void* device = test::discoverDevice(kAccessCode);
    ASSERT_NE(device, nullptr);
    int pixels = 0;
    ASSERT_EQ(Spec_GetNumberOfPixels(device, &pixels), SPEC_SUCCESS);
    std::vector<double> values(static_cast<size_t>(pixels));
    EXPECT_EQ(Spec_GetSpectra(device, values.data()), SPEC_SUCCESS);
    EXPECT_GT(*std::max_element(values.begin(), values.end()), 0.0);
}

}  // namespace
}  // namespace prismora
