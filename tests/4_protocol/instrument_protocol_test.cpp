// The protocol of an instrument kind: which one a model gets, that the one a
// record holds is the one used, and the kind-level facts each answers.
#include "support/hid_device_fixture.h"
#include "support/ocean_device_fixture.h"
#include "2_device/model_tables.h"
#include "3_transport/hid_transport.h"
#include "3_transport/ocean_transport.h"
#include "4_protocol/instrument_protocol.h"
#include "5_acquisition/spectrum_acquisition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace prismora {
namespace {

TEST(InstrumentProtocol, EveryModelGetsTheProtocolOfItsKind) {
    for (const DeviceModel& row : kDeviceModels) {
        SCOPED_TRACE(row.model);
        const InstrumentProtocol& protocol = protocolForModel(row.vendorId, row.productId);
        EXPECT_EQ(protocol.kind(), row.kind);
        EXPECT_EQ(&protocol, &protocolForKind(row.kind));
        EXPECT_EQ(protocol.usablePixels(), row.kind == InstrumentKind::MakerHid
                                               ? UsablePixels::FromFirstUsable
                                               : UsablePixels::RebinnedToGrid);
    }
    // A pair without a row goes by its vendor.
    EXPECT_EQ(&protocolForModel(kMakerVendorId, 77), &makerHidProtocol());
    EXPECT_EQ(&protocolForModel(kOceanVendorId, 0x7777), &oceanOpticsProtocol());
    EXPECT_EQ(&protocolForModel(0, 0), &oceanOpticsProtocol());
}

TEST(InstrumentProtocol, TheRecordsOwnProtocolWinsAndResetForgetsIt) {
    SpecDeviceRecord record;
    SpecMW_ResetDeviceRecord(record);
    record.nVendorId = kMakerVendorId;
    record.nProductId = 9;
    EXPECT_EQ(&protocolOf(record), &makerHidProtocol()) << "none held: the model's";
    record.pProtocol = &oceanOpticsProtocol();
    EXPECT_EQ(&protocolOf(record), &oceanOpticsProtocol());
    SpecMW_ResetDeviceRecord(record);
    EXPECT_EQ(record.pProtocol, nullptr);
}

TEST(InstrumentProtocol, DarkPixelsOfEachKind) {
    SpecDeviceRecord record;
    SpecMW_ResetDeviceRecord(record);
    record.nVendorId = kMakerVendorId;
    record.nProductId = 9;
    record.nDarkPixelStart = 17;
    record.nDarkPixelCount = 20;
    const DarkPixels maker = makerHidProtocol().darkPixels(record);
    EXPECT_EQ(maker.window.first, 17);
    EXPECT_EQ(maker.window.count, 20);
    ASSERT_TRUE(maker.cap.has_value());
    EXPECT_EQ(*maker.cap, 5000.0);
    EXPECT_TRUE(makerHidProtocol().keepsDarkOffset(record));
    record.nProductId = 6;  // the 14-bit model
    EXPECT_FALSE(makerHidProtocol().keepsDarkOffset(record));

    for (const DeviceModel& row : kDeviceModels) {
        if (row.kind != InstrumentKind::OceanOptics) continue;
        SCOPED_TRACE(row.model);
        record.nVendorId = row.vendorId;
        record.nProductId = row.productId;
        const DarkPixels ocean = oceanOpticsProtocol().darkPixels(record);
        EXPECT_EQ(ocean.window.first, row.darkWindow.first);
        EXPECT_EQ(ocean.window.count, row.darkWindow.count);
        EXPECT_FALSE(ocean.cap.has_value());
        EXPECT_FALSE(oceanOpticsProtocol().keepsDarkOffset(record));
    }
}

TEST(InstrumentProtocol, ChannelFactsOfEachModel) {
    struct Case {
        uint16_t vendorId, productId;
        int firstLed, secondLed;  // selector for the first and the second LED wavelength
        bool sharesLamp;
        int darkMsFor40;  // dark sample time asked for 40 ms
    };
    const Case cases[] = {
        {kMakerVendorId, 6, 0, 0, false, 15},      {kMakerVendorId, 9, 2, 3, true, 70},
        {kMakerVendorId, 10, 0, 0, false, 40},     {kMakerVendorId, 13, 0, 0, false, 40},
        {kMakerVendorId, 15, 4, 4, false, 40},     {kMakerVendorId, 17, 2, 3, true, 70},
        {kMakerVendorId, 26, 0, 0, true, 70},      {kOceanVendorId, 0x1002, 0, 0, false, 15},
        {kOceanVendorId, 0x1022, 0, 0, false, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.productId);
        SpecDeviceRecord record;
        SpecMW_ResetDeviceRecord(record);
        record.nVendorId = c.vendorId;
        record.nProductId = c.productId;
        record.settings.vLedWavelengths = {405.0, 500.0};
        const InstrumentProtocol& protocol = protocolOf(record);
        EXPECT_EQ(protocol.ledSelector(record, 405.0), c.firstLed);
        EXPECT_EQ(protocol.ledSelector(record, 500.0), c.secondLed);
        EXPECT_EQ(protocol.intensityChannelsShareTheLamp(record), c.sharesLamp);
        EXPECT_EQ(protocol.darkSampleTimeMs(record, 40), c.darkMsFor40);
    }
}

// The protocol the record holds serves it even when its vendor id says
// otherwise: acquisition asks the record, not the vendor.
TEST(InstrumentProtocol, AcquisitionUsesTheProtocolTheRecordHolds) {
    test::FakeUsbBackend usb;
    ScopedOceanBackend routeUsb{usb};
    test::FakeHidBackend hid;
    ScopedHidBackend routeHid{hid};
    std::vector<uint8_t> buffer(2 * 16 + 1, 0);

    test::FakeOceanDevice& ocean = usb.add(kOceanVendorId, 0x1002);
    test::makeCurrentOceanRecord(&ocean, kOceanVendorId, 0x1002);
    SpecDeviceRecord& record = currentRecord();
    ASSERT_EQ(record.pProtocol, &oceanOpticsProtocol());
    record.nVendorId = kMakerVendorId;
    ocean.queue(0x82, std::vector<uint8_t>(buffer.size(), 0));
    EXPECT_EQ(SpecMW_RequestSpectrum(record, &ocean, buffer.data(), 16, false), SPEC_SUCCESS);
    ASSERT_FALSE(ocean.lines().empty());
    EXPECT_EQ(ocean.lines().front(), "W 02 09") << "the Ocean Optics request on its command pipe";

    test::FakeHidBackend::Device& maker = hid.add(9, "p");
    test::makeCurrentHidRecord(&maker, 9, "p");
    ASSERT_EQ(record.pProtocol, &makerHidProtocol());
    record.nVendorId = kOceanVendorId;
    record.nLightSpectrumCommand = 0x40;
    EXPECT_NE(SpecMW_RequestSpectrum(record, &maker, buffer.data(), 16, false), SPEC_SUCCESS)
        << "no reply scripted";
    ASSERT_FALSE(maker.writes.empty());
    ASSERT_GE(maker.writes.front().size(), 2u);
    EXPECT_EQ(maker.writes.front()[1], 0x40) << "the light-spectrum command";
    SpecMW_ResetDeviceRecord(record);
}

}  // namespace
}  // namespace prismora
