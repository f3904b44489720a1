#include "PrismoraSDK.h"
#include "PrismoraSim.h"
#include "1_common/olx_mutex.h"
#include "2_device/device_record.h"
#include "support/log_capture.h"
#include "support/sim_scope.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace prismora {
namespace {

using test::findLine;
using test::LogCapture;
using test::SimScope;

constexpr unsigned short kMaker = 0x1C6B;
constexpr unsigned short kOcean = 0x2457;

struct Model {
    unsigned short vendor, product;
};

class Lifecycle : public ::testing::TestWithParam<Model> {
protected:
    void* open() {
        id = sim.attach(GetParam().vendor, GetParam().product);
        return test::discoverDevice(GetParam().vendor == kOcean ? 47056 : 0);
    }
    SimScope sim{0.001};
    int id = 0;
};

TEST_P(Lifecycle, TerminationResetsTheRecordAndDiscoveryWorksAgain) {
    void* device = open();
    ASSERT_NE(device, nullptr);
    LogCapture log;
    EXPECT_EQ(Spec_TerminateDevice(device), SPEC_SUCCESS);
    EXPECT_GE(findLine(log.lines(), "terminating device!!!!!!!!"), 0);
    SpecDeviceSettings s{};
    ASSERT_EQ(Spec_GetDeviceSettings(reinterpret_cast<void*>(1), &s), SPEC_SUCCESS);
    EXPECT_EQ(s.nMinSampleTime, 20000) << "the reset values, not the model's";
    std::free(s.vLedWavelengths.pBegin);
    EXPECT_EQ(currentRecord().vChannels.size(), 5u);
    device = test::discoverDevice(GetParam().vendor == kOcean ? 47056 : 0);
    EXPECT_NE(device, nullptr) << "not refused with -2";
}

TEST_P(Lifecycle, UnplugClearsPresenceAndTheStateStaysZero) {
    void* device = open();
    ASSERT_NE(device, nullptr);
    unsigned char state = 9;
    ASSERT_EQ(Spec_GetConnectionState(device, &state), SPEC_SUCCESS);
    EXPECT_EQ(state, 1);
    ASSERT_EQ(SpecSim_SetFault(id, "unplug"), SPEC_SUCCESS);
    ASSERT_EQ(Spec_GetConnectionState(device, &state), SPEC_SUCCESS);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(currentRecord().bPresent, 0);
    // Plugged in again, the state still reads 0 without a new test.
    ASSERT_EQ(SpecSim_SetFault(id, "none"), SPEC_SUCCESS);
    ASSERT_EQ(Spec_GetConnectionState(device, &state), SPEC_SUCCESS);
    EXPECT_EQ(state, 0);
    // Termination of the lost instrument still succeeds and frees it.
    EXPECT_EQ(Spec_TerminateDevice(device), SPEC_SUCCESS);
    EXPECT_EQ(currentRecord().hDevice, nullptr);
    EXPECT_NE(test::discoverDevice(GetParam().vendor == kOcean ? 47056 : 0), nullptr);
}

TEST_P(Lifecycle, TerminationOfAnUnpluggedInstrument) {
    void* device = open();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(SpecSim_SetFault(id, "unplug"), SPEC_SUCCESS);
    EXPECT_EQ(Spec_TerminateDevice(device), SPEC_SUCCESS);
    EXPECT_EQ(currentRecord().hDevice, nullptr);
}

// A handle that is not the current connection's (kept from an earlier
// connection, or any other value) neither ends nor restarts it.
TEST_P(Lifecycle, AStaleHandleLeavesTheCurrentConnectionAlone) {
    void* old = open();
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(Spec_TerminateDevice(old), SPEC_SUCCESS);
    void* device = test::discoverDevice(GetParam().vendor == kOcean ? 47056 : 0);
    ASSERT_NE(device, nullptr);
    ASSERT_NE(device, old) << "a later connection gets a handle of its own";
    ASSERT_EQ(Spec_InitializeDevice(device), SPEC_SUCCESS);
    const auto store = currentRecord().spDataStore.get();

    int other = 0;
    for (void* stale : {old, static_cast<void*>(&other)}) {
        EXPECT_EQ(Spec_TerminateDevice(stale), SPEC_ERR_FAILED);
        EXPECT_EQ(Spec_InitializeDevice(stale), SPEC_ERR_FAILED);
    }
    EXPECT_EQ(currentRecord().spDataStore.get(), store) << "the collection was not restarted";
    for (int i = 0; i < 2000 && store->threadState() == kThreadNone; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(store->threadState(), kThreadRunning) << "still collecting";
    unsigned char state = 9;
    ASSERT_EQ(Spec_GetConnectionState(device, &state), SPEC_SUCCESS);
    EXPECT_EQ(state, 1);
    int pixels = 0;
    ASSERT_EQ(Spec_GetNumberOfPixels(device, &pixels), SPEC_SUCCESS);
    std::vector<double> values(static_cast<size_t>(pixels));
    EXPECT_EQ(Spec_GetSpectra(device, values.data()), SPEC_SUCCESS);

    EXPECT_EQ(Spec_TerminateDevice(device), SPEC_SUCCESS);
    EXPECT_EQ(Spec_InitializeDevice(device), SPEC_ERR_FAILED) << "nothing current to initialise";
    EXPECT_EQ(Spec_TerminateDevice(device), SPEC_SUCCESS) << "nothing current: nothing to end";
}

INSTANTIATE_TEST_SUITE_P(Models, Lifecycle,
                         ::testing::Values(Model{kMaker, 9}, Model{kMaker, 26}, Model{kOcean, 0x1002},
                                           Model{kOcean, 0x1022}),
                         [](const auto& info) { return "pid" + std::to_string(info.param.product); });

TEST(ConnectionState, ArgumentChecksWriteNothing) {
    unsigned char state = 7;
    EXPECT_EQ(Spec_GetConnectionState(nullptr, &state), SPEC_ERR_FAILED);
    EXPECT_EQ(state, 7);
    EXPECT_EQ(Spec_GetConnectionState(reinterpret_cast<void*>(1), nullptr),
              SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(Spec_TerminateDevice(nullptr), SPEC_ERR_FAILED);
}

TEST(Termination, CurrentRecordWithoutAHandleCanBeEnded) {
    SimScope sim(0.001);
    sim.attach(kMaker, 9);
    void* handles[1] = {nullptr};
    int count = 1;
    ASSERT_EQ(Spec_GetDevices(0, "UV-VIS", 1, handles, &count), SPEC_ERR_NOT_SUPPORTED);
    EXPECT_EQ(currentRecord().nProductId, 10);
    EXPECT_EQ(SpecExt_TerminateCurrentDevice(), SPEC_SUCCESS);
    EXPECT_EQ(currentRecord().nProductId, 0);
    void* device = test::discoverDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(SpecExt_TerminateCurrentDevice(), SPEC_SUCCESS);
    EXPECT_EQ(currentRecord().hDevice, nullptr) << "ended through the record's own handle";
    EXPECT_EQ(SpecExt_TerminateCurrentDevice(), SPEC_SUCCESS) << "nothing current";
}

TEST(Termination, ARecordWhoseHandleTheHostNeverGotEndsWithAnyHandle) {
    SimScope sim(0.001);
    sim.attach(kMaker, 9);
    ASSERT_NE(test::discoverDevice(), nullptr);
    // What a discovery leaves whose last presence test failed: the record
    // current, its handle not returned.
    ASSERT_TRUE(SpecDeviceLock().TryLock(kExportLockLimitMs));
    currentRecord().bHandleGiven = 0;
    currentRecord().bPresent = 0;
    SpecDeviceLock().Unlock();
    EXPECT_EQ(Spec_TerminateDevice(reinterpret_cast<void*>(1)), SPEC_SUCCESS);
    EXPECT_EQ(currentRecord().hDevice, nullptr);
    EXPECT_NE(test::discoverDevice(), nullptr) << "not refused with -2";
}

TEST(Termination, RepeatedDiscoveryAndTerminationLeaksNothing) {
    // Run under the address sanitizer's leak checker in CI.
    SimScope sim(0.001);
    sim.attach(kMaker, 9);
    sim.attach(kMaker, 9);  // a second instrument of the same model: opened and closed each time
    sim.attach(kOcean, 0x1014);
    for (int cycle = 0; cycle < 100; ++cycle) {
        void* device = test::discoverDevice(cycle % 2 ? 47056 : 0);
        ASSERT_NE(device, nullptr) << cycle;
        ASSERT_EQ(Spec_TerminateDevice(device), SPEC_SUCCESS) << cycle;
    }
}

}  // namespace
}  // namespace prismora
