// The maker's HID instruments, driven through the simulated HID transport
// byte for byte: enumeration, reports, information reply, wavelength tables,
// integration time, spectra at both resolutions, light sources and timing.
#include "3_transport/hid_status.h"
#include "support/sim_helpers.h"

#include "4_sim/sim_backends.h"
#include "1_common/clock.h"

#include <cerrno>
#include <cmath>

namespace prismora::simtest {
namespace {

struct HidCase {
    uint16_t productId;
    int reportLength;
    int rawPixels;      // high resolution
    bool lowResolution;
    double wavelengthMin;
    int wavelengthMax;  // information reply default
};

void PrintTo(const HidCase& c, std::ostream* os) { *os << "pid " << c.productId; }

const HidCase kHidCases[] = {
    {6, 9, 256, false, 400.0, 725},   {9, 65, 1792, true, 380.0, 900},
    {10, 65, 1792, true, 220.0, 850}, {13, 65, 1792, true, 350.0, 900},
    {15, 65, 1792, true, 220.0, 850}, {17, 65, 1792, true, 380.0, 950},
    {26, 9, 1792, true, 380.0, 950},
};

class HidModelTest : public SimFixture, public ::testing::WithParamInterface<HidCase> {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        id_ = attach(kMaker, GetParam().productId, "12345");
        link_ = std::make_unique<HidLink>(hidPath(id_));
        ASSERT_TRUE(link_->open());
    }
    bool pid6() const { return GetParam().productId == 6; }
    size_t payload() const { return static_cast<size_t>(GetParam().reportLength - 1); }

    int id_ = 0;
    std::unique_ptr<HidLink> link_;
};

INSTANTIATE_TEST_SUITE_P(AllModels, HidModelTest, ::testing::ValuesIn(kHidCases));

TEST_P(HidModelTest, EnumeratesUnderItsOwnProductIdOnly) {
    auto& hid = sim::simulatedHid();
    const auto paths = hid.enumerate(kMaker, GetParam().productId);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0], hidPath(id_));
    EXPECT_LE(paths[0].size(), 255u);
    const uint16_t other = GetParam().productId == 9 ? 10 : 9;
    EXPECT_TRUE(hid.enumerate(kMaker, other).empty());
    EXPECT_TRUE(hid.enumerate(kOcean, GetParam().productId).empty());
    EXPECT_FALSE(hid.installationPending());
}

TEST_P(HidModelTest, InformationReplyCarriesSerialPixelsLimitsAndFirmware) {
    ASSERT_EQ(SpecSim_SetProperty(id_, "firmware", "2.05"), 0);
    std::vector<uint8_t> info;
    int reports = 0;
    ASSERT_EQ(link_->command(0x01), 0);
    ASSERT_EQ(link_->collect(16, &info, &reports), 0);
    EXPECT_EQ(reports, GetParam().reportLength == 9 ? 2 : 1);
    ASSERT_EQ(info.size(), 16u);
    EXPECT_EQ(info[1], 0x00);  // 12345 = 0x003039, big-endian
    EXPECT_EQ(info[2], 0x30);
    EXPECT_EQ(info[3], 0x39);
    EXPECT_EQ((info[4] << 8) | info[5], GetParam().rawPixels);
    const int a = (info[8] << 8) | info[9];
    const int b = (info[10] << 8) | info[11];
    EXPECT_EQ(a, static_cast<int>(GetParam().wavelengthMin));
    EXPECT_EQ(std::max(a, b), GetParam().wavelengthMax);
    EXPECT_EQ(info[14], 2);
    EXPECT_EQ(info[15], 5);

    ASSERT_EQ(SpecSim_SetProperty(id_, "wavelength-max", "777"), 0);
    ASSERT_EQ(SpecSim_SetProperty(id_, "firmware", "3.5"), 0);
    info = link_->request(0x01, 16);
    EXPECT_EQ((info[10] << 8) | info[11], 777);
    EXPECT_EQ(info[14], 3);
    EXPECT_EQ(info[15], 50);
}

