// Regression (found by the concurrency stress): the exports use the handle
// the host passes in, and route it by the current record's kind.  A handle
// of a terminated connection (or of the other instrument kind) therefore
// reached the platform backends, which took any value for one of their own
// objects: hidapi and libusb then worked on memory that was no device at
// all.  The platform backends now refuse every handle they did not open and
// have not closed; the simulated ones always did.
#include "PrismoraSDK.h"
#include "3_transport/backends.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace prismora::transport {
namespace {

// The platform's invalid-handle error.
#ifdef _WIN32
constexpr int kInvalidHandle = ERROR_INVALID_HANDLE;
#else
constexpr int kInvalidHandle = EBADF;
#endif

// Values a host might pass: never opened, the other transport's kind of
// object, and a pointer into ordinary memory.
std::vector<void*> foreignHandles() {
    static uint64_t memory[64] = {};
    return {reinterpret_cast<void*>(0x1), static_cast<void*>(memory), &memory[32]};
}

TEST(ForeignHandleRegression, ThePlatformHidBackendRefusesHandlesItDidNotOpen) {
    HidBackend& backend = platformHid();
    for (void* handle : foreignHandles()) {
        uint8_t report[65] = {};
        EXPECT_EQ(backend.writeReport(handle, report, sizeof report, 10), kInvalidHandle);
        size_t received = 7;
        EXPECT_EQ(backend.readReport(handle, report, sizeof report, 10, &received), kInvalidHandle);
        EXPECT_EQ(received, 0u);
        backend.flushInput(handle);
        backend.close(handle);
        backend.close(handle);  // twice: still nothing happens
    }
}

TEST(ForeignHandleRegression, ThePlatformUsbBackendRefusesHandlesItDidNotOpen) {
    UsbBackend& backend = platformUsb();
    for (void* handle : foreignHandles()) {
        uint8_t buffer[64] = {};
        size_t n = 7;
        EXPECT_FALSE(backend.getDescriptor(handle, 1, 0, 0x0409, buffer, 18, &n));
        EXPECT_EQ(n, 0u);
        n = 7;
        EXPECT_FALSE(backend.writePipe(handle, 0x01, buffer, 3, &n, 10));
        EXPECT_EQ(n, 0u);
        n = 7;
        EXPECT_FALSE(backend.readPipe(handle, 0x81, buffer, sizeof buffer, &n, 10));
        EXPECT_EQ(n, 0u);
        backend.close(handle);
        backend.close(handle);
    }
}

}  // namespace
}  // namespace prismora::transport
