// The platform bulk-USB backend without hardware: it builds, finds no
// instrument here, refuses bad handles cleanly, and its request and
// time-out arithmetic.
#include "1_common/clock.h"
#include "3_transport/backends.h"
#include "3_transport/libusb_usb_backend.h"
#include "3_transport/ocean_transport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace prismora::transport {
namespace {

#if __has_include(<libusb.h>)
// Without the header only the check of the backend's name is skipped. The rest of the file still
// runs against whatever platformUsb() gives.
constexpr bool kHaveLibusb = true;
#else
constexpr bool kHaveLibusb = false;
#endif

TEST(LibusbBackend, IsThePlatformBackendAndFindsNoInstrumentHere) {
    // Needed for the comparison below: with simulation off, usb() must hand out the platform
    // backend itself.
    setSimulationEnabled(false);
    UsbBackend& backend = platformUsb();
    if (kHaveLibusb) {
        EXPECT_STREQ(backend.name(), "libusb");
    }
    EXPECT_EQ(&usb(), &backend);

    UsbHandle probe = nullptr;
    if (backend.openCandidate(0, &probe)) {
        // Closed before the skip, because GTEST_SKIP leaves the test at once and the claimed
        // device would stay open.
        backend.close(probe);
        GTEST_SKIP() << "an Ocean Optics instrument is attached to this machine";
    }
    for (int index = 0; index < 8; ++index) {
        // A non-null start proves that a failed open clears the handle.
        UsbHandle handle = reinterpret_cast<UsbHandle>(0x1);
        EXPECT_FALSE(backend.openCandidate(index, &handle)) << index;
        EXPECT_EQ(handle, nullptr) << index;
    }
    EXPECT_FALSE(backend.openCandidate(-1, &probe));
    EXPECT_FALSE(backend.openCandidate(0, nullptr));

    // Discovery's view: no candidate opens.
    void* file = nullptr;
    void* device = nullptr;
    for (int index = 0; index < 8; ++index) EXPECT_FALSE(OOOpenInterface(index, &file, &device));
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(device, nullptr);
}

TEST(LibusbBackend, NullHandlesFailWithoutTouchingTheDevice) {
    UsbBackend& backend = platformUsb();
    uint8_t buffer[64];
    // The pattern shows that a refused read leaves the caller's buffer alone, while the counts
    // must drop from 99 to 0.
    std::memset(buffer, 0xAB, sizeof buffer);
    size_t n = 99;
    EXPECT_FALSE(backend.getDescriptor(nullptr, 1, 0, 0x0409, buffer, 18, &n));
    EXPECT_EQ(n, 0u);
    n = 99;
    EXPECT_FALSE(backend.writePipe(nullptr, 0x02, buffer, 1, &n, 10));
    EXPECT_EQ(n, 0u);
    n = 99;
    EXPECT_FALSE(backend.readPipe(nullptr, 0x82, buffer, sizeof buffer, &n, 10));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(buffer[0], 0xAB);
    backend.close(nullptr);
}

// The request is rounded up to a multiple of the packet size: 4097 bytes in packets of 64 need 65
// packets, which is 4160. An exact multiple and a length of 0 stay as they are, and a packet size
// of zero or below turns the rounding off.
TEST(LibusbBackend, ReadsRequestWholePackets) {
    struct Case {
        size_t length;
        int packet;
        size_t request;
    };
    const Case cases[] = {
        {4097, 64, 4160}, {4097, 512, 4608}, {2048, 512, 2048}, {5633, 512, 6144},
        {7681, 64, 7744}, {16, 64, 64},      {17, 64, 64},      {18, 512, 512},
        {64, 64, 64},     {0, 64, 0},        {100, 0, 100},     {100, -5, 100},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bulkReadRequestLength(c.length, c.packet), c.request)
            << c.length << " / " << c.packet;
}

TEST(LibusbBackend, TimeOutsAreScaledAndNeverInfinite) {
    ASSERT_TRUE(clock::setTimeScale(1.0));
    EXPECT_EQ(libusbTimeoutMs(1000), 1000u);
    EXPECT_EQ(libusbTimeoutMs(0), 1u);  // 0 would mean "wait forever" to libusb
    EXPECT_EQ(libusbTimeoutMs(-20), 1u);
    EXPECT_EQ(libusbTimeoutMs(INT_MAX), static_cast<unsigned int>(INT_MAX));
    // The scale outlives the test, so it is set back to 1.0 at the end. At 0.01, 50 ms becomes 0.5
    // ms and is rounded up to 1, never down to 0.
    ASSERT_TRUE(clock::setTimeScale(0.01));
    EXPECT_EQ(libusbTimeoutMs(1060), 11u);  // 10.6 ms rounded up
    EXPECT_EQ(libusbTimeoutMs(50), 1u);
    ASSERT_TRUE(clock::setTimeScale(1.0));
}

}  // namespace
}  // namespace prismora::transport