TEST_P(HidModelTest, WavelengthTablesPassTheHostChecksAtEveryResolution) {
    struct Table {
        uint8_t command;
        size_t pixels;
    };
    std::vector<Table> tables{{0x02, static_cast<size_t>(GetParam().rawPixels)}};
    if (GetParam().lowResolution) tables.push_back({0x05, 896});
    const size_t bytesPerPixel = pid6() ? 4 : 2;
    for (const Table& t : tables) {
        SCOPED_TRACE(t.command);
        int reports = 0;
        std::vector<uint8_t> bytes;
        ASSERT_EQ(link_->command(t.command), 0);
        ASSERT_EQ(link_->collect(t.pixels * bytesPerPixel, &bytes, &reports), 0);
        EXPECT_EQ(static_cast<size_t>(reports), (t.pixels * bytesPerPixel + payload() - 1) / payload());
        const auto w = decodeHidWavelengths(bytes, pid6());
        ASSERT_EQ(w.size(), t.pixels);
        for (size_t i = 0; i + 1 < w.size(); ++i) ASSERT_LE(w[i], w[i + 1]) << "index " << i;
        // The dark run starts at index 1: masked pixels between 80 nm and
        // the usable range, at least as many as the host averages (10 or 20).
        const size_t darkNeeded = pid6() ? 11 : 21;
        for (size_t i = 0; i < darkNeeded; ++i) {
            EXPECT_GE(w[i], 80.0);
            EXPECT_LT(w[i], GetParam().wavelengthMin);
        }
        size_t first = 0;
        while (first < w.size() && w[first] < GetParam().wavelengthMin) ++first;
        ASSERT_LT(first, w.size());
        EXPECT_NEAR(w[first], GetParam().wavelengthMin, t.pixels == 896 ? 0.5 : 1e-9);
        EXPECT_GT(w.back(), GetParam().wavelengthMax + 5.0);
        EXPECT_LE(w.back(), 2000.0);
    }
}

TEST_P(HidModelTest, DecreasingTablePropertyDropsAtTheGivenIndex) {
    ASSERT_EQ(SpecSim_SetProperty(id_, "wavelength-table", "decreasing-at 100"), 0);
    const size_t bytesPerPixel = pid6() ? 4 : 2;
    const size_t n = static_cast<size_t>(GetParam().rawPixels);
    const auto w = decodeHidWavelengths(link_->request(0x02, n * bytesPerPixel), pid6());
    ASSERT_EQ(w.size(), n);
    for (size_t i = 0; i + 1 < n; ++i) {
        if (i == 99) {
            EXPECT_LT(w[i + 1], w[i]);
        } else if (i != 100) {
            EXPECT_LE(w[i], w[i + 1]) << i;
        }
    }
    ASSERT_EQ(SpecSim_SetProperty(id_, "wavelength-table", "normal"), 0);
    const auto again = decodeHidWavelengths(link_->request(0x02, n * bytesPerPixel), pid6());
    EXPECT_LE(again[99], again[100]);
}

TEST_P(HidModelTest, SettingCommandsAreAcknowledgedWithOneReport) {
    const uint8_t commands[] = {0x04, 0x41, 0x42, 0x43, 0x45, 0xAB, 0x77};
    for (uint8_t c : commands) {
        SCOPED_TRACE(c);
        ASSERT_EQ(link_->command(c, c == 0x04 ? 50 : 1, 0), 0);
        std::vector<uint8_t> report;
        ASSERT_EQ(link_->readReport(&report), 0);
        ASSERT_EQ(report.size(), static_cast<size_t>(GetParam().reportLength));
        EXPECT_EQ(report[0], 0);
        EXPECT_EQ(report[1], c);
        // Nothing else follows.
        EXPECT_EQ(link_->readReport(&report, 5), SPEC_ERR_TIMEOUT);
    }
    EXPECT_DOUBLE_EQ(hidInstrument(id_)->integrationMs(), 50.0);
    // Command 0x00 has no reply at all.
    ASSERT_EQ(link_->command(0x00), 0);
    std::vector<uint8_t> report;
    EXPECT_EQ(link_->readReport(&report, 5), SPEC_ERR_TIMEOUT);
}

