#include "PrismoraSDK.h"
#include "PrismoraSim.h"
#include "support/sim_scope.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace prismora
