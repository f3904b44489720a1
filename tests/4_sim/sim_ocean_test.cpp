// The Ocean Optics instruments, driven through the simulated bulk-USB
// transport byte for byte: candidates, descriptors, information slots,
// hot-pixel blocks, status, integration time, strobe and spectrum transfers
// in both layouts and at both link speeds.
#include "support/sim_helpers.h"

#include "1_common/clock.h"
#include "4_sim/sim_models.h"

#include <cmath>
#include <cstdlib>

namespace prismora::simtest {
namespace {

struct OceanCase {
    uint16_t productId;
    const char* name;
    int family;  // 1, 2, 0 (USB2000+)
    uint8_t command, reply, spectrum, spectrum2;
    size_t pixels;
    bool hotPixels;
};

void PrintTo(const OceanCase& c, std::ostream* os) { *os << c.name; }

const OceanCase kOceanCases[] = {
    {0x1002, "USB2000", 1, 0x02, 0x87, 0x82, 0x00, 2048, false},
    {0x1012, "HR4000", 2, 0x01, 0x81, 0x82, 0x86, 3840, false},
    {0x1014, "USB650", 1, 0x02, 0x87, 0x82, 0x00, 2048, true},
    {0x101E, "USB2000+", 0, 0x01, 0x81, 0x82, 0x86, 2048, false},
    {0x1022, "USB4000", 2, 0x01, 0x81, 0x82, 0x86, 3840, false},
    {0x1024, "USB325", 1, 0x02, 0x87, 0x82, 0x00, 2048, true},
};

std::vector<uint8_t> le32(uint8_t command, uint32_t v) {
    return {command, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
}

class OceanModelTest : public SimFixture, public ::testing::WithParamInterface<OceanCase> {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        id_ = attach(kOcean, GetParam().productId, "SIM1234");
        link_ = std::make_unique<OceanLink>(0);
        ASSERT_TRUE(link_->open());
    }
    const OceanCase& c() const { return GetParam(); }
    bool splitBlocks() const { return c().family == 1; }

    bool command(const std::vector<uint8_t>& bytes) { return link_->write(c().command, bytes); }
    std::vector<uint8_t> reply(size_t length, bool* ok = nullptr, int timeoutMs = 4000) {
        return link_->read(c().reply, length, ok, timeoutMs);
    }
    std::vector<uint8_t> status() {
        EXPECT_TRUE(command({0xFE, 0x00, 0x00}));
        bool ok = false;
        auto s = reply(16, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(s.size(), 16u);
        return s;
    }
    void setIntegrationMs(unsigned ms) {
        if (splitBlocks()) {
            ASSERT_TRUE(command({0x02, static_cast<uint8_t>(ms), static_cast<uint8_t>(ms >> 8)}));
        } else {
            ASSERT_TRUE(command(le32(0x02, ms * 1000)));
        }
    }
    // Requests one spectrum and reads it the way the host does at this speed.
    std::vector<uint8_t> spectrumBytes(bool highSpeed) {
        EXPECT_TRUE(command({0x09}));
        const size_t total = 2 * c().pixels + 1;
        std::vector<uint8_t> bytes;
        bool ok = false;
        if (highSpeed) {
            bytes = link_->read(c().spectrum2, 2048, &ok);
            EXPECT_TRUE(ok);
            EXPECT_EQ(bytes.size(), 2048u);
            const auto rest = link_->read(c().spectrum, total - 2048, &ok);
            EXPECT_TRUE(ok);
            EXPECT_EQ(rest.size(), total - 2048);
            bytes.insert(bytes.end(), rest.begin(), rest.end());
        } else {
            bytes = link_->read(c().spectrum, total, &ok);
            EXPECT_TRUE(ok);
        }
        EXPECT_EQ(bytes.size(), total);
        return bytes;
    }
    std::vector<int> decode(const std::vector<uint8_t>& bytes) {
        return splitBlocks() ? decodeOceanBlocks(bytes, c().pixels)
                             : decodeOceanWords(bytes, c().pixels);
    }
    size_t maskedLast() const { return c().family == 2 ? 20 : 24; }
    size_t firstMasked() const { return c().family == 2 ? 6 : 2; }

    int id_ = 0;
    std::unique_ptr<OceanLink> link_;
};

INSTANTIATE_TEST_SUITE_P(AllModels, OceanModelTest, ::testing::ValuesIn(kOceanCases));

TEST_P(OceanModelTest, DeviceDescriptorIdentifiesTheModel) {
    bool ok = false;
    const auto d = link_->descriptor(1, 0, 18, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(d[0], 18);
    EXPECT_EQ(d[1], 1);
    EXPECT_EQ(d[8] | d[9] << 8, kOcean);
    EXPECT_EQ(d[10] | d[11] << 8, c().productId);
    EXPECT_NE(d[14], 0);
    EXPECT_NE(d[15], 0);
    // A shorter buffer gets the beginning.
    const auto head = link_->descriptor(1, 0, 8, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(head, std::vector<uint8_t>(d.begin(), d.begin() + 8));
}

std::string utf16Text(const std::vector<uint8_t>& d) {
    std::string text;
    for (size_t i = 2; i + 1 < d.size(); i += 2) text += static_cast<char>(d[i]);
    return text;
}

TEST_P(OceanModelTest, StringDescriptorsSplitIntoNameAndFirmware) {
    ASSERT_EQ(SpecSim_SetProperty(id_, "firmware", "2.05"), 0);
    const auto d = link_->descriptor(1, 0);
    bool ok = false;
    const auto manufacturer = link_->descriptor(3, d[14], 64, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(manufacturer[0], manufacturer.size());
    EXPECT_EQ(manufacturer[1], 3);
    const std::string m = utf16Text(manufacturer);
    EXPECT_EQ(m, "OceanOptics 2.05");
    EXPECT_EQ(m.substr(m.find(' ') + 1), "2.05");
    const std::string product = utf16Text(link_->descriptor(3, d[15], 64, &ok));
    ASSERT_TRUE(ok);
    EXPECT_EQ(product.substr(0, product.rfind(' ')), c().name);
    EXPECT_EQ(link_->descriptor(3, 0), (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
    link_->descriptor(3, 9, 64, &ok);
    EXPECT_FALSE(ok);
    link_->descriptor(2, 0, 64, &ok);
    EXPECT_FALSE(ok);
}

TEST_P(OceanModelTest, InformationSlotsEchoAndCarryAsciiText) {
    ASSERT_TRUE(command({0x05, 0x00}));
    bool ok = false;
    const auto serial = reply(17, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(serial.size(), 17u);
    EXPECT_EQ(serial[0], 0x05);
    EXPECT_EQ(serial[1], 0x00);
    EXPECT_EQ(slotText(serial), "SIM1234");

    const auto coefficients = oceanInstrument(id_)->coefficients();
    for (uint8_t slot = 1; slot <= 4; ++slot) {
        SCOPED_TRACE(slot);
        ASSERT_TRUE(command({0x05, slot, 0x00}));
        const auto r = reply(18, &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(r.size(), 18u);
        EXPECT_EQ(r[0], 0x05);
        EXPECT_EQ(r[1], slot);
        const double value = std::strtod(slotText(r).c_str(), nullptr);
        EXPECT_NEAR(value, coefficients[slot - 1], std::abs(coefficients[slot - 1]) * 1e-8);
    }
    // Slots 5..14: the stray-light fraction, then the linearisation
    // polynomial 1 - k v / full scale of order 1.
    const auto* model = sim::findModel(kOcean, c().productId);
    ASSERT_NE(model, nullptr);
    for (uint8_t slot = 5; slot <= 14; ++slot) {
        SCOPED_TRACE(slot);
        ASSERT_TRUE(command({0x05, slot, 0x00}));
        const auto r = reply(18, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(r[0], 0x05);
        EXPECT_EQ(r[1], slot);
        const double value = std::strtod(slotText(r).c_str(), nullptr);
        const double expected = slot == 5    ? model->strayLight
                                : slot == 6  ? 1.0
                                : slot == 7  ? -model->nonlinearity / model->fullScale
                                : slot == 14 ? 1.0
                                             : 0.0;
        EXPECT_NEAR(value, expected, std::abs(expected) * 1e-8);
    }
    EXPECT_GT(model->strayLight, 0.0);
    EXPECT_LT(model->strayLight, 0.002) << "a small fraction of the light";

    ASSERT_TRUE(command({0x05, 0x11, 0x00}));
    const auto count = reply(18, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(count[1], 0x11);
    EXPECT_EQ(slotText(count), c().hotPixels ? "3" : "0");

    ASSERT_EQ(SpecSim_SetProperty(id_, "coefficients", "350.12345, 0.25,-1e-5, 2.5e-10"), 0);
    ASSERT_TRUE(command({0x05, 0x01, 0x00}));
    EXPECT_EQ(slotText(reply(18)), "350.12345");
    ASSERT_TRUE(command({0x05, 0x04, 0x00}));
    EXPECT_EQ(slotText(reply(18)), "2.5e-10");
}

TEST_P(OceanModelTest, HotPixelBlocksListTheIndicesLittleEndian) {
    if (!c().hotPixels) {
        ASSERT_TRUE(command({0x6D, 0x00, 0x00}));
        bool ok = true;
        reply(64, &ok, 20);
        EXPECT_FALSE(ok);  // not a command of this model: no answer
        EXPECT_NE(SpecSim_SetProperty(id_, "hot-pixels", "1,2"), 0);
        return;
    }
    std::string list;
    std::vector<uint16_t> expected;
    for (int i = 0; i < 40; ++i) {
        expected.push_back(static_cast<uint16_t>(100 + 7 * i));
        list += (i ? "," : "") + std::to_string(100 + 7 * i);
    }
    ASSERT_EQ(SpecSim_SetProperty(id_, "hot-pixels", list.c_str()), 0);
    ASSERT_TRUE(command({0x05, 0x11, 0x00}));
    EXPECT_EQ(slotText(reply(18)), "40");
    std::vector<uint16_t> got;
    for (uint8_t block = 0; block < 4; ++block) {
        ASSERT_TRUE(command({0x6D, static_cast<uint8_t>(block * 64), 0x00}));
        bool ok = false;
        const auto b = reply(64, &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(b.size(), 64u);
        for (size_t k = 0; k < 32; ++k) got.push_back(static_cast<uint16_t>(b[2 * k] | b[2 * k + 1] << 8));
    }
    for (size_t i = 0; i < 128; ++i) EXPECT_EQ(got[i], i < 40 ? expected[i] : 0) << i;
    ASSERT_EQ(SpecSim_SetProperty(id_, "hot-pixels", ""), 0);
    ASSERT_TRUE(command({0x05, 0x11, 0x00}));
    EXPECT_EQ(slotText(reply(18)), "0");
    EXPECT_NE(SpecSim_SetProperty(id_, "hot-pixels", "1,x"), 0);
    EXPECT_NE(SpecSim_SetProperty(id_, "hot-pixels", "70000"), 0);
}

TEST_P(OceanModelTest, StatusReportsPixelsTimePacketsAndSpeed) {
    setIntegrationMs(25);
    auto s = status();
    EXPECT_EQ(s[0] | s[1] << 8, static_cast<int>(c().pixels));
    const uint32_t us = s[2] | s[3] << 8 | s[4] << 16 | static_cast<uint32_t>(s[5]) << 24;
    EXPECT_EQ(us, 25000u);
    const bool high = c().spectrum2 != 0;
    EXPECT_EQ(s[14], high ? 0x80 : 0x00);
    const size_t total = 2 * c().pixels + 1;
    const size_t packets = high ? (2048 + 511) / 512 + (total - 2048 + 511) / 512 : (total + 63) / 64;
    EXPECT_EQ(s[9], packets);
    if (high) {
        ASSERT_EQ(SpecSim_SetProperty(id_, "usb-speed", "full"), 0);
        s = status();
        EXPECT_EQ(s[14], 0x00);
        EXPECT_EQ(s[9], (total + 63) / 64);
    } else {
        EXPECT_NE(SpecSim_SetProperty(id_, "usb-speed", "high"), 0);
    }
}

TEST_P(OceanModelTest, IntegrationTimeOutOfRangeIsIgnored) {
    auto statusUs = [&] {
        const auto s = status();
        return s[2] | s[3] << 8 | s[4] << 16 | static_cast<uint32_t>(s[5]) << 24;
    };
    if (splitBlocks()) {
        ASSERT_TRUE(command({0x02, 0x64, 0x00}));  // 100 ms
        EXPECT_EQ(statusUs(), 100000u);
        ASSERT_TRUE(command({0x02, 0x02, 0x00}));  // 2 ms: below the minimum
        EXPECT_EQ(statusUs(), 100000u);
        ASSERT_TRUE(command({0x02, 0xFF, 0xFF}));  // 65535 ms
        EXPECT_EQ(statusUs(), 65535000u);
    } else {
        ASSERT_TRUE(command(le32(0x02, 123456)));
        EXPECT_EQ(statusUs(), 123456u);
        ASSERT_TRUE(command(le32(0x02, 70000000)));  // above 65 s
        EXPECT_EQ(statusUs(), 123456u);
        ASSERT_TRUE(command(le32(0x02, 5)));  // below 10 us
        EXPECT_EQ(statusUs(), 123456u);
        ASSERT_TRUE(command(le32(0x02, 10)));
        EXPECT_EQ(statusUs(), 10u);
    }
}

TEST_P(OceanModelTest, SpectrumTransferInTheModelsLayoutEndsWithTheSyncByte) {
    setIntegrationMs(30);
    std::vector<bool> speeds{false};
    if (c().spectrum2) speeds = {true, false};
    for (bool high : speeds) {
        SCOPED_TRACE(high ? "high speed" : "full speed");
        ASSERT_EQ(SpecSim_SetProperty(id_, "usb-speed", high ? "high" : "full"), 0);
        const auto bytes = spectrumBytes(high);
        ASSERT_EQ(bytes.size(), 2 * c().pixels + 1);
        EXPECT_EQ(bytes.back(), 0x69);
        const auto counts = decode(bytes);
        const int fullScale = c().family == 1 ? 4095 : 65535;
        for (int v : counts) ASSERT_LE(v, fullScale);
        const double dark = meanOf(counts, firstMasked(), maskedLast());
        const double lit = meanOf(counts, maskedLast() + 1, c().pixels * 9 / 10);
        EXPECT_GT(dark, 0.0);
        EXPECT_GT(lit, dark + 0.05 * (fullScale - dark));
        // The same spectrum is continuous across the split at byte 2048.
        if (!splitBlocks()) {
            EXPECT_NEAR(counts[1024], counts[1023], 0.1 * fullScale);
        }
        // Nothing else is queued.
        bool ok = true;
        link_->read(c().spectrum, 16, &ok, 5);
        EXPECT_FALSE(ok);
    }
}

TEST_P(OceanModelTest, InitialiseResetsTimeAndFlushSpectrumOnFamilyOne) {
    setIntegrationMs(200);
    ASSERT_TRUE(command({0x01, 0x00, 0x00, 0x00}));
    bool ok = false;
    const auto flush = link_->read(c().spectrum, 4097, &ok, 4000);
    if (c().family == 1) {
        ASSERT_TRUE(ok);
        EXPECT_EQ(flush.size(), 4097u);
        EXPECT_EQ(flush.back(), 0x69);
    } else {
        EXPECT_FALSE(ok);
    }
    EXPECT_DOUBLE_EQ(oceanInstrument(id_)->integrationMs(), 10.0);
}

TEST_P(OceanModelTest, UnreadBytesStayQueuedForTheNextRead) {
    ASSERT_EQ(SpecSim_SetProperty(id_, "usb-speed", "full"), 0);
    ASSERT_TRUE(command({0x09}));
    const size_t total = 2 * c().pixels + 1;
    bool ok = false;
    const auto head = link_->read(c().spectrum, 100, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(head.size(), 100u);
    const auto rest = link_->read(c().spectrum, total, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(rest.size(), total - 100);
    EXPECT_EQ(rest.back(), 0x69);
    // A reply read with a larger buffer ends at the end of the transfer.
    ASSERT_TRUE(command({0x05, 0x00}));
    EXPECT_EQ(reply(64).size(), 17u);
}

TEST_P(OceanModelTest, StrobeSwitchesTheLamp) {
    ASSERT_EQ(SpecSim_SetProperty(id_, "usb-speed", "full"), 0);
    setIntegrationMs(30);
    auto lit = [&] {
        const auto counts = decode(spectrumBytes(false));
        return meanOf(counts, maskedLast() + 1, c().pixels * 9 / 10) -
               meanOf(counts, firstMasked(), maskedLast());
    };
    const double on = lit();
    ASSERT_TRUE(command({0x03, 0x00, 0x00}));
    EXPECT_EQ(status()[6], 0);
    const double off = lit();
    ASSERT_TRUE(command({0x03, 0xFF, 0xFF}));
    EXPECT_EQ(status()[6], 1);
    EXPECT_GT(on, 20.0);
    EXPECT_LT(std::abs(off), 0.02 * on);
    EXPECT_NEAR(lit(), on, 0.05 * on);
}

TEST_P(OceanModelTest, PipesOutsideTheModelAreRefused) {
    EXPECT_FALSE(link_->write(c().reply, {0x09}));
    EXPECT_FALSE(link_->write(0x05, {0x09}));
    bool ok = true;
    link_->read(0x83, 16, &ok, 10);
    EXPECT_FALSE(ok);
    if (!c().spectrum2) {
        link_->read(0x86, 16, &ok, 10);
        EXPECT_FALSE(ok);
    }
}

TEST_P(OceanModelTest, SpectrumIsTheNextScanCompletedAfterTheRequest) {
    ASSERT_EQ(SpecSim_SetTimeScale(0.01), 0);
    ASSERT_EQ(SpecSim_SetProperty(id_, "usb-speed", "full"), 0);
    setIntegrationMs(60);
    spectrumBytes(false);  // may still be a scan at the old time
    const int64_t start = clock::nominalTicks();
    spectrumBytes(false);
    const double elapsedMs = (clock::nominalTicks() - start) / 10000.0;
    EXPECT_GE(elapsedMs, 60.0);
}

TEST_P(OceanModelTest, FirstScanAfterAChangeCanStillRunAtTheOldTime) {
    // At 0.1 the old scan lasts 200 ms of real time: the host's few calls
    // between the change and the request fit in it on a busy machine too.
    ASSERT_EQ(SpecSim_SetTimeScale(0.1), 0);
    ASSERT_EQ(SpecSim_SetProperty(id_, "usb-speed", "full"), 0);
    auto lit = [&] {
        const auto counts = decode(spectrumBytes(false));
        return meanOf(counts, maskedLast() + 1, c().pixels * 9 / 10) -
               meanOf(counts, firstMasked(), maskedLast());
    };
    ASSERT_TRUE(command({0x03, 0x00, 0x00}));  // lamp off: the dark current shows the time
    setIntegrationMs(2000);
    lit();
    lit();  // a 2000 ms scan; the next one starts as it ends
    setIntegrationMs(10);
    const auto s = status();
    EXPECT_EQ(s[2] | s[3] << 8 | s[4] << 16, 10000);
    const double first = decode(spectrumBytes(false))[maskedLast() + 100];
    const double second = decode(spectrumBytes(false))[maskedLast() + 100];
    const auto* model = sim::findModel(kOcean, c().productId);
    const double darkCurrent = model->darkCurrentPerMs;
    EXPECT_NEAR(first - model->darkOffset, 2000.0 * darkCurrent, 0.1 * 2000.0 * darkCurrent + 6.0);
    EXPECT_NEAR(second - model->darkOffset, 10.0 * darkCurrent, 0.1 * 2000.0 * darkCurrent);
    EXPECT_GT(first - second, 0.5 * 1990.0 * darkCurrent);
}

// --- beyond one model ------------------------------------------------------

class OceanCandidateTest : public SimFixture {};

TEST_F(OceanCandidateTest, CandidatesAreTheOceanInstrumentsInAttachOrder) {
    attach(kMaker, 9);
    const int a = attach(kOcean, 0x1022, "FIRST");
    const int b = attach(kOcean, 0x1002, "SECOND");
    auto serialOf = [](int index) {
        OceanLink link(index);
        if (!link.open()) return std::string("(none)");
        const auto d = link.descriptor(1, 0, 18);
        const uint8_t ep = (d[10] | d[11] << 8) == 0x1002 ? 0x02 : 0x01;
        const uint8_t in = ep == 0x02 ? 0x87 : 0x81;
        link.write(ep, {0x05, 0x00});
        return slotText(link.read(in, 17));
    };
    EXPECT_EQ(serialOf(0), "FIRST");
    EXPECT_EQ(serialOf(1), "SECOND");
    EXPECT_EQ(serialOf(2), "(none)");
    EXPECT_EQ(serialOf(-1), "(none)");
    ASSERT_EQ(SpecSim_Detach(a), 0);
    EXPECT_EQ(serialOf(0), "SECOND");
    ASSERT_EQ(SpecSim_Detach(b), 0);
    EXPECT_EQ(serialOf(0), "(none)");
}

TEST_F(OceanCandidateTest, DefaultSerialsPassTheHostsSerialCheck) {
    for (const OceanCase& c : kOceanCases) {
        const int id = attach(kOcean, c.productId);
        const std::string s = oceanInstrument(id)->serial();
        SCOPED_TRACE(s);
        ASSERT_GE(s.size(), 3u);
        ASSERT_LE(s.size(), 15u);
        for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(s[i])));
        EXPECT_NE(s[1], 'W');
    }
}

TEST_F(OceanCandidateTest, WavelengthPolynomialCoversTheHostsFixedGrids) {
    // The USB650 and USB325 results are rebinned onto 350..1000 nm: the raw
    // wavelengths must cover it, with the masked pixels below it.
    for (uint16_t pid : {0x1014, 0x1024}) {
        const int id = attach(kOcean, pid);
        const auto map = oceanInstrument(id)->pixelMap();
        EXPECT_GT(map.wavelengths.front(), 250.0);
        EXPECT_LT(map.wavelengths[24], 349.0);
        EXPECT_GT(map.wavelengths.back(), 1001.0);
        for (size_t i = 0; i + 1 < map.wavelengths.size(); ++i)
            ASSERT_LT(map.wavelengths[i], map.wavelengths[i + 1]);
    }
}

}  // namespace
}  // namespace prismora::simtest