TEST_P(HidModelTest, IntegrationTimeTakesTwoBytesOfMilliseconds) {
    ASSERT_EQ(link_->set(0x04, 0x2C, 0x01), 0x04);  // 300 ms
    EXPECT_DOUBLE_EQ(hidInstrument(id_)->integrationMs(), 300.0);
    ASSERT_EQ(link_->set(0x04, 0, 0), 0x04);  // 0 ms is not a time: ignored
    EXPECT_DOUBLE_EQ(hidInstrument(id_)->integrationMs(), 300.0);
}

TEST_P(HidModelTest, SpectraAtEveryResolutionInTheModelsFormat) {
    struct Request {
        uint8_t command;
        size_t pixels;
        bool dark;
    };
    std::vector<Request> requests;
    if (pid6()) {
        requests.push_back({0x40, 256, false});
    } else {
        requests = {{0x40, 1792, false}, {0xA0, 1792, true}, {0x36, 896, false}, {0xA6, 896, true}};
    }
    ASSERT_EQ(link_->set(0x04, 40, 0), 0x04);
    for (const Request& r : requests) {
        SCOPED_TRACE(r.command);
        std::vector<uint8_t> bytes;
        int reports = 0;
        ASSERT_EQ(link_->command(r.command), 0);
        ASSERT_EQ(link_->collect(2 * r.pixels, &bytes, &reports), 0);
        EXPECT_EQ(static_cast<size_t>(reports), (2 * r.pixels + payload() - 1) / payload());
        std::vector<uint8_t> extra;
        EXPECT_EQ(link_->readReport(&extra, 5), SPEC_ERR_TIMEOUT);  // nothing after the reply
        if (pid6()) {
            for (size_t i = 0; i < bytes.size(); i += 2) ASSERT_EQ(bytes[i] & 0xC0, 0) << i;
        }
        const auto counts = decodeHidSpectrum(bytes, pid6());
        ASSERT_EQ(counts.size(), r.pixels);
        const int fullScale = pid6() ? 1023 : 65535;
        for (int v : counts) ASSERT_LE(v, fullScale);
        const size_t masked = pid6() ? 16 : (r.pixels == 896 ? 24 : 48);
        const double dark = meanOf(counts, 1, masked - 1);
        const double lit = meanOf(counts, masked, counts.size() - 1);
        EXPECT_GT(dark, 0.0);
        if (r.dark) {
            EXPECT_NEAR(lit, dark, 0.05 * dark + 3.0);
        } else {
            EXPECT_GT(lit, dark + 0.05 * (fullScale - dark));
        }
    }
}

TEST_P(HidModelTest, LampSwitchesWithLedA) {
    const size_t n = pid6() ? 256 : 1792;
    const size_t masked = pid6() ? 16 : 48;
    auto litLevel = [&] {
        const auto c = decodeHidSpectrum(link_->request(0x40, 2 * n), pid6());
        return meanOf(c, masked, n - 1) - meanOf(c, 1, masked - 1);
    };
    const double on = litLevel();
    ASSERT_EQ(link_->set(0x41, 0, 0), 0x41);
    const double off = litLevel();
    ASSERT_EQ(link_->set(0x41, 1, 0), 0x41);
    const double again = litLevel();
    EXPECT_GT(on, 20.0);
    EXPECT_LT(std::abs(off), 0.02 * on);
    EXPECT_NEAR(again, on, 0.05 * on);
}

TEST_P(HidModelTest, FlushDiscardsWhatHasArrived) {
    auto& hid = sim::simulatedHid();
    std::vector<uint8_t> report(static_cast<size_t>(GetParam().reportLength), 0);
    report[1] = 0x01;
    ASSERT_EQ(hid.writeReport(link_->handle(), report.data(), report.size(), 1000), 0);
    clock::sleepMs(20);  // the reply has arrived
    hid.flushInput(link_->handle());
    std::vector<uint8_t> got;
    EXPECT_EQ(link_->readReport(&got, 5), SPEC_ERR_TIMEOUT);
}

