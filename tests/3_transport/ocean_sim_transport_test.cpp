// Bulk-USB transport against simulated instruments of all six Ocean Optics
// product ids: opening, descriptors, serial number, closing, and what the
// instruments saw.
#include "PrismoraSim.h"
#include "2_device/device_record.h"
#include "2_device/model_tables.h"
#include "4_protocol/ocean_protocol.h"
#include "support/ocean_device_fixture.h"
#include "support/sim_scope.h"
#include "3_transport/ocean_transport.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace prismora {
namespace {

using Lines = std::vector<std::string>;

struct Model {
    uint16_t pid;
    const char* serial;
    int32_t pixelCount;
    const char* productText;
    const char* command;  // command endpoint as traced
    const char* reply;
};

const Model kModels[] = {
    {0x1002, "USB2E1234", 2048, "USB2000", "02", "87"},
    {0x1012, "HR4C5678", 3840, "HR4000", "01", "81"},
    {0x1014, "RED0042", 651, "USB650", "02", "87"},
    {0x101E, "USB2+F9", 0, "USB2000+", "01", "81"},
    {0x1022, "USB4F2077", 3840, "USB4000", "01", "81"},
    {0x1024, "USB3B1", 326, "USB325", "02", "87"},
};

void PrintTo(const Model& m, std::ostream* os) { *os << m.productText; }

class OceanSimTransport : public ::testing::TestWithParam<Model> {
protected:
    void TearDown() override { SpecSim_Reset(); }
};

TEST_P(OceanSimTransport, OpenIdentifyAndClose) {
    const Model& m = GetParam();
    const int id = test::attachSimulatedOcean(m.pid, m.serial);
    ASSERT_GE(id, 1);

    void* file = nullptr;
    void* usb = nullptr;
    ASSERT_TRUE(OOOpenInterface(0, &file, &usb));
    EXPECT_EQ(file, usb);
    EXPECT_FALSE(OOOpenInterface(1, nullptr, nullptr));  // one instrument only

    SpecDeviceRecord record;
    SpecMW_ResetDeviceRecord(record);
    record.hDevice = usb;
    record.hDeviceFile = file;
    const DeviceModel* row = findOceanModel(m.pid);
    ASSERT_NE(row, nullptr);
    record.nCommandEndpoint = row->pipes.command;
    record.nReplyEndpoint = row->pipes.reply;
    ASSERT_EQ(OOReadDescriptors(&record), 0);
    EXPECT_EQ(record.nVendorId, 0x2457);
    EXPECT_EQ(record.nProductId, m.pid);
    EXPECT_EQ(record.nPixelCount, m.pixelCount);
    EXPECT_STREQ(record.szDeviceName, "OceanOptics");  // replaced by discovery later
    EXPECT_STREQ(record.szFirmwareVersion, "1.30");
    EXPECT_STREQ(record.szProductText, m.productText);

    ASSERT_EQ(OOQuerySerialNumber(&record), 0);
    EXPECT_STREQ(record.szSerialNumber, m.serial);
    // Descriptor requests are not pipe transfers: the serial exchange is all.
    EXPECT_EQ(test::simTrace(id), (Lines{std::string("W ") + m.command + " 05 00",
                                         std::string("R ") + m.reply + " 17"}));

    EXPECT_TRUE(OOReadDeviceDescriptor(usb, nullptr));
    OOCloseInterface(&record);
    EXPECT_EQ(record.hDevice, nullptr);
    EXPECT_EQ(record.hDeviceFile, nullptr);
    EXPECT_FALSE(OOReadDeviceDescriptor(usb, nullptr));  // the handle is released
}

TEST_P(OceanSimTransport, UnpluggedInstrumentFailsThePresenceTestAndTheDescriptors) {
    const Model& m = GetParam();
    const int id = test::attachSimulatedOcean(m.pid, m.serial);
    ASSERT_GE(id, 1);
    ASSERT_EQ(test::openCurrentOcean(), 0);
    SpecDeviceRecord& record = currentRecord();
    EXPECT_STREQ(record.szSerialNumber, m.serial);

    ASSERT_EQ(SpecSim_SetFault(id, "unplug"), 0);
    EXPECT_FALSE(OOReadDeviceDescriptor(record.hDevice, nullptr));
    EXPECT_EQ(OOReadDescriptors(&record), kOceanDescriptorUnreadable);
    EXPECT_EQ(OOQuerySerialNumber(&record), SPEC_ERR_USB_TRANSFER);
    EXPECT_FALSE(OOOpenInterface(0, nullptr, nullptr));
    OOCloseInterface(&record);
}

INSTANTIATE_TEST_SUITE_P(AllSixModels, OceanSimTransport, ::testing::ValuesIn(kModels),
                         [](const ::testing::TestParamInfo<Model>& info) {
                             return std::string(info.param.productText) == "USB2000+"
                                        ? std::string("USB2000plus")
                                        : std::string(info.param.productText);
                         });

TEST(OceanSimTransportExtra, FirmwareTextAndBusySerial) {
    const int id = test::attachSimulatedOcean(0x1022, "USB4F1");
    ASSERT_GE(id, 1);
    ASSERT_EQ(SpecSim_SetProperty(id, "firmware", "2.5"), 0);
    ASSERT_EQ(SpecSim_SetFault(id, "serial-busy 2"), 0);
    ASSERT_EQ(test::openCurrentOcean(), 0);
    SpecDeviceRecord& record = currentRecord();
    EXPECT_STREQ(record.szFirmwareVersion, "2.50");
    EXPECT_STREQ(record.szSerialNumber, "?W?");  // still busy: discovery asks again
    ASSERT_EQ(OOQuerySerialNumber(&record), 0);
    EXPECT_STREQ(record.szSerialNumber, "?W?");
    ASSERT_EQ(OOQuerySerialNumber(&record), 0);
    EXPECT_STREQ(record.szSerialNumber, "USB4F1");
    OOCloseInterface(&record);
    SpecSim_Reset();
}

TEST(OceanSimTransportExtra, CandidatesInAttachOrder) {
    PRISMORA_SKIP_AT_KERNEL_LEVEL("libusb lists the device plugged in last first");
    ASSERT_GE(test::attachSimulatedOcean(0x1002, "USB2E1"), 1);
    ASSERT_GE(SpecSim_Attach(0x1C6B, 9, nullptr), 1);  // an HID instrument is no candidate
    ASSERT_GE(SpecSim_Attach(0x2457, 0x1014, "RED2"), 1);
    std::vector<uint16_t> seen;
    for (int index = 0; index < 8; ++index) {
        void* usb = nullptr;
        if (!OOOpenInterface(index, nullptr, &usb)) continue;
        UsbDeviceDescriptor d;
        ASSERT_TRUE(OOReadDeviceDescriptor(usb, &d));
        seen.push_back(d.idProduct());
        SpecDeviceRecord closing;
        closing.hDevice = usb;
        OOCloseInterface(&closing);
    }
    EXPECT_EQ(seen, (std::vector<uint16_t>{0x1002, 0x1014}));
    SpecSim_Reset();
}

}  // namespace
}  // namespace prismora
