// Listing the attached instruments and choosing one by serial number
// (SpecExt_ListInstruments, SpecExt_SelectSerialNumber).
#include "PrismoraSDK.h"
#include "PrismoraSim.h"
#include "2_device/device_record.h"
#include "4_sim/sim_backends.h"
#include "3_transport/hid_transport.h"
#include "3_transport/ocean_transport.h"
#include "support/log_capture.h"
#include "support/sim_scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace prismora {
namespace {

using test::SimScope;

constexpr unsigned short kMaker = 0x1C6B;
constexpr unsigned short kOcean = 0x2457;
constexpr int kAccessCode = 47056;

// The simulated backends, counting the handles that are open.
class CountingHid final : public transport::HidBackend {
public:
    const char* name() const override { return "counting"; }
    std::vector<std::string> enumerate(uint16_t v, uint16_t p) override {
        return inner().enumerate(v, p);
    }
    bool installationPending() override { return inner().installationPending(); }
    int open(const std::string& path, transport::HidHandle* handle) override {
        const int status = inner().open(path, handle);
        if (status == 0 && *handle) ++open_;
        return status;
    }
    int writeReport(transport::HidHandle h, const uint8_t* r, size_t n, int t) override {
        return inner().writeReport(h, r, n, t);
    }
    int readReport(transport::HidHandle h, uint8_t* b, size_t n, int t, size_t* got) override {
        return inner().readReport(h, b, n, t, got);
    }
    void flushInput(transport::HidHandle h) override { inner().flushInput(h); }
    void close(transport::HidHandle h) override {
        if (h) --open_;
        inner().close(h);
    }
    int openHandles() const { return open_; }

private:
    static transport::HidBackend& inner() { return sim::simulatedHid(); }
    std::atomic<int> open_{0};
};

class CountingUsb final : public transport::UsbBackend {
public:
    const char* name() const override { return "counting"; }
    bool openCandidate(int index, transport::UsbHandle* handle) override {
        const bool ok = inner().openCandidate(index, handle);
        if (ok && *handle) ++open_;
        return ok;
    }
    bool getDescriptor(transport::UsbHandle h, uint8_t type, uint8_t index, uint16_t language,
                       uint8_t* buffer, size_t length, size_t* received) override {
        return inner().getDescriptor(h, type, index, language, buffer, length, received);
    }
    bool writePipe(transport::UsbHandle h, uint8_t e, const uint8_t* d, size_t n, size_t* t,
                   int ms) override {
        return inner().writePipe(h, e, d, n, t, ms);
    }
    bool readPipe(transport::UsbHandle h, uint8_t e, uint8_t* b, size_t n, size_t* t,
                  int ms) override {
        return inner().readPipe(h, e, b, n, t, ms);
    }
    void close(transport::UsbHandle h) override {
        if (h) --open_;
        inner().close(h);
    }
    int openHandles() const { return open_; }

private:
    static transport::UsbBackend& inner() { return sim::simulatedUsb(); }
    std::atomic<int> open_{0};
};

// Simulator plus counting backends; the selection is lifted afterwards.
class Selection : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(SpecExt_SelectSerialNumber(nullptr), SPEC_SUCCESS); }

    SimScope sim_;
    CountingHid hid_;
    CountingUsb usb_;
    ScopedHidBackend hidScope_{hid_};
    ScopedOceanBackend usbScope_{usb_};
};

std::vector<SpecExtInstrument> list(int accessCode, int capacity, int* count) {
    std::vector<SpecExtInstrument> items(static_cast<size_t>(capacity));
    EXPECT_EQ(SpecExt_ListInstruments(accessCode, items.data(), capacity, count), SPEC_SUCCESS);
    items.resize(static_cast<size_t>(std::min(*count, capacity)));
    return items;
}

std::string serialOf(void* device) {
    char serial[SPEC_SERIAL_NUMBER_SIZE] = {};
    EXPECT_EQ(Spec_GetSerialNumber(device, serial), SPEC_SUCCESS);
    return serial;
}

TEST_F(Selection, ListsBothKindsIdentifiedAndLeavesNothingOpen) {
    sim_.attach(kMaker, 9, "101");
    sim_.attach(kMaker, 9, "102");
    sim_.attach(kMaker, 26, "103");
    sim_.attach(kOcean, 0x1022, "USB4C0001");
    sim_.attach(kOcean, 0x1014, "RED0002");

    int count = -1;
    auto makersOnly = list(0, 8, &count);
    ASSERT_EQ(count, 3) << "Ocean Optics instruments need the access code";
    EXPECT_EQ(usb_.openHandles(), 0);

    auto all = list(kAccessCode, 8, &count);
    ASSERT_EQ(count, 5);
    std::map<std::string, SpecExtInstrument> bySerial;
    for (const SpecExtInstrument& item : all) bySerial[item.szSerialNumber] = item;
    ASSERT_EQ(bySerial.size(), 5u);
    const SpecExtInstrument& usb4000 = bySerial.at("USB4C0001");
    EXPECT_EQ(usb4000.nVendorId, kOcean);
    EXPECT_EQ(usb4000.nProductId, 0x1022);
    EXPECT_STREQ(usb4000.szDisplayName, "Ocean Optics USB4000");
    EXPECT_STREQ(bySerial.at("RED0002").szDisplayName, "Marrowfin");
    const SpecExtInstrument& plus = bySerial.at("SP_00000101");
    EXPECT_EQ(plus.nVendorId, kMaker);
    EXPECT_EQ(plus.nProductId, 9);
    EXPECT_STREQ(plus.szDisplayName, "Olvanth Prismora Plus");
    EXPECT_NE(plus.szFirmwareVersion[0], '\0');
    EXPECT_EQ(bySerial.at("SP_00000103").nProductId, 26);

    EXPECT_EQ(hid_.openHandles(), 0) << "every instrument is closed again";
    EXPECT_EQ(usb_.openHandles(), 0);
    EXPECT_EQ(currentRecord().hDevice, nullptr);
    EXPECT_EQ(currentRecord().nVendorId, 0) << "the current record is as it was";
    void* device = test::discoverDevice(kAccessCode);
    ASSERT_NE(device, nullptr) << "discovery still works after listing";
    EXPECT_EQ(Spec_TerminateDevice(device), SPEC_SUCCESS);
}

