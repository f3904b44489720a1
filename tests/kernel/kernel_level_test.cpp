// The simulated instruments at the kernel level: presented as hidraw and
// usbfs devices through umockdev and reached through the library's own
// hidapi and libusb backends.  These cases run only under the kernel
// device bridge (ctest registers them with it; by hand:
// scripts/kernel-sim.sh build/test-normal/tests/test_kernel).
#include "PrismoraSDK.h"
#include "PrismoraSim.h"
#include "3_transport/backends.h"
#include "4_sim/sim_kernel.h"
#include "support/fork_child.h"
#include "support/sim_scope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace prismora::test {
namespace {

constexpr int kOceanAccessCode = 47056;
constexpr unsigned short kMaker = 0x1C6B;
constexpr unsigned short kOcean = 0x2457;
// A scale the emulation keeps: an input report per nominal millisecond
// stays well within what the hidraw emulation moves.
constexpr double kTimeScale = 0.25;

class KernelLevel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!transport::kernelLevel())
            GTEST_SKIP() << "not under the kernel device bridge (scripts/kernel-sim.sh)";
    }
};

int countWrites(int id) {
    const auto lines = traceLines(id);
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l[0] == 'W'; }));
}

// The first existing node prefix0, prefix1, ...; empty when none.
std::string firstNode(const char* prefix) {
    for (int i = 0; i < 256; ++i) {
        const std::string path = prefix + std::to_string(i);
        if (::access(path.c_str(), F_OK) == 0) return path;
    }
    return {};
}

bool hasNode(const char* prefix) { return !firstNode(prefix).empty(); }

TEST_F(KernelLevel, PlatformBackendsCarryEveryTransfer) {
    SimScope sim(kTimeScale);
    EXPECT_STREQ(transport::hid().name(), "hidapi");
    EXPECT_STREQ(transport::usb().name(), "libusb");
}

// Discovery, identity and a spectrum through hidraw, for one model of each
// report length, and through usbfs for the Ocean Optics instruments.
TEST_F(KernelLevel, InstrumentsAreFoundAndMeasureThroughTheKernelNodes) {
    struct Case {
        unsigned short vendor;
        unsigned short product;
        const char* serial;
    };
    const Case cases[] = {{kMaker, 0x0009, "123456"},
                          {kMaker, 0x0006, "2345"},
                          {kOcean, 0x1022, "USB4C1234"},
                          {kOcean, 0x1014, "RED1234"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        SimScope sim(kTimeScale);
        const int id = sim.attach(c.vendor, c.product, c.serial);
        void* device = discoverDevice(c.vendor == kOcean ? kOceanAccessCode : 0);
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(Spec_InitializeDevice(device), SPEC_SUCCESS);
        char serial[64] = {};
        EXPECT_EQ(Spec_GetSerialNumber(device, serial), SPEC_SUCCESS);
        EXPECT_NE(std::string(serial).find(c.serial), std::string::npos) << serial;
        int pixels = 0;
        ASSERT_EQ(Spec_GetNumberOfPixels(device, &pixels), SPEC_SUCCESS);
        ASSERT_GT(pixels, 0);
        std::vector<double> spectrum(static_cast<size_t>(pixels) + 16, -1.0);
        ASSERT_EQ(Spec_GetSpectra(device, spectrum.data()), SPEC_SUCCESS);
        EXPECT_GT(*std::max_element(spectrum.begin(), spectrum.begin() + pixels), 0.0);
        EXPECT_GT(countWrites(id), 0) << "the instrument saw the host's transfers";
    }
}

TEST_F(KernelLevel, NodesAppearAndGoWithTheInstrument) {
    SimScope sim(kTimeScale);
    const int hid = sim.attach(kMaker, 0x0009);
    EXPECT_TRUE(hasNode("/dev/hidraw"));
    ASSERT_EQ(SpecSim_Detach(hid), SPEC_SUCCESS);
    EXPECT_FALSE(hasNode("/dev/hidraw"));
    EXPECT_EQ(discoverDevice(), nullptr);
}

// Unplugging mid-session: the next call fails, and the instrument plugged
// in again is found at a new node.
TEST_F(KernelLevel, UnplugAndReplug) {
    for (unsigned short vendor : {kMaker, kOcean}) {
        SCOPED_TRACE(vendor);
        SimScope sim(kTimeScale);
        const int id = sim.attach(vendor, vendor == kMaker ? 0x0009 : 0x1022);
        const int code = vendor == kOcean ? kOceanAccessCode : 0;
        void* device = discoverDevice(code);
        ASSERT_NE(device, nullptr);
        std::vector<double> spectrum(4096);
        ASSERT_EQ(Spec_GetSpectra(device, spectrum.data()), SPEC_SUCCESS);
        ASSERT_EQ(SpecSim_SetFault(id, "unplug"), SPEC_SUCCESS);
        EXPECT_NE(Spec_GetSpectra(device, spectrum.data()), SPEC_SUCCESS);
        ASSERT_EQ(SpecSim_SetFault(id, "none"), SPEC_SUCCESS);
        SpecExt_TerminateCurrentDevice();
        device = discoverDevice(code);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(Spec_GetSpectra(device, spectrum.data()), SPEC_SUCCESS);
    }
}

// While a host has an instrument open, the bridge's threads are nearly
// always inside a call into the simulator (waiting for the next input
// report).  A forked child has none of those threads: it must count none of
// their calls, or its exit waits for calls that never end (and the gate's
// mutex a vanished thread held stays taken).
TEST_F(KernelLevel, AForkedChildInheritsNoCallsOfTheBridgesThreads) {
    if (!forkAvailable()) GTEST_SKIP() << "no fork() on this platform";
    if (!forkWhileAllocatingSupported()) GTEST_SKIP() << "this sanitizer's allocator is not fork-safe";
    SimScope sim(kTimeScale);
    sim.attach(kMaker, 0x0009);
    void* device = discoverDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(Spec_InitializeDevice(device), SPEC_SUCCESS);
    int underWayAtFork = 0;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE("child " + std::to_string(i));
        // Forked while a bridge thread is inside a call, where it can be seen.
        for (int wait = 0; wait < 1000 && sim::kernelPortCallsUnderWay() == 0; ++wait)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (sim::kernelPortCallsUnderWay() > 0) ++underWayAtFork;
        const ChildOutcome child = runInForkedChild(
            [] { return std::min(sim::kernelPortCallsUnderWay(), 100); }, 20);
        EXPECT_FALSE(child.hung);
        EXPECT_TRUE(child.exited);
        EXPECT_EQ(child.result, 0) << "calls under way in the child";
    }
    EXPECT_GT(underWayAtFork, 0) << "the parent's bridge threads were never inside a call";
}

