// The Ocean Optics command set end to end against simulated instruments:
// the exact bytes every command puts on the wire (SpecSim_GetTrace), the
// hot-pixel list, both link speeds, unpacked spectra, the wavelength grids,
// and a silent instrument that fails within the time-out.
#include "PrismoraSim.h"
#include "1_common/clock.h"
#include "2_device/device_record.h"
#include "2_device/model_tables.h"
#include "4_protocol/ocean_protocol.h"
#include "4_protocol/ocean_wavelengths.h"
#include "support/ocean_device_fixture.h"
#include "support/sim_scope.h"
#include "3_transport/ocean_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace prismora {
namespace {

using Lines = std::vector<std::string>;

struct Model {
    uint16_t pid;
    const char* name;
    SpecDeviceFamily family;
    const char* cmd;  // command endpoint as traced
    const char* rep;  // reply endpoint as traced
};

const Model kModels[] = {
    {0x1002, "USB2000", kFamilyOceanUsb2000, "02", "87"},
    {0x1012, "HR4000", kFamilyOceanUsb4000, "01", "81"},
    {0x1014, "USB650", kFamilyOceanUsb2000, "02", "87"},
    {0x101E, "USB2000plus", kFamilyNone, "01", "81"},
    {0x1022, "USB4000", kFamilyOceanUsb4000, "01", "81"},
    {0x1024, "USB325", kFamilyOceanUsb2000, "02", "87"},
};

void PrintTo(const Model& m, std::ostream* os) { *os << m.name; }

std::string w(const char* endpoint, const std::string& bytes) {
    return std::string("W ") + endpoint + " " + bytes;
}
std::string r(const char* endpoint, int count) {
    return std::string("R ") + endpoint + " " + std::to_string(count);
}

class OceanSim : public ::testing::TestWithParam<Model> {
protected:
    int id = 0;
    void* handle = nullptr;

