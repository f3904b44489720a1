// The platform HID backend without hardware: it is the platform backend,
// finds no instrument here, gives the errno of a failed open (and refuses
// nodes that are not hidraw devices before hidapi sees them), refuses bad
// handles cleanly, and maps hidapi's failures to statuses.
#include "PrismoraSDK.h"
#include "2_device/model_tables.h"
#include "3_transport/backends.h"
#include "3_transport/hid_transport.h"

#include <gtest/gtest.h>

#include <cerrno>

#if __has_include(<hidapi.h>)
#include "3_transport/hidapi_hid_backend.h"

namespace prismora::transport {
namespace {

TEST(HidapiBackend, IsThePlatformBackendAndFindsNoInstrumentHere) {
    setSimulationEnabled(false);
    HidBackend& backend = platformHid();
    EXPECT_EQ(&backend, &hidapiBackend());
    EXPECT_EQ(&hid(), &backend);
    EXPECT_STREQ(backend.name(), "hidapi");
    EXPECT_FALSE(backend.installationPending());

    for (uint16_t productId : kMakerProductIds) {
        if (!backend.enumerate(kMakerVendorId, productId).empty())
            GTEST_SKIP() << "a maker's instrument is attached to this machine";
    }
    // The transport on top of it: no paths, nothing counted.
    for (uint16_t productId : kMakerSearchOrder) {
        EXPECT_TRUE(HidFindDevicePaths(productId).empty()) << productId;
        std::array<HidDeviceEntry, kHidMaxDevicesPerProduct> entries;
        int count = -1;
        EXPECT_EQ(HidOpenDevices(productId, true, entries, &count), SPEC_SUCCESS);
        EXPECT_EQ(count, 0) << productId;
    }
    // Id 0 would mean "any device" to hidapi; it is refused instead.
    EXPECT_TRUE(backend.enumerate(kMakerVendorId, 0).empty());
    EXPECT_TRUE(backend.enumerate(0, 0).empty());
}

TEST(HidapiBackend, FailedOpensGiveTheErrno) {
    HidBackend& backend = hidapiBackend();
    struct Case {
        const char* path;
        int status;
    };
    const Case cases[] = {
        {"/nonexistent/hidraw9", ENOENT},
        {"", ENOENT},
        {"/dev/null", ENOTTY},  // opens, but is no hidraw node
        {"/", EISDIR},
    };
    for (const Case& c : cases) {
        HidHandle handle = reinterpret_cast<HidHandle>(0x1);
        EXPECT_EQ(backend.open(c.path, &handle), c.status) << c.path;
        EXPECT_EQ(handle, nullptr) << c.path;
    }
    EXPECT_EQ(backend.open("/dev/null", nullptr), EINVAL);
}

TEST(HidapiBackend, NullHandlesAreRefused) {
    HidBackend& backend = hidapiBackend();
    uint8_t report[65] = {};
    size_t received = 7;
    EXPECT_EQ(backend.writeReport(nullptr, report, sizeof report, 1000), EBADF);
    EXPECT_EQ(backend.readReport(nullptr, report, sizeof report, 1000, &received), EBADF);
    EXPECT_EQ(received, 0u);
    backend.flushInput(nullptr);
    backend.close(nullptr);
}

TEST(HidapiBackend, ErrnoMapping) {
    struct Case {
        int error;
        int fallback;
        int status;
    };
    const Case cases[] = {
        {ETIMEDOUT, EIO, SPEC_ERR_TIMEOUT},  // the kernel's USB time-out
        {0, EIO, EIO},                       // an open that failed without an errno
        {0, ENODEV, ENODEV},                 // ... after a hang-up on read
        {ENODEV, EIO, ENODEV},
        {EIO, ENODEV, EIO},
        {EACCES, EIO, EACCES},
        {EPIPE, EIO, EPIPE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hidapiErrnoStatus(c.error, c.fallback), c.status) << c.error;
}

}  // namespace
}  // namespace prismora::transport
#endif
