// A host that forks while other threads are inside the library: the child
// has only the forking thread, so every process-wide lock those threads
// held must be usable in it, and a call there ends with a status within
// the library's own time-outs, never in a hang.
#include "PrismoraSDK.h"
#include "PrismoraSim.h"
#include "1_common/clock.h"
#include "1_common/fork_guard.h"
#include "1_common/log.h"
#include "3_transport/backends.h"
#include "support/fork_child.h"
#include "support/sim_scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace prismora {
namespace {

constexpr unsigned short kOcean = 0x2457;
constexpr int kAccessCode = 47056;

// What a child does with the library: every process-wide lock is met on
// the way (the log, the device lock, the simulated instrument and its
// handles, the integration state, the nominal time, the store, the
// simulation time, the fine timer, the platform backends' tables).
int useTheLibrary(void* device) {
    if (Spec_Init() != SPEC_SUCCESS) return 20;
    std::vector<double> values(8192);
    const int spectra = Spec_GetSpectra(device, values.data());
    if (spectra != SPEC_SUCCESS && spectra != SPEC_ERR_USB_TRANSFER) return 21;
    int count = 0;
    int64_t timestamp = 0;
    const int store =
        SpecHL_GetCalibratedSpectraFromStore(device, values.data(), &count, &timestamp);
    if (store != SPEC_SUCCESS && store != SPEC_ERR_COLLECTION_STOPPED &&
        store != SPEC_ERR_NOT_SUPPORTED)
        return 22;
    if (SpecSim_SetTimeScale(0.01) != SPEC_SUCCESS) return 23;
    clock::holdFineTimer();
    clock::releaseFineTimer();
    (void)transport::platformHid().enumerate(0x1C6B, 9);
    transport::platformUsb().close(reinterpret_cast<void*>(0x1));
    return 0;
}

class Fork : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::forkAvailable()) GTEST_SKIP() << "no fork() on this platform";
        if (!test::forkWhileAllocatingSupported())
            GTEST_SKIP() << "this sanitizer's allocator is not fork-safe";
        // The platform backends are built (and their locks registered) on
        // first use, as in a host that looked for real instruments first.
        (void)transport::platformHid();
        (void)transport::platformUsb();
        clock::holdFineTimer();
        clock::releaseFineTimer();
        ASSERT_GE(sim.attach(kOcean, 0x1022), 1);
        device = test::discoverDevice(kAccessCode);
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(Spec_SetScansToAverage(device, 1), SPEC_SUCCESS);
        ASSERT_EQ(Spec_InitializeDevice(device), SPEC_SUCCESS);
    }

    void expectChildDone(const test::ChildOutcome& child) {
        EXPECT_FALSE(child.hung) << "the child hung";
        EXPECT_TRUE(child.exited);
        EXPECT_EQ(child.result, 0);
        EXPECT_TRUE(child.exitCodeAsExpected()) << child.exitCode;
    }

    test::SimScope sim{0.05};
    void* device = nullptr;
};

// The log sink of a host blocks inside a log line (as one that waits for
// the forking thread would): the fork does not wait for it, and the child
// logs all the same.
std::atomic<bool> gInsideLine{false};
std::atomic<bool> gLeaveLine{false};

void blockingSink(void*, const char* line) {
    if (std::string(line) != "block here") return;
    gInsideLine = true;
    while (!gLeaveLine) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(Fork, WhileAThreadIsInsideALogLine) {
    PRISMORA_SKIP_AT_KERNEL_LEVEL("a forked child has no umockdev thread to answer its device calls");
    gInsideLine = false;
    gLeaveLine = false;
    setLogSink(&blockingSink, nullptr);
    std::thread writer([] { SpecLogWrite("block here"); });
    while (!gInsideLine) std::this_thread::yield();
    const test::ChildOutcome child =
        test::runInForkedChild([this] { return useTheLibrary(device); }, 20);
    gLeaveLine = true;
    writer.join();
    setLogSink(nullptr, nullptr);
    expectChildDone(child);
}

// Another thread holds each of the process-wide locks in turn (through the
// owner's own fork hooks, which take exactly its locks) and lets go a
// little later: the fork waits for it, and the child finds the lock free
// and its state whole.
TEST_F(Fork, WhileAThreadHoldsEachProcessWideLock) {
    PRISMORA_SKIP_AT_KERNEL_LEVEL("a forked child has no umockdev thread to answer its device calls");
    const struct {
        int rank;
        const char* name;
    } owners[] = {
        {forkguard::kRankProcessLocks, "device and discovery locks"},
        {forkguard::kRankSimulator, "simulated instruments"},
        {forkguard::kRankBackends, "simulation time"},
        {forkguard::kRankPlatformBackends, "hidapi backend"},
        {forkguard::kRankPlatformBackends + 1, "libusb backend"},
        {forkguard::kRankTransportState, "integration state"},
        {forkguard::kRankStore, "store reference"},
        {forkguard::kRankClock, "nominal time"},
        {forkguard::kRankClock + 1, "fine timer"},
        {forkguard::kRankLog, "log sink"},
    };
    for (const auto& owner : owners) {
        SCOPED_TRACE(owner.name);
        const forkguard::Hooks hooks = forkguard::registered(owner.rank);
        ASSERT_NE(hooks.prepare, nullptr) << "no fork hooks registered";
        std::atomic<bool> holding{false};
        std::thread holder([&] {
            hooks.prepare();
            holding = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            hooks.parent();
        });
        while (!holding) std::this_thread::yield();
        const test::ChildOutcome child =
            test::runInForkedChild([this] { return useTheLibrary(device); }, 20);
        holder.join();
        expectChildDone(child);
    }
}

// Collection runs in the parent while its children use the inherited
// device: each child's call ends with a status, within the time-outs (at
// this time scale every one of them is at most a second).
TEST_F(Fork, AChildReadingTheInheritedDeviceWhileTheParentCollects) {
    PRISMORA_SKIP_AT_KERNEL_LEVEL("a forked child has no umockdev thread to answer its device calls");
    ASSERT_EQ(Spec_SetActiveChannel(device, 0), SPEC_SUCCESS);
    ASSERT_EQ(Spec_SetActiveChannelCalibrationState(device, 1), SPEC_SUCCESS);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<double> values(8192);
        while (!stop) Spec_GetSpectra(device, values.data());
    });
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE("child " + std::to_string(i));
        const test::ChildOutcome child = test::runInForkedChild(
            [this] {
                std::vector<double> values(8192);
                const int status = Spec_GetSpectra(device, values.data());
                return status == SPEC_SUCCESS || status == SPEC_ERR_USB_TRANSFER ? 0 : 30;
            },
            8);
        expectChildDone(child);
        std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
    stop = true;
    reader.join();
}

}  // namespace
}  // namespace prismora