TEST_F(Selection, ListingCountsBeyondTheCapacityAndRefusesBadArguments) {
    sim_.attach(kMaker, 9, "1");
    sim_.attach(kMaker, 10, "2");
    sim_.attach(kMaker, 13, "3");
    int count = -1;
    EXPECT_EQ(list(0, 2, &count).size(), 2u);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(SpecExt_ListInstruments(0, nullptr, 0, &count), SPEC_SUCCESS);
    EXPECT_EQ(count, 3) << "capacity 0 only counts";
    SpecExtInstrument one{};
    EXPECT_EQ(SpecExt_ListInstruments(0, &one, 1, nullptr), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SpecExt_ListInstruments(0, nullptr, 1, &count), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SpecExt_ListInstruments(0, &one, -1, &count), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(hid_.openHandles(), 0);
}

TEST_F(Selection, ListingIsRefusedWhileADeviceIsCurrentAndTakesTheLock) {
    sim_.attach(kMaker, 9, "1");
    void* device = test::discoverDevice();
    ASSERT_NE(device, nullptr);
    int count = 77;
    SpecExtInstrument one{};
    test::LogCapture log;
    EXPECT_EQ(SpecExt_ListInstruments(0, &one, 1, &count), SPEC_ERR_DEVICE_ALREADY_OPEN);
    const auto lines = log.lines();
    EXPECT_EQ(count, 77);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "SpecExt_ListInstruments");
    EXPECT_EQ(lines[1].rfind(" Locking Thread ID ", 0), 0u);
    EXPECT_EQ(Spec_TerminateDevice(device), SPEC_SUCCESS);
}

TEST_F(Selection, DiscoveryAcceptsOnlyTheSelectedSerialNumber) {
    sim_.attach(kMaker, 6, "600");
    sim_.attach(kMaker, 9, "901");
    sim_.attach(kMaker, 9, "902");
    sim_.attach(kOcean, 0x1002, "U2K1");
    sim_.attach(kOcean, 0x1014, "RED2");

    struct Case {
        const char* serial;
        int accessCode;
        const char* expected;  // null: nothing found
    };
    const Case cases[] = {
        {"SP_00000902", 0, "SP_00000902"},  // the second instrument of a later product id
        {"SP_00000901", kAccessCode, "SP_00000901"},
        {"U2K1", kAccessCode, "U2K1"},  // an Ocean candidate that is normally replaced
        {"U2K1", 0, nullptr},           // Ocean Optics needs the access code
        {"nobody", kAccessCode, nullptr},
        {"", 0, "SP_00000600"},  // lifted: product id 6 first, as always
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        ASSERT_EQ(SpecExt_SelectSerialNumber(c.serial), SPEC_SUCCESS);
        void* handles[1] = {nullptr};
        int count = 1;
        ASSERT_EQ(Spec_GetDevices(c.accessCode, nullptr, 0, handles, &count), SPEC_SUCCESS);
        if (c.expected == nullptr) {
            EXPECT_EQ(count, 0);
            EXPECT_EQ(currentRecord().hDevice, nullptr);
        } else {
            ASSERT_EQ(count, 1);
            EXPECT_EQ(serialOf(handles[0]), c.expected);
            EXPECT_EQ(Spec_TerminateDevice(handles[0]), SPEC_SUCCESS);
        }
        EXPECT_EQ(hid_.openHandles(), 0) << "instruments not kept are closed";
        EXPECT_EQ(usb_.openHandles(), 0);
    }
}

TEST_F(Selection, SelectionTextIsCheckedAndNullLiftsIt) {
    sim_.attach(kMaker, 9, "901");
    const std::string tooLong(64, 'x');
    EXPECT_EQ(SpecExt_SelectSerialNumber(tooLong.c_str()), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SpecExt_SelectSerialNumber(std::string(63, 'x').c_str()), SPEC_SUCCESS);
    EXPECT_EQ(test::discoverDevice(), nullptr);
    EXPECT_EQ(SpecExt_SelectSerialNumber(nullptr), SPEC_SUCCESS);
    void* device = test::discoverDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(serialOf(device), "SP_00000901");
    EXPECT_EQ(Spec_TerminateDevice(device), SPEC_SUCCESS);
}

}  // namespace
}  // namespace prismora
