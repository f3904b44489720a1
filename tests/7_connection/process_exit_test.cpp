#include "PrismoraSDK.h"
#include "PrismoraSim.h"
#include "support/fork_child.h"
#include "support/sim_scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace prismora {
namespace {

// A host that exits with the collection thread still running: the thread
// is stopped and joined at exit, before the objects it uses are destroyed.
// The test process itself must then end cleanly (ctest sees a crash at exit
// as a failure; the sanitizers see a use after destruction).
TEST(ProcessExit, WithCollectionRunningAndNoTermination) {
    SpecSim_Enable(1);
    SpecSim_Reset();
    SpecSim_SetTimeScale(0.01);
    ASSERT_GE(SpecSim_Attach(0x1C6B, 9, nullptr), 1);
    void* device = test::discoverDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(Spec_InitializeDevice(device), SPEC_SUCCESS);
    ASSERT_EQ(Spec_SetActiveChannel(device, 0), SPEC_SUCCESS);
    ASSERT_EQ(Spec_SetActiveChannelCalibrationState(device, 1), SPEC_SUCCESS);
    // no Spec_TerminateDevice: the process ends here
}

// A host that forks while the collection thread runs and another of its
// threads waits for the device lock (or holds it).  The child has only the
// forking thread: its exit() must neither join the parent's collection
// thread nor wait for the lock's vanished waiters.  Forked many times, so
// that the fork falls into every phase of the two threads.
TEST(ProcessExit, TheChildOfAForkDuringCollectionExitsPromptly) {
    if (!test::forkAvailable()) GTEST_SKIP() << "no fork() on this platform";
    if (!test::forkWhileAllocatingSupported())
        GTEST_SKIP() << "this sanitizer's allocator is not fork-safe";
    test::SimScope sim(0.01);
    ASSERT_GE(sim.attach(0x1C6B, 9), 1);
    void* device = test::discoverDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(Spec_InitializeDevice(device), SPEC_SUCCESS);
    ASSERT_EQ(Spec_SetActiveChannel(device, 0), SPEC_SUCCESS);
    ASSERT_EQ(Spec_SetActiveChannelCalibrationState(device, 1), SPEC_SUCCESS);

    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<double> spectrum(4096);
        while (!stop) Spec_GetSpectra(device, spectrum.data());
    });
    int hung = 0;
    int failed = 0;
    for (int i = 0; i < 20; ++i) {
        const test::ChildOutcome child = test::runInForkedChild([] { return 0; }, 10);
        if (child.hung) ++hung;
        else if (!child.exited || child.result != 0 || !child.exitCodeAsExpected()) {
            ++failed;
            ADD_FAILURE() << "child: exited " << child.exited << ", result " << child.result
                          << ", exit status " << child.exitCode;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    stop = true;
    reader.join();
    EXPECT_EQ(hung, 0) << "children whose exit() hung";
    EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace prismora