TEST_P(HidModelTest, BadReportsAndHandlesAreRefused) {
    auto& hid = sim::simulatedHid();
    std::vector<uint8_t> wrong(static_cast<size_t>(GetParam().reportLength == 9 ? 65 : 9), 0);
    wrong[1] = 0x01;
    EXPECT_EQ(hid.writeReport(link_->handle(), wrong.data(), wrong.size(), 100), transport::kHidStatusInvalidArgument);
    std::vector<uint8_t> badId(static_cast<size_t>(GetParam().reportLength), 0);
    badId[0] = 1;
    EXPECT_EQ(hid.writeReport(link_->handle(), badId.data(), badId.size(), 100), transport::kHidStatusInvalidArgument);
    int dummy = 0;
    EXPECT_EQ(hid.writeReport(&dummy, badId.data(), badId.size(), 100), transport::kHidStatusInvalidHandle);
    size_t received = 7;
    EXPECT_EQ(hid.readReport(&dummy, badId.data(), badId.size(), 10, &received), transport::kHidStatusInvalidHandle);
    EXPECT_EQ(received, 0u);
    transport::HidHandle h = nullptr;
    EXPECT_EQ(hid.open("sim-hid:999999", &h), transport::kHidStatusNotFound);
    EXPECT_EQ(h, nullptr);
}

TEST_P(HidModelTest, SpectrumArrivesAfterIntegrationPlusTransfer) {
    ASSERT_EQ(SpecSim_SetTimeScale(0.01), 0);
    const size_t n = pid6() ? 256 : 1792;
    const size_t reports = (2 * n + payload() - 1) / payload();
    // Each request starts a new integration at the time just set: every
    // reply, the first one after a change included, takes at least the
    // integration time plus one millisecond per report.
    for (uint8_t ms : {80, 20}) {
        ASSERT_EQ(link_->set(0x04, ms, 0), 0x04);
        for (int i = 0; i < 2; ++i) {
            std::vector<uint8_t> bytes;
            const int64_t start = clock::nominalTicks();
            ASSERT_EQ(link_->command(0x40), 0);
            ASSERT_EQ(link_->collect(2 * n, &bytes), 0);
            const double elapsedMs = (clock::nominalTicks() - start) / 10000.0;
            EXPECT_GE(elapsedMs, ms + static_cast<double>(reports) - 0.5);
        }
    }
}

// --- model-specific light sources -----------------------------------------

class HidSourceTest : public SimFixture {};

std::vector<double> spectrumWithWavelengths(HidLink& link, std::vector<double>* wavelengths) {
    *wavelengths = decodeHidWavelengths(link.request(0x02, 2 * 1792), false);
    const auto c = decodeHidSpectrum(link.request(0x40, 2 * 1792), false);
    return std::vector<double>(c.begin(), c.end());
}

size_t peakIndex(const std::vector<double>& v, size_t from) {
    size_t best = from;
    for (size_t i = from; i < v.size(); ++i) {
        if (v[i] > v[best]) best = i;
    }
    return best;
}

TEST_F(HidSourceTest, LedsBAndCOfThePlusModelsShineAtTheirWavelengths) {
    for (uint16_t pid : {9, 17}) {
        const int id = attach(kMaker, pid);
        HidLink link(hidPath(id));
        ASSERT_EQ(link.set(0x41, 0, 0), 0x41);  // lamp off
        struct Led {
            uint8_t command;
            double nm;
        };
        for (const Led led : {Led{0x42, 405.0}, Led{0x43, 500.0}}) {
            SCOPED_TRACE(led.command);
            ASSERT_EQ(link.set(led.command, 1, 0), led.command);
            std::vector<double> w;
            const auto s = spectrumWithWavelengths(link, &w);
            EXPECT_NEAR(w[peakIndex(s, 48)], led.nm, 3.0);
            ASSERT_EQ(link.set(led.command, 0, 0), led.command);
        }
    }
}

