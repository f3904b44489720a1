// Ocean Optics wavelengths against a scripted backend: the polynomial, the
// fixed grids and their start rule, coefficients read once, and a failed
// coefficient query that leaves nothing behind.
#include "2_device/device_record.h"
#include "4_protocol/ocean_protocol.h"
#include "4_protocol/ocean_wavelengths.h"
#include "support/ocean_device_fixture.h"
#include "3_transport/ocean_transport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace prismora {
namespace {

using test::FakeOceanDevice;
using test::FakeUsbBackend;
using test::informationReply;

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

class OceanWavelengths : public ::testing::Test {
protected:
    FakeUsbBackend backend;
    ScopedOceanBackend route{backend};

    FakeOceanDevice& current(uint16_t productId, const double (&c)[4]) {
        FakeOceanDevice& d = backend.add(0x2457, productId);
        test::makeCurrentOceanRecord(&d, 0x2457, productId);
        const uint8_t reply = static_cast<uint8_t>(currentRecord().nReplyEndpoint);
        for (uint8_t slot = 1; slot <= 4; ++slot)
            d.queue(reply, informationReply(slot, number(c[slot - 1])));
        return d;
    }

    static size_t slotQueries(const FakeOceanDevice& d) {
        size_t n = 0;
        for (const auto& w : d.writes())
            if (w.bytes.size() == 3 && w.bytes[0] == 0x05) ++n;
        return n;
    }
};

TEST_F(OceanWavelengths, PolynomialModelsReturnTheTableAndAskOnce) {
    const double c[4] = {339.2, 0.381, -1.5e-05, -2.5e-10};
    struct Case {
        uint16_t pid;
        int32_t pixels;
        const char* cmd;
    };
    for (const Case& m : {Case{0x1002, 2048, "W 02 05 0"}, Case{0x1012, 3840, "W 01 05 0"},
                          Case{0x1022, 3840, "W 01 05 0"}}) {
        FakeOceanDevice& d = current(m.pid, c);
        std::vector<double> out(static_cast<size_t>(m.pixels) + 1, -1.0);
        ASSERT_EQ(OOGetWavelengths(currentRecord(), &d, out.data()), 0);
        EXPECT_EQ(slotQueries(d), 4u);
        EXPECT_EQ(d.lines()[0], std::string(m.cmd) + "1 00");
        EXPECT_EQ(d.lines()[6], std::string(m.cmd) + "4 00");
        for (int i : {0, 1, 1000, m.pixels - 1}) {
            const double x = i;
            EXPECT_NEAR(out[static_cast<size_t>(i)], c[0] + c[1] * x + c[2] * x * x + c[3] * x * x * x,
                        1e-9)
                << i;
        }
        EXPECT_EQ(out[static_cast<size_t>(m.pixels)], -1.0);  // nothing beyond nPixelCount
        EXPECT_EQ(currentRecord().nWavelengthCoefficientCount, 4);
        EXPECT_EQ(currentRecord().nWavelengthEntries, m.pixels);
        EXPECT_DOUBLE_EQ(currentRecord().fWavelengthCoefficients[3], c[3]);

        // The second call sends nothing at all.
        const size_t transfers = d.transfers.size();
        std::vector<double> again(static_cast<size_t>(m.pixels), 0.0);
        ASSERT_EQ(OOGetWavelengths(currentRecord(), &d, again.data()), 0);
        EXPECT_EQ(d.transfers.size(), transfers);
        EXPECT_EQ(again[1000], out[1000]);
    }
}

TEST_F(OceanWavelengths, FixedGridsStartAt210Or350ByTheFirstPolynomialWavelength) {
    struct Case {
        uint16_t pid;
        double c0;
        double first, second, last;
        int32_t pixels;
    };
    const Case cases[] = {
        {0x1014, 250.0, 210.0, 211.0, 860.0, 651},
        {0x1014, 250.1, 350.0, 351.0, 1000.0, 651},
        {0x1014, 180.0, 210.0, 211.0, 860.0, 651},
        {0x1024, 250.0, 210.0, 212.0, 860.0, 326},
        {0x1024, 250.1, 350.0, 352.0, 1000.0, 326},
    };
    for (const Case& k : cases) {
        const double c[4] = {k.c0, 0.35, 1e-6, 0.0};
        FakeOceanDevice& d = current(k.pid, c);
        std::vector<double> out(static_cast<size_t>(k.pixels) + 1, -1.0);
        ASSERT_EQ(OOGetWavelengths(currentRecord(), &d, out.data()), 0);
        EXPECT_EQ(out[0], k.first) << k.c0;
        EXPECT_EQ(out[1], k.second) << k.c0;
        EXPECT_EQ(out[static_cast<size_t>(k.pixels) - 1], k.last) << k.c0;
        EXPECT_EQ(out[static_cast<size_t>(k.pixels)], -1.0);
        // The raw table still holds the polynomial (the rebinning uses it).
        EXPECT_DOUBLE_EQ(currentRecord().pWavelengths[0], k.c0);
        EXPECT_EQ(currentRecord().nWavelengthEntries, 2048);
    }
}

TEST_F(OceanWavelengths, Usb2000PlusWritesNothing) {
    const double c[4] = {200.0, 0.3, 0.0, 0.0};
    FakeOceanDevice& d = current(0x101E, c);
    std::vector<double> out(8, -1.0);
    EXPECT_EQ(OOGetWavelengths(currentRecord(), &d, out.data()), 0);
    EXPECT_EQ(out, std::vector<double>(8, -1.0));
    EXPECT_EQ(slotQueries(d), 4u);
    EXPECT_EQ(OOGetWavelengths(currentRecord(), &d, out.data()), 0);
    EXPECT_EQ(slotQueries(d), 4u);
}

TEST_F(OceanWavelengths, FailedCoefficientQueryLeavesNothingAndTheNextCallAsksAgain) {
    FakeOceanDevice& d = backend.add(0x2457, 0x1002);
    test::makeCurrentOceanRecord(&d, 0x2457, 0x1002);
    d.queue(0x87, informationReply(1, "300.5"));
    d.queue(0x87, informationReply(2, "0.4"));  // slots 3 and 4 do not answer
    std::vector<double> out(2048, -1.0);
    EXPECT_EQ(OOGetWavelengths(currentRecord(), &d, out.data()), SPEC_ERR_USB_TRANSFER);
    const SpecDeviceRecord& r = currentRecord();
    EXPECT_FALSE(r.pWavelengths);
    EXPECT_EQ(r.nWavelengthEntries, 0);
    EXPECT_EQ(r.nWavelengthCoefficientCount, 0);
    EXPECT_EQ(r.fWavelengthCoefficients[0], 0.0);
    EXPECT_EQ(out[0], -1.0);
    EXPECT_EQ(slotQueries(d), 3u);

    for (uint8_t slot = 1; slot <= 4; ++slot)
        d.queue(0x87, informationReply(slot, slot == 1 ? "300.5" : "0.25"));
    ASSERT_EQ(OOGetWavelengths(currentRecord(), &d, out.data()), 0);
    EXPECT_EQ(slotQueries(d), 7u);
    EXPECT_DOUBLE_EQ(out[0], 300.5);
    EXPECT_DOUBLE_EQ(out[2], 300.5 + 0.5 + 1.0 + 2.0);
}

TEST_F(OceanWavelengths, LoadedCoefficientsAreNotAskedForAndBadArgumentsFail) {
    FakeOceanDevice& d = backend.add(0x2457, 0x1002);
    test::makeCurrentOceanRecord(&d, 0x2457, 0x1002);
    SpecDeviceRecord& r = currentRecord();
    r.fWavelengthCoefficients[0] = 400.0;  // c0 known: no query
    r.fWavelengthCoefficients[1] = 0.5;
    std::vector<double> out(2048, 0.0);
    ASSERT_EQ(OOGetWavelengths(currentRecord(), &d, out.data()), 0);
    EXPECT_TRUE(d.transfers.empty());
    EXPECT_EQ(out[10], 405.0);
    EXPECT_EQ(r.nWavelengthCoefficientCount, 4);

    EXPECT_EQ(OOGetWavelengths(currentRecord(), nullptr, out.data()), SPEC_ERR_FAILED);
    EXPECT_EQ(OOGetWavelengths(currentRecord(), &d, nullptr), SPEC_ERR_FAILED);
    EXPECT_EQ(oceanPolynomialWavelength({1.0, 2.0, 3.0, 4.0}, 2), 1.0 + 4.0 + 12.0 + 32.0);
}

}  // namespace
}  // namespace prismora