    void SetUp() override {
        id = test::attachSimulatedOcean(GetParam().pid);
        ASSERT_GE(id, 1);
        ASSERT_EQ(test::openCurrentOcean(), 0);
        handle = currentRecord().hDevice;
        ASSERT_EQ(SpecSim_ClearTrace(id), 0);
    }
    void TearDown() override {
        OOCloseInterface(&currentRecord());
        SpecSim_Reset();
    }
    Lines trace() {
        Lines lines = test::simTrace(id);
        SpecSim_ClearTrace(id);
        return lines;
    }
};

TEST_P(OceanSim, CommandsPutTheExactBytesOnTheWire) {
    const Model& m = GetParam();
    const bool f1 = m.family == kFamilyOceanUsb2000;
    const bool f2 = m.family == kFamilyOceanUsb4000;

    EXPECT_EQ(OOInitializeDevice(currentRecord(), handle), 0);
    Lines expected{w(m.cmd, "01 00 00 00")};
    if (f1) expected.push_back(r("82", 4097));  // the flush read
    EXPECT_EQ(trace(), expected);

    char text[kOceanInformationReplySize + 1];
    ASSERT_EQ(SpecMW_QueryInformation(currentRecord(), handle, 3, text, sizeof text), 0);
    EXPECT_EQ(trace(), (Lines{w(m.cmd, "05 03 00"), r(m.rep, 18)}));

    ASSERT_EQ(OOQuerySerialNumber(&currentRecord()), 0);
    EXPECT_EQ(trace(), (Lines{w(m.cmd, "05 00"), r(m.rep, 17)}));

    ASSERT_EQ(OOSendIntegrationTime(currentRecord(), handle, 100000), 0);
    if (f1) {
        EXPECT_EQ(trace(), (Lines{w(m.cmd, "02 64 00")}));
    } else if (f2) {
        EXPECT_EQ(trace(), (Lines{w(m.cmd, "02 a0 86 01 00")}));
    } else {
        EXPECT_EQ(trace(), Lines{});  // no integration command on the USB2000+
    }

    ASSERT_EQ(OOSetStrobe(currentRecord(), handle, true), 0);
    ASSERT_EQ(OOSetStrobe(currentRecord(), handle, false), 0);
    EXPECT_EQ(trace(), (Lines{w(m.cmd, "03 ff ff"), w(m.cmd, "03 00 00")}));

    int32_t count = -1;
    uint16_t list[kOceanHotPixelListSize];
    ASSERT_EQ(SpecMW_ReadHotPixelList(currentRecord(), handle, list, &count), 0);
    if (m.pid == 0x1014 || m.pid == 0x1024) {
        EXPECT_EQ(trace(), (Lines{w(m.cmd, "05 11 00"), r(m.rep, 18), w(m.cmd, "6d 00 00"),
                                  r(m.rep, 64), w(m.cmd, "6d 40 00"), r(m.rep, 64),
                                  w(m.cmd, "6d 80 00"), r(m.rep, 64), w(m.cmd, "6d c0 00"),
                                  r(m.rep, 64)}));
        EXPECT_EQ(count, 3);
        EXPECT_EQ(std::vector<uint16_t>(list, list + 4), (std::vector<uint16_t>{400, 1207, 1208, 0}));
    } else {
        EXPECT_EQ(trace(), Lines{});
        EXPECT_EQ(count, 0);
    }

    if (m.family == kFamilyNone) return;  // no spectrum layout for the USB2000+
    const int32_t n = SpecMW_GetRawPixelCount(currentRecord());
    std::vector<uint8_t> buffer(2 * static_cast<size_t>(n) + 1, 0);
    ASSERT_EQ(OORequestSpectrum(currentRecord(), handle, buffer.data(), n), 0);
    if (f1) {
        EXPECT_EQ(trace(), (Lines{w(m.cmd, "09"), r("82", 4097)}));
    } else {
        // The simulated HR4000 and USB4000 run at high speed.
        EXPECT_EQ(trace(), (Lines{w(m.cmd, "fe 00 00"), r(m.rep, 16), w(m.cmd, "09"),
                                  r("86", 2048), r("82", 5633)}));
        EXPECT_EQ(currentRecord().nUsbSpeedMode, kOceanSpeedHigh);
    }
    EXPECT_EQ(buffer.back(), 0x69);  // the trailing byte arrived in place
}

// The models with a spectrum layout (all but the USB2000+).
class OceanSimSpectrum : public OceanSim {};

TEST_P(OceanSimSpectrum, UnpackedSpectraStayInRangeAndShowTheSample) {
    const Model& m = GetParam();
    const int32_t n = SpecMW_GetRawPixelCount(currentRecord());
    const double fullScale = m.family == kFamilyOceanUsb2000 ? 4095.0 : 65535.0;
    ASSERT_EQ(OOSetStrobe(currentRecord(), handle, true), 0);
    ASSERT_EQ(OOSendIntegrationTime(currentRecord(), handle, 50000), 0);

    auto spectrum = [&] {
        std::vector<uint8_t> bytes(2 * static_cast<size_t>(n) + 1, 0);
        EXPECT_EQ(OORequestSpectrum(currentRecord(), handle, bytes.data(), n), 0);
        std::vector<double> values(static_cast<size_t>(n), -1.0);
        SpecMW_UnpackOceanSpectrum(currentRecord(), handle, bytes.data(), n, values.data());
        return values;
    };
    spectrum();  // the first may still integrate at the earlier time
    const std::vector<double> clear = spectrum();
    for (double v : clear) {
        ASSERT_GE(v, 0.0);
        ASSERT_LE(v, fullScale);
    }
    if (m.family == kFamilyOceanUsb4000) {
        for (int i = 0; i < 6; ++i) EXPECT_EQ(clear[static_cast<size_t>(i)], clear[6]);
    }
    // Dark level from the optically masked pixels.
    const int darkFirst = m.family == kFamilyOceanUsb4000 ? 6 : 3;
    const int darkLast = m.family == kFamilyOceanUsb4000 ? 18 : 24;
    double dark = 0.0;
    for (int i = darkFirst; i <= darkLast; ++i) dark += clear[static_cast<size_t>(i)];
    dark /= darkLast - darkFirst + 1;

    // An absorption band at 550 nm takes most of the light of the pixels under it.
    ASSERT_EQ(SpecSim_SetSample(id, 550.0, 30.0, 1.5), 0);
    const std::vector<double> sampled = spectrum();
    std::vector<double> grid(static_cast<size_t>(n));
    ASSERT_EQ(OOGetWavelengths(currentRecord(), handle, grid.data()), 0);
    const double* raw = currentRecord().pWavelengths.get();
    int lower = 0;
    int compared = 0;
    for (int i = 0; i < n; ++i) {
        const size_t k = static_cast<size_t>(i);
        if (raw[k] < 540.0 || raw[k] > 560.0 || clear[k] - dark < 200.0) continue;
        ++compared;
        if (sampled[k] - dark < 0.5 * (clear[k] - dark)) ++lower;
    }
    EXPECT_GT(compared, 10);
    EXPECT_EQ(lower, compared);
}

TEST_P(OceanSim, WavelengthsComeFromTheInstrumentsCoefficientsOnce) {
    const Model& m = GetParam();
    std::vector<double> out(4000, -1.0);
    ASSERT_EQ(OOGetWavelengths(currentRecord(), handle, out.data()), 0);
    EXPECT_EQ(trace(), (Lines{w(m.cmd, "05 01 00"), r(m.rep, 18), w(m.cmd, "05 02 00"),
                              r(m.rep, 18), w(m.cmd, "05 03 00"), r(m.rep, 18),
                              w(m.cmd, "05 04 00"), r(m.rep, 18)}));
    const SpecDeviceRecord& rec = currentRecord();
    EXPECT_EQ(rec.nWavelengthCoefficientCount, 4);
    EXPECT_NE(rec.fWavelengthCoefficients[0], 0.0);
    const int32_t pixels = rec.nPixelCount;
    switch (m.pid) {
        case 0x1002:
        case 0x1012:
        case 0x1022:
            for (int i : {0, 1, pixels / 2, pixels - 1})
                EXPECT_DOUBLE_EQ(out[static_cast<size_t>(i)],
                                 oceanPolynomialWavelength(rec.fWavelengthCoefficients, i));
            EXPECT_GT(out[1], out[0]);
            break;
        case 0x1014:  // first wavelength about 340 nm: the 350 nm grid
            EXPECT_EQ(out[0], 350.0);
            EXPECT_EQ(out[650], 1000.0);
            break;
        case 0x1024:
            EXPECT_EQ(out[0], 350.0);
            EXPECT_EQ(out[325], 1000.0);
            break;
        default:
            EXPECT_EQ(out[0], -1.0);  // the USB2000+ gets nothing
            break;
    }
    EXPECT_EQ(out[static_cast<size_t>(std::max(pixels, 0))], -1.0);

    std::vector<double> again(4000, -1.0);
    ASSERT_EQ(OOGetWavelengths(currentRecord(), handle, again.data()), 0);
    EXPECT_EQ(trace(), Lines{});  // no slot query the second time
    EXPECT_EQ(again, out);
}

TEST_P(OceanSim, SilentInstrumentFailsWithinTheTimeOut) {
    const Model& m = GetParam();
    ASSERT_EQ(SpecSim_SetFault(id, "no-reply"), 0);
    const auto start = clock::SteadyClock::now();
    char text[kOceanInformationReplySize + 1];
    EXPECT_EQ(SpecMW_QueryInformation(currentRecord(), handle, 1, text, sizeof text),
              SPEC_ERR_USB_TRANSFER);
    EXPECT_EQ(OOQuerySerialNumber(&currentRecord()), SPEC_ERR_USB_TRANSFER);
    std::vector<double> out(4000, -1.0);
    EXPECT_EQ(OOGetWavelengths(currentRecord(), handle, out.data()), SPEC_ERR_USB_TRANSFER);
    EXPECT_FALSE(currentRecord().pWavelengths);
    if (m.family != kFamilyNone) {
        const int32_t n = SpecMW_GetRawPixelCount(currentRecord());
        std::vector<uint8_t> buffer(2 * static_cast<size_t>(n) + 1, 0);
        const auto before = clock::SteadyClock::now();
        EXPECT_EQ(OORequestSpectrum(currentRecord(), handle, buffer.data(), n),
                  SPEC_ERR_USB_TRANSFER);
        const auto waited = clock::SteadyClock::now() - before;
        // It ended because the spectrum time-out ran out, and not much later.
        EXPECT_GE(waited, clock::scaled(oceanSpectrumTimeoutMs(
                              handle, currentRecord().vChannels[0].nChannelSampleTime)));
        EXPECT_LT(waited, std::chrono::seconds(5));
        EXPECT_EQ(currentRecord().nUsbSpeedMode, kOceanSpeedUnknown);
    }
    if (m.family == kFamilyOceanUsb2000) {
        EXPECT_EQ(OOInitializeDevice(currentRecord(), handle), SPEC_ERR_USB_TRANSFER);
    }

    // A stalled instrument does not take the command at all.
    ASSERT_EQ(SpecSim_SetFault(id, "stall"), 0);
    EXPECT_EQ(OOSetStrobe(currentRecord(), handle, true), SPEC_ERR_USB_TRANSFER);
    EXPECT_EQ(SpecMW_QueryInformation(currentRecord(), handle, 1, text, sizeof text),
              SPEC_ERR_USB_TRANSFER);
    // Each failure waited for one time-out (about 10 ms at this scale), not forever.
    EXPECT_LT(clock::SteadyClock::now() - start, std::chrono::seconds(20));

    // Back to normal, the next call asks for the coefficients again.
    ASSERT_EQ(SpecSim_SetFault(id, "none"), 0);
    SpecSim_ClearTrace(id);
    ASSERT_EQ(OOGetWavelengths(currentRecord(), handle, out.data()), 0);
    EXPECT_EQ(trace().size(), 8u);
}

std::string modelName(const ::testing::TestParamInfo<Model>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(AllSixModels, OceanSim, ::testing::ValuesIn(kModels), modelName);
INSTANTIATE_TEST_SUITE_P(SpectrumModels, OceanSimSpectrum,
                         ::testing::Values(kModels[0], kModels[1], kModels[2], kModels[4],
                                           kModels[5]),
                         modelName);

// --- single-model cases -------------------------------------------------------

class OceanSimOne : public ::testing::Test {
protected:
    int id = 0;
    void* handle = nullptr;

    void open(uint16_t pid) {
        id = test::attachSimulatedOcean(pid);
        ASSERT_GE(id, 1);
        ASSERT_EQ(test::openCurrentOcean(), 0);
        handle = currentRecord().hDevice;
        SpecSim_ClearTrace(id);
    }
    void TearDown() override {
        OOCloseInterface(&currentRecord());
        SpecSim_Reset();
    }
};

TEST_F(OceanSimOne, FullSpeedFamilyTwoReadsTheWholeTransferFromOnePipe) {
    for (uint16_t pid : {uint16_t{0x1012}, uint16_t{0x1022}}) {
        open(pid);
        ASSERT_EQ(SpecSim_SetProperty(id, "usb-speed", "full"), 0);
        std::vector<uint8_t> buffer(7681, 0);
        ASSERT_EQ(OORequestSpectrum(currentRecord(), handle, buffer.data(), 3840), 0);
        EXPECT_EQ(currentRecord().nUsbSpeedMode, kOceanSpeedFull);
        EXPECT_EQ(test::simTrace(id),
                  (Lines{"W 01 fe 00 00", "R 81 16", "W 01 09", "R 82 7681"}));
        EXPECT_EQ(buffer[7680], 0x69);
        OOCloseInterface(&currentRecord());
        SpecSim_Reset();
    }
}

TEST_F(OceanSimOne, HighSpeedSplitIs2048Plus5633) {
    open(0x1012);
    std::vector<uint8_t> buffer(7681, 0);
    ASSERT_EQ(OORequestSpectrum(currentRecord(), handle, buffer.data(), 3840), 0);
    ASSERT_EQ(OORequestSpectrum(currentRecord(), handle, buffer.data(), 3840),
              0);  // no second speed query
    EXPECT_EQ(test::simTrace(id), (Lines{"W 01 fe 00 00", "R 81 16", "W 01 09", "R 86 2048",
                                         "R 82 5633", "W 01 09", "R 86 2048", "R 82 5633"}));
    EXPECT_EQ(buffer[7680], 0x69);
}

// A transfer that arrives short (the instrument cut it, or what came was the
// unread end of an interrupted session) fails with 1, and what the
// instrument still sends is drained, so that the following requests read
// whole transfers of their own.
TEST_F(OceanSimOne, ShortTransfersFailAndTheNextRequestsReadTheirOwn) {
    PRISMORA_SKIP_AT_KERNEL_LEVEL("the drain's quiet windows race the bridge's transfer latency under a sanitizer");
    struct Case {
        uint16_t pid;
        const char* speed;  // usb-speed property, or null
        Lines request;      // the trace of one whole request
    };
    const Case cases[] = {
        {0x1002, nullptr, {"W 02 09", "R 82 4097"}},
        {0x1014, nullptr, {"W 02 09", "R 82 4097"}},
        {0x1022, "high", {"W 01 09", "R 86 2048", "R 82 5633"}},
        {0x1022, "full", {"W 01 09", "R 82 7681"}},
    };
    for (const char* fault : {"short-reply", "leftovers"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(fault) + " " + std::to_string(c.pid) + " " +
                         (c.speed ? c.speed : ""));
            open(c.pid);
            if (c.speed) {
                ASSERT_EQ(SpecSim_SetProperty(id, "usb-speed", c.speed), 0);
            }
            const int32_t n = SpecMW_GetRawPixelCount(currentRecord());
            std::vector<uint8_t> buffer(2 * static_cast<size_t>(n) + 1, 0);
            ASSERT_EQ(OORequestSpectrum(currentRecord(), handle, buffer.data(), n),
                      0);  // the link speed is known

            ASSERT_EQ(SpecSim_SetFault(id, fault), 0);
            EXPECT_EQ(OORequestSpectrum(currentRecord(), handle, buffer.data(), n),
                      SPEC_ERR_USB_TRANSFER);
            ASSERT_EQ(SpecSim_SetFault(id, "none"), 0);
            for (int k = 0; k < 2; ++k) {
                SpecSim_ClearTrace(id);
                std::fill(buffer.begin(), buffer.end(), uint8_t{0});
                EXPECT_EQ(OORequestSpectrum(currentRecord(), handle, buffer.data(), n), 0)
                    << "request " << k;
                EXPECT_EQ(test::simTrace(id), c.request) << "request " << k;
                EXPECT_EQ(buffer.back(), 0x69) << "its own trailing byte, in place";
            }
            // Nothing is left queued: the requests were not one behind.
            for (uint32_t endpoint : {currentRecord().nSpectrumEndpoint, currentRecord().nSpectrumEndpoint2}) {
                if (endpoint == 0 || (endpoint == currentRecord().nSpectrumEndpoint2 && c.speed &&
                                      std::string(c.speed) == "full"))
                    continue;
                std::vector<uint8_t> rest(16384);
                size_t moved = 0;
                EXPECT_FALSE(OOReadPipe(handle, endpoint, rest.data(), rest.size(), &moved, 200))
                    << moved << " bytes left on " << endpoint;
            }
            OOCloseInterface(&currentRecord());
            SpecSim_Reset();
        }
    }
}

// The flush throws its bytes away: a short one is no failure, and the next
// spectrum still arrives whole.
TEST_F(OceanSimOne, AShortInitialiseFlushIsNoFailure) {
    open(0x1002);
    ASSERT_EQ(SpecSim_SetFault(id, "short-reply"), 0);
    EXPECT_EQ(OOInitializeDevice(currentRecord(), handle), 0);
    ASSERT_EQ(SpecSim_SetFault(id, "none"), 0);
    const int32_t n = SpecMW_GetRawPixelCount(currentRecord());
    std::vector<uint8_t> buffer(2 * static_cast<size_t>(n) + 1, 0);
    EXPECT_EQ(OORequestSpectrum(currentRecord(), handle, buffer.data(), n), 0);
    EXPECT_EQ(OOInitializeDevice(currentRecord(), handle), 0);
}

TEST_F(OceanSimOne, LongIntegrationTimeStillDeliversWithinItsTimeOut) {
    // 3 s is longer than the command time-out: the spectrum time-out follows
    // the integration time.
    open(0x1022);
    ASSERT_EQ(OOSendIntegrationTime(currentRecord(), handle, 3000000), 0);
    std::vector<uint8_t> buffer(7681, 0);
    ASSERT_EQ(OORequestSpectrum(currentRecord(), handle, buffer.data(), 3840), 0);
    EXPECT_EQ(buffer[7680], 0x69);

    OOCloseInterface(&currentRecord());  // a handle left open outlives the case
    open(0x1002);
    ASSERT_EQ(OOSendIntegrationTime(currentRecord(), handle, 2500000), 0);  // 2500 ms
    EXPECT_EQ(test::simTrace(id), (Lines{"W 02 02 c4 09"}));
    std::vector<uint8_t> b1(4097, 0);
    ASSERT_EQ(OORequestSpectrum(currentRecord(), handle, b1.data(), 2048), 0);
    EXPECT_EQ(b1[4096], 0x69);
}

TEST_F(OceanSimOne, HotPixelListCountsAboveTheListAreClamped) {
    open(0x1014);
    std::string many;
    for (int i = 0; i < 200; ++i) many += (i ? "," : "") + std::to_string(100 + 2 * i);
    ASSERT_EQ(SpecSim_SetProperty(id, "hot-pixels", many.c_str()), 0);
    uint16_t list[kOceanHotPixelListSize + 1];
    std::fill(std::begin(list), std::end(list), 0xEEEE);
    int32_t count = 0;
    ASSERT_EQ(SpecMW_ReadHotPixelList(currentRecord(), handle, list, &count), 0);
    EXPECT_EQ(count, kOceanHotPixelListSize);
    EXPECT_EQ(list[0], 100);
    EXPECT_EQ(list[127], 100 + 2 * 127);
    EXPECT_EQ(list[128], 0xEEEE);  // nothing written beyond the list
    EXPECT_EQ(test::simTrace(id).size(), 10u);

    ASSERT_EQ(SpecSim_SetProperty(id, "hot-pixels", ""), 0);
    SpecSim_ClearTrace(id);
    ASSERT_EQ(SpecMW_ReadHotPixelList(currentRecord(), handle, list, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(test::simTrace(id), (Lines{"W 02 05 11 00", "R 87 18"}));  // one exchange
}

TEST_F(OceanSimOne, GridStartRuleAt250) {
    struct Case {
        uint16_t pid;
        const char* coefficients;
        double first, second;
    };
    const Case cases[] = {
        {0x1014, "250.0, 0.335, -2e-6, 0", 210.0, 211.0},
        {0x1014, "250.1, 0.335, -2e-6, 0", 350.0, 351.0},
        {0x1024, "250.0, 0.34, -3e-6, 0", 210.0, 212.0},
        {0x1024, "250.1, 0.34, -3e-6, 0", 350.0, 352.0},
    };
    for (const Case& c : cases) {
        open(c.pid);
        ASSERT_EQ(SpecSim_SetProperty(id, "coefficients", c.coefficients), 0);
        std::vector<double> out(700, -1.0);
        ASSERT_EQ(OOGetWavelengths(currentRecord(), handle, out.data()), 0);
        EXPECT_EQ(out[0], c.first) << c.coefficients;
        EXPECT_EQ(out[1], c.second) << c.coefficients;
        OOCloseInterface(&currentRecord());
        SpecSim_Reset();
    }
}

}  // namespace
}  // namespace prismora
