// Regression (found by the connection and descriptor fuzz targets): an Ocean
// Optics candidate whose device descriptor, read again during discovery,
// named another vendor was accepted with that vendor.  The record then no
// longer said "Ocean Optics", so termination handed its bulk-USB handle to
// the HID transport to close (with hidapi: closing an object of another
// library) and the USB handle itself was never released.  Discovery now
// skips such a candidate, as it skips any candidate that fails a step.
#include "PrismoraSDK.h"
#include "support/hid_device_fixture.h"
#include "support/ocean_device_fixture.h"
#include "3_transport/hid_transport.h"
#include "3_transport/ocean_transport.h"

#include <gtest/gtest.h>

#include <cstring>

namespace prismora {
namespace {

using test::FakeOceanDevice;
using test::FakeUsbBackend;

constexpr int kAccessCode = 47056;

// The scripted backend, except that device descriptor reads from number
// `changeAt` on (counting from 1) name `vendorId` instead.
class ChangingIdentityBackend final : public transport::UsbBackend {
public:
    ChangingIdentityBackend(int changeAt, uint16_t vendorId)
        : changeAt_(changeAt), vendorId_(vendorId) {}

    FakeUsbBackend fake;

    const char* name() const override { return "changing"; }
    bool openCandidate(int index, transport::UsbHandle* handle) override {
        return fake.openCandidate(index, handle);
    }
    bool getDescriptor(transport::UsbHandle handle, uint8_t type, uint8_t index,
                       uint16_t languageId, uint8_t* buffer, size_t length,
                       size_t* received) override {
        const bool ok =
            fake.getDescriptor(handle, type, index, languageId, buffer, length, received);
        if (ok && type == 1 && ++deviceReads_ >= changeAt_ && length >= 10) {
            buffer[8] = static_cast<uint8_t>(vendorId_ & 0xFF);
            buffer[9] = static_cast<uint8_t>(vendorId_ >> 8);
        }
        return ok;
    }
    bool writePipe(transport::UsbHandle handle, uint8_t endpoint, const uint8_t* data,
                   size_t length, size_t* transferred, int timeoutMs) override {
        return fake.writePipe(handle, endpoint, data, length, transferred, timeoutMs);
    }
    bool readPipe(transport::UsbHandle handle, uint8_t endpoint, uint8_t* buffer, size_t length,
                  size_t* transferred, int timeoutMs) override {
        return fake.readPipe(handle, endpoint, buffer, length, transferred, timeoutMs);
    }
    void close(transport::UsbHandle handle) override { fake.close(handle); }

private:
    int changeAt_;
    uint16_t vendorId_;
    int deviceReads_ = 0;
};

TEST(OceanIdentityRegression, ACandidateWhoseVendorChangesIsSkippedAndClosedOnce) {
    struct Case {
        int changeAt;  // 3: the candidate's own read, 4: the one of OOReadDescriptors
        uint16_t vendorId;
    };
    const Case cases[] = {{3, 0x1C6B}, {3, 0x1234}, {4, 0x1C6B}, {4, 0x1234}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "read " << c.changeAt << " vendor " << c.vendorId);
        ChangingIdentityBackend usb(c.changeAt, c.vendorId);
        test::FakeHidBackend hid;  // sees no instrument; must not get the USB handle
        ScopedOceanBackend scopedUsb(usb);
        ScopedHidBackend scopedHid(hid);
        FakeOceanDevice& d = usb.fake.add(0x2457, 0x1002);
        d.setString(1, "OceanOptics 1.30");
        d.setString(2, "USB2000 Spectrometer");
        for (int i = 0; i < 20; ++i) d.queue(0x87, test::informationReply(0, "USB2E0001"));

        void* handles[1] = {nullptr};
        int count = 1;
        EXPECT_EQ(Spec_GetDevices(kAccessCode, nullptr, 0, handles, &count), SPEC_SUCCESS);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(handles[0], nullptr);
        EXPECT_EQ(SpecExt_TerminateCurrentDevice(), SPEC_SUCCESS);
        EXPECT_EQ(d.closeCount, 1) << "closed once, by the bulk-USB transport";
        void* again[1] = {nullptr};
        count = 1;
        EXPECT_EQ(Spec_GetDevices(0, nullptr, 0, again, &count), SPEC_SUCCESS)
            << "no record left current";
    }
}

}  // namespace
}  // namespace prismora