// Faults that make a transfer fail: the status is a failure, never a
// spectrum, and the session recovers once the fault is cleared.
TEST_F(KernelLevel, TransferFaultsFailAndRecover) {
    for (unsigned short vendor : {kMaker, kOcean}) {
        for (const char* fault : {"no-reply", "stall", "short-reply"}) {
            SCOPED_TRACE(std::to_string(vendor) + " " + fault);
            SimScope sim(kTimeScale);
            const int id = sim.attach(vendor, vendor == kMaker ? 0x0009 : 0x1022);
            void* device = discoverDevice(vendor == kOcean ? kOceanAccessCode : 0);
            ASSERT_NE(device, nullptr);
            std::vector<double> spectrum(4096);
            ASSERT_EQ(SpecSim_SetFault(id, fault), SPEC_SUCCESS);
            EXPECT_NE(Spec_GetSpectra(device, spectrum.data()), SPEC_SUCCESS);
            ASSERT_EQ(SpecSim_SetFault(id, "none"), SPEC_SUCCESS);
            EXPECT_EQ(Spec_GetSpectra(device, spectrum.data()), SPEC_SUCCESS);
        }
    }
}

// A kernel driver bound to the interface: libusb detaches it, the session
// works, and closing gives the interface back to the driver.
TEST_F(KernelLevel, BoundKernelDriverIsDetached) {
    SimScope sim(kTimeScale);
    const int id = sim.attach(kOcean, 0x1022);
    ASSERT_EQ(SpecSim_SetFault(id, "kernel-driver"), SPEC_SUCCESS);
    void* device = discoverDevice(kOceanAccessCode);
    ASSERT_NE(device, nullptr);
    std::vector<double> spectrum(4096);
    EXPECT_EQ(Spec_GetSpectra(device, spectrum.data()), SPEC_SUCCESS);
}

// Without permission on the node (no udev rule) nothing is opened, as with
// a real instrument; the node itself refuses with EACCES.
TEST_F(KernelLevel, NodeWithoutPermissionIsNotOpened) {
    for (unsigned short vendor : {kMaker, kOcean}) {
        SCOPED_TRACE(vendor);
        SimScope sim(kTimeScale);
        const int id = sim.attach(vendor, vendor == kMaker ? 0x0009 : 0x1022);
        ASSERT_EQ(SpecSim_SetFault(id, "no-permission"), SPEC_SUCCESS);
        EXPECT_EQ(discoverDevice(vendor == kOcean ? kOceanAccessCode : 0), nullptr);
        if (vendor == kMaker) {
            const std::string node = firstNode("/dev/hidraw");
            ASSERT_FALSE(node.empty());
            errno = 0;
            EXPECT_LT(::open(node.c_str(), O_RDWR), 0);
            EXPECT_EQ(errno, EACCES);
        }
        ASSERT_EQ(SpecSim_SetFault(id, "none"), SPEC_SUCCESS);
        EXPECT_NE(discoverDevice(vendor == kOcean ? kOceanAccessCode : 0), nullptr);
    }
}

}  // namespace
}  // namespace prismora::test

namespace prismora::test {
namespace {

// Random reply bytes at discovery: whatever identity they make up is
// taken through libusb too, and the record it makes is usable.
TEST_F(KernelLevel, GarbageIdentityIsTakenAndUsable) {
    for (unsigned short product : {0x1002, 0x1022}) {
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(std::to_string(product) + " try " + std::to_string(k));
            SimScope sim(kTimeScale);
            const std::string serial = "OO" + std::to_string(100 + k);
            const int id = sim.attach(kOcean, product, serial.c_str());
            ASSERT_EQ(SpecSim_SetFault(id, "garbage"), SPEC_SUCCESS);
            void* handles[1] = {nullptr};
            int count = 1;
            ASSERT_EQ(Spec_GetDevices(kOceanAccessCode, nullptr, 0, handles, &count),
                      SPEC_SUCCESS);
            ASSERT_EQ(count, 1);
            ASSERT_EQ(SpecSim_SetFault(id, "none"), SPEC_SUCCESS);
            int pixels = -1;
            EXPECT_EQ(Spec_GetNumberOfPixels(handles[0], &pixels), SPEC_SUCCESS);
            EXPECT_GE(pixels, 0);
        }
    }
}

}  // namespace
}  // namespace prismora::test
