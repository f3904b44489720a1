// Bulk-USB transport of the Ocean Optics instruments against a scripted
// backend: opening with the vendor check, descriptor parsing, closing, pipe
// wrappers and time-outs.
#include "2_device/device_record.h"
#include "support/ocean_device_fixture.h"
#include "3_transport/ocean_transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace prismora {
namespace {

using test::FakeOceanDevice;
using test::FakeUsbBackend;

class OceanTransport : public ::testing::Test {
protected:
    FakeUsbBackend backend;
    ScopedOceanBackend route{backend};
};

// --- OOOpenInterface ------------------------------------------------------

TEST_F(OceanTransport, OpenKeepsOceanInstrumentWithOneHandleForBoth) {
    FakeOceanDevice& d = backend.add(0x2457, 0x1002);
    void* file = nullptr;
    void* usb = nullptr;
    ASSERT_TRUE(OOOpenInterface(0, &file, &usb));
    EXPECT_EQ(usb, &d);
    EXPECT_EQ(file, usb);
    EXPECT_EQ(d.closeCount, 0);

    // Either out parameter may be absent.
    void* only = nullptr;
    ASSERT_TRUE(OOOpenInterface(0, nullptr, &only));
    EXPECT_EQ(only, &d);
    EXPECT_EQ(d.closeCount, 0);
}

TEST_F(OceanTransport, OpenRejectsAndReleasesWhatItOpened) {
    FakeOceanDevice& foreign = backend.add(0x1C6B, 0x0009);
    FakeOceanDevice& silent = backend.add(0x2457, 0x1002);
    silent.deviceDescriptorFails = true;
    FakeOceanDevice& unopenable = backend.add(0x2457, 0x1002);
    unopenable.openFails = true;

    for (int index : {0, 1, 2, 3, 7, -1}) {
        void* file = reinterpret_cast<void*>(0x5);
        void* usb = reinterpret_cast<void*>(0x5);
        EXPECT_FALSE(OOOpenInterface(index, &file, &usb)) << index;
        // Nothing handed out on failure.
        EXPECT_EQ(file, reinterpret_cast<void*>(0x5)) << index;
        EXPECT_EQ(usb, reinterpret_cast<void*>(0x5)) << index;
    }
    EXPECT_EQ(foreign.closeCount, 1);
    EXPECT_EQ(silent.closeCount, 1);
    EXPECT_EQ(unopenable.closeCount, 0);
    EXPECT_EQ(backend.openCount, 2);  // index 3 and beyond opened nothing
}

TEST_F(OceanTransport, OpenWithoutOutParametersClosesAgain) {
    FakeOceanDevice& d = backend.add(0x2457, 0x1022);
    EXPECT_TRUE(OOOpenInterface(0, nullptr, nullptr));
    EXPECT_EQ(d.closeCount, 1);
}

// --- OOCloseInterface -----------------------------------------------------

TEST_F(OceanTransport, CloseReleasesEachHandleOnceAndClearsTheRecord) {
    FakeOceanDevice& d = backend.add(0x2457, 0x1002);
    FakeOceanDevice& other = backend.add(0x2457, 0x1002);
    SpecDeviceRecord record;
    ASSERT_TRUE(OOOpenInterface(0, &record.hDeviceFile, &record.hDevice));
    OOCloseInterface(&record);
    EXPECT_EQ(d.closeCount, 1);
    EXPECT_EQ(record.hDevice, nullptr);
    EXPECT_EQ(record.hDeviceFile, nullptr);
    OOCloseInterface(&record);  // nothing left to close
    EXPECT_EQ(d.closeCount, 1);

    record.hDevice = &d;
    record.hDeviceFile = &other;  // two distinct handles: both released
    OOCloseInterface(&record);
    EXPECT_EQ(d.closeCount, 2);
    EXPECT_EQ(other.closeCount, 1);
    OOCloseInterface(nullptr);
}

// --- device descriptor and OOReadDescriptors --------------------------------

TEST_F(OceanTransport, DeviceDescriptorReadIsThePresenceTest) {
    FakeOceanDevice& d = backend.add(0x2457, 0x1014);
    UsbDeviceDescriptor descriptor;
    ASSERT_TRUE(OOReadDeviceDescriptor(&d, &descriptor));
    EXPECT_TRUE(descriptor.complete());
    EXPECT_EQ(descriptor.idVendor(), 0x2457);
    EXPECT_EQ(descriptor.idProduct(), 0x1014);
    EXPECT_TRUE(OOReadDeviceDescriptor(&d, nullptr));
    EXPECT_FALSE(OOReadDeviceDescriptor(nullptr, &descriptor));
    d.deviceDescriptorFails = true;
    EXPECT_FALSE(OOReadDeviceDescriptor(&d, nullptr));
}

struct PixelCase {
    uint16_t productId;
    int32_t pixelCount;  // after OOReadDescriptors, starting from 77
};

TEST_F(OceanTransport, ReadDescriptorsSetsIdentityAndPixelCountOfAllSixModels) {
    const PixelCase cases[] = {{0x1002, 2048}, {0x1012, 3840}, {0x101E, 77},
                               {0x1022, 3840}, {0x1024, 326},  {0x1014, 651}};
    for (const PixelCase& c : cases) {
        FakeOceanDevice& d = backend.add(0x2457, c.productId);
        d.setString(1, "Ocean 2.31.4");
        d.setString(2, "USB2000 Spectrometer");
        SpecDeviceRecord record;
        record.hDevice = &d;
        record.nPixelCount = 77;
        ASSERT_EQ(OOReadDescriptors(&record), 0) << std::hex << c.productId;
        EXPECT_EQ(record.nVendorId, 0x2457);
        EXPECT_EQ(record.nProductId, c.productId);
        EXPECT_EQ(record.nPixelCount, c.pixelCount) << std::hex << c.productId;
        EXPECT_STREQ(record.szDeviceName, "Ocean");
        EXPECT_STREQ(record.szFirmwareVersion, "2.31.4");
        EXPECT_STREQ(record.szProductText, "USB2000");
    }
}

TEST_F(OceanTransport, ReadDescriptorsFailureOutcomes) {
    SpecDeviceRecord record;
    EXPECT_EQ(OOReadDescriptors(nullptr), SPEC_ERR_FAILED);
    EXPECT_EQ(OOReadDescriptors(&record), SPEC_ERR_FAILED);  // no handle

    FakeOceanDevice& d = backend.add(0x2457, 0x1002);
    d.setString(1, "Ocean 1.0");
    record.hDevice = &d;
    std::strcpy(record.szDeviceName, "keep");

    d.deviceDescriptorFails = true;
    EXPECT_EQ(OOReadDescriptors(&record), kOceanDescriptorUnreadable);
    EXPECT_EQ(OOReadDescriptors(&record), -2147444327);
    d.deviceDescriptorFails = false;

    d.deviceDescriptor[0] = 9;  // not an 18-byte descriptor
    EXPECT_EQ(OOReadDescriptors(&record), 0);
    d.deviceDescriptor[0] = 18;
    d.deviceDescriptorLength = 12;  // cut short
    EXPECT_EQ(OOReadDescriptors(&record), 0);
    EXPECT_EQ(record.nVendorId, 0);
    EXPECT_EQ(record.nProductId, 0);
    EXPECT_EQ(record.nPixelCount, 0);
    EXPECT_STREQ(record.szDeviceName, "keep");

    // Unreadable string descriptors leave their fields alone.
    d.deviceDescriptorLength = 18;
    d.stringFails[1] = true;
    std::strcpy(record.szFirmwareVersion, "fw");
    std::strcpy(record.szProductText, "pt");
    EXPECT_EQ(OOReadDescriptors(&record), 0);
    EXPECT_EQ(record.nProductId, 0x1002);
    EXPECT_STREQ(record.szDeviceName, "keep");
    EXPECT_STREQ(record.szFirmwareVersion, "fw");
    EXPECT_STREQ(record.szProductText, "pt");  // no product string at all

    // String index 0 names no string: not asked for.
    d.deviceDescriptor[14] = 0;
    d.stringFails[1] = false;
    EXPECT_EQ(OOReadDescriptors(&record), 0);
    EXPECT_STREQ(record.szDeviceName, "keep");
}

TEST_F(OceanTransport, ReadDescriptorsAsksForSixtyFourBytesOfLanguageZero) {
    // A longer descriptor is cut at the 64 bytes asked for: 31 characters.
    FakeOceanDevice& d = backend.add(0x2457, 0x1002);
    d.setString(1, "Ocean ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    SpecDeviceRecord record;
    record.hDevice = &d;
    ASSERT_EQ(OOReadDescriptors(&record), 0);
    EXPECT_STREQ(record.szDeviceName, "Ocean");
    EXPECT_STREQ(record.szFirmwareVersion, "ABCDEFGHIJKLMNO");  // cut to the field
}

std::vector<uint8_t> units(const std::vector<uint16_t>& u) {
    std::vector<uint8_t> bytes(kOceanStringBufferSize, 0);
    for (size_t i = 0; i < u.size() && 2 * i + 1 < bytes.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(u[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(u[i] >> 8);
    }
    return bytes;
}

std::vector<uint16_t> textUnits(const std::string& text, std::vector<uint16_t> head = {}) {
    for (char c : text) head.push_back(static_cast<uint8_t>(c));
    return head;
}

TEST(OceanStringDescriptor, FirstUnitRuleAsciiNarrowingAndLength) {
    struct Case {
        std::vector<uint16_t> units;
        const char* text;
    };
    const Case cases[] = {
        {textUnits("Ocean 1.2", {0x0312}), "Ocean 1.2"},  // length 18, type 3: skipped
        {textUnits("Ocean 1.2"), "Ocean 1.2"},            // starts with text (0x004F)
        {textUnits("OO", {0x0100}), "OO"},                // first unit 256 > 255: skipped
        {textUnits("OO", {0x00FF}), "\xff" "OO"},         // 255 is text (not 7-bit: blank)
        {{0x004F, 0x00E9, 0x4E2D, 0x004B}, "O  K"},       // no narrow form: blank
        {{0x0312, 0x0041, 0x0000, 0x0042}, "A"},          // ends at the first 0 unit
        {textUnits("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdef", {0x0356}),
         "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456"},  // cut to 33
        {{}, ""},
    };
    for (const Case& c : cases) {
        std::string expected = c.text;
        for (char& ch : expected)
            if (static_cast<unsigned char>(ch) >= 0x80) ch = ' ';
        EXPECT_EQ(decodeOceanStringDescriptor(units(c.units).data()), expected);
    }
    EXPECT_EQ(decodeOceanStringDescriptor(nullptr), "");
}

TEST(OceanStringDescriptor, ManufacturerAndProductTextsWithAndWithoutBlanks) {
    struct Case {
        const char* manufacturer;
        const char* name;
        const char* firmware;
        const char* product;
        const char* productText;
    };
    const Case cases[] = {
        {"OceanOptics 2.31", "OceanOptics", "2.31", "USB4000 Spectro Meter", "USB4000 Spectro"},
        {"OceanOptics", "OceanOptics", "", "USB4000", "USB4000"},  // no blank
        {"Ocean ", "Ocean", "", " USB", ""},
        {" lead", "", "lead", "", ""},
        {"A B C", "A", "B C", "A B C", "A B"},
        {"", "", "", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456"},
    };
    for (const Case& c : cases) {
        SpecDeviceRecord record;
        std::memset(record.szFirmwareVersion, 'x', sizeof record.szFirmwareVersion);
        applyOceanManufacturerText(record, c.manufacturer);
        applyOceanProductText(record, c.product);
        EXPECT_STREQ(record.szDeviceName, c.name) << c.manufacturer;
        EXPECT_STREQ(record.szFirmwareVersion, c.firmware) << c.manufacturer;
        EXPECT_STREQ(record.szProductText, c.productText) << c.product;
    }
}

TEST_F(OceanTransport, ManufacturerDescriptorFirstUnitCasesThroughTheBackend) {
    // A backend that returns the text without length and type bytes.
    FakeOceanDevice& d = backend.add(0x2457, 0x1022);
    std::vector<uint8_t> bare;
    for (char c : std::string("Ocean 3.0")) {
        bare.push_back(static_cast<uint8_t>(c));
        bare.push_back(0);
    }
    d.strings[1] = bare;  // first unit 0x004F
    d.setString(2, "HR4000");  // first unit 0x0312 ... (length, type 3)
    SpecDeviceRecord record;
    record.hDevice = &d;
    ASSERT_EQ(OOReadDescriptors(&record), 0);
    EXPECT_STREQ(record.szDeviceName, "Ocean");
    EXPECT_STREQ(record.szFirmwareVersion, "3.0");
    EXPECT_STREQ(record.szProductText, "HR4000");
}

// --- pipes and time-outs ------------------------------------------------------

TEST_F(OceanTransport, PipeWrappersRefuseMissingPipesAndPassTheTimeOut) {
    FakeOceanDevice& d = backend.add(0x2457, 0x1002);
    const uint8_t command[] = {0x09};
    uint8_t buffer[8] = {};
    size_t got = 99;
    for (uint32_t endpoint : {0u, 0x100u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(OOWritePipe(&d, endpoint, command, 1));
        EXPECT_FALSE(OOReadPipe(&d, endpoint, buffer, sizeof buffer, &got));
        EXPECT_EQ(got, 0u);
    }
    EXPECT_TRUE(d.transfers.empty());
    EXPECT_FALSE(OOWritePipe(nullptr, 0x02, command, 1));

    EXPECT_TRUE(OOWritePipe(&d, 0x02, command, 1));
    d.queue(0x87, {1, 2, 3});
    EXPECT_TRUE(OOReadPipe(&d, 0x87, buffer, sizeof buffer, &got, 1234));
    EXPECT_EQ(got, 3u);
    EXPECT_FALSE(OOReadPipe(&d, 0x87, buffer, sizeof buffer, &got));  // silent
    ASSERT_EQ(d.transfers.size(), 3u);
    EXPECT_EQ(d.transfers[0].timeoutMs, kOceanCommandTimeoutMs);
    EXPECT_EQ(d.transfers[1].timeoutMs, 1234);
    EXPECT_EQ(d.lines(), (std::vector<std::string>{"W 02 09", "R 87 8", "R 87 8"}));
}

TEST_F(OceanTransport, SpectrumTimeOutCoversTheIntegrationTimeLastSent) {
    FakeOceanDevice& d = backend.add(0x2457, 0x1012);
    void* h = &d;
    // Nothing known: the default integration time.
    EXPECT_EQ(expectedOceanIntegrationTime(h, 0), kOceanDefaultIntegrationUs);
    EXPECT_EQ(oceanSpectrumTimeoutMs(h, 0), 2 * 30 + kOceanTransferAllowanceMs);

    noteOceanIntegrationTime(h, 65535000);  // the longest family-2 time
    EXPECT_EQ(oceanSpectrumTimeoutMs(h, 0), 2 * 65535 + kOceanTransferAllowanceMs);
    EXPECT_EQ(expectedOceanIntegrationTime(&backend, 0),
              kOceanDefaultIntegrationUs);  // other handle

    // The caller's channel time counts when it is the longer one.
    noteOceanIntegrationTime(h, 10000);
    EXPECT_EQ(expectedOceanIntegrationTime(h, 400000), 400000u);
    EXPECT_EQ(oceanSpectrumTimeoutMs(h, 400000), 2 * 400 + kOceanTransferAllowanceMs);
    EXPECT_EQ(expectedOceanIntegrationTime(h, 1000), 10000u);
    EXPECT_EQ(expectedOceanIntegrationTime(nullptr, 400000), kOceanDefaultIntegrationUs);

    // Closing forgets it.
    test::makeCurrentOceanRecord(h, 0x2457, 0x1012);
    OOCloseInterface(&currentRecord());
    EXPECT_EQ(expectedOceanIntegrationTime(h, 0), kOceanDefaultIntegrationUs);
}

}  // namespace
}  // namespace prismora