TEST_F(HidSourceTest, FluorometerLevelLedFollowsTheLevelCode) {
    const int id = attach(kMaker, 15);
    HidLink link(hidPath(id));
    ASSERT_EQ(link.set(0x41, 0, 0), 0x41);
    std::vector<double> w;
    auto peakAboveDark = [&](uint8_t code) {
        EXPECT_EQ(link.set(0x45, code, 0), 0x45);
        const auto s = spectrumWithWavelengths(link, &w);
        const size_t p = peakIndex(s, 48);
        return std::make_pair(w[p], s[p] - meanOf(s, 1, 40));
    };
    const auto full = peakAboveDark(127);  // level 100
    const auto half = peakAboveDark(77);   // level 50
    const auto off = peakAboveDark(0);
    EXPECT_NEAR(full.first, 375.0, 3.0);
    EXPECT_NEAR(half.second / full.second, 0.5, 0.05);
    EXPECT_LT(off.second, 0.02 * full.second);
    EXPECT_EQ(hidInstrument(id)->ledLevelCode(), 0);
}

TEST_F(HidSourceTest, LampTimerSwitchesTheLampOffAfterInactivity) {
    const int id = attach(kMaker, 17);
    HidLink link(hidPath(id));
    ASSERT_EQ(SpecSim_SetTimeScale(0.01), 0);
    ASSERT_EQ(link.set(0x45, 0xF4, 0x01), 0x45);  // 500 s
    EXPECT_EQ(hidInstrument(id)->lampTimerSeconds(), 500);
    ASSERT_EQ(link.set(0x45, 10, 0), 0x45);  // 10 s
    clock::sleepMs(2000);
    ASSERT_EQ(link.set(0x04, 30, 0), 0x04);
    EXPECT_TRUE(hidInstrument(id)->lightState().lamp);
    clock::sleepMs(12000);
    ASSERT_EQ(link.set(0x04, 30, 0), 0x04);
    EXPECT_FALSE(hidInstrument(id)->lightState().lamp);
    // The 0x45 command of the other models is not a lamp timer.
    const int id26 = attach(kMaker, 26);
    HidLink link26(hidPath(id26));
    ASSERT_EQ(link26.set(0x45, 9, 0), 0x45);
    EXPECT_EQ(hidInstrument(id26)->lampTimerSeconds(), 9);
    const int id9 = attach(kMaker, 9);
    HidLink link9(hidPath(id9));
    ASSERT_EQ(link9.set(0x45, 9, 0), 0x45);
    EXPECT_EQ(hidInstrument(id9)->lampTimerSeconds(), 0);
}

TEST_F(HidSourceTest, WavelengthCompensationIsAcknowledgedAndKept) {
    const int id = attach(kMaker, 10);
    HidLink link(hidPath(id));
    ASSERT_EQ(link.set(0xAB, 7, 0), 0xAB);
    EXPECT_EQ(hidInstrument(id)->wavelengthCompensation(), 7);
}

TEST_F(HidSourceTest, EnumerationKeepsAttachOrderAndPendingInstallation) {
    const int a = attach(kMaker, 9);
    const int b = attach(kMaker, 9);
    const int c = attach(kMaker, 9);
    auto paths = sim::simulatedHid().enumerate(kMaker, 9);
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[0], hidPath(a));
    EXPECT_EQ(paths[1], hidPath(b));
    EXPECT_EQ(paths[2], hidPath(c));
    ASSERT_EQ(SpecSim_SetProperty(b, "installation-pending", "1"), 0);
    EXPECT_TRUE(sim::simulatedHid().installationPending());
    ASSERT_EQ(SpecSim_SetProperty(b, "installation-pending", "0"), 0);
    EXPECT_FALSE(sim::simulatedHid().installationPending());
}

}  // namespace
}  // namespace prismora::simtest
