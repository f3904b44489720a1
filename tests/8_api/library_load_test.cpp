// The load step: the backends each role is served by, and that a second
// run changes nothing.
#include "8_api/library_load.h"

#include "3_transport/backends.h"
#include "3_transport/null_backends.h"
#include "3_transport/platform_backends.h"
#include "4_sim/sim_backends.h"

#include <gtest/gtest.h>

namespace prismora {
namespace {

using transport::BackendRole;

// Puts the load step's registrations back, whatever a test registered.
class LibraryLoadTest : public ::testing::Test {
protected:
    void TearDown() override {
        transport::setSimulationEnabled(false);
        transport::registerBackends(BackendRole::Platform, transport::builtInHidBackend(),
                                    transport::builtInUsbBackend());
        transport::registerBackends(BackendRole::Simulated, sim::simulatedHid(),
                                    sim::simulatedUsb());
    }
};

TEST_F(LibraryLoadTest, RegistersTheBuildsBackendsAndTheSimulator) {
    // The test program's main ran the load step.
    EXPECT_EQ(&transport::platformHid(), &transport::builtInHidBackend());
    EXPECT_EQ(&transport::platformUsb(), &transport::builtInUsbBackend());
    transport::setSimulationEnabled(true);
    EXPECT_EQ(&transport::hid(), &sim::simulatedHid());
    EXPECT_EQ(&transport::usb(), &sim::simulatedUsb());
}

TEST_F(LibraryLoadTest, EachRoleIsServedByItsLastRegistrationAndASecondLoadKeepsIt) {
    transport::NullHidBackend platformHid, simulatedHid;
    transport::NullUsbBackend platformUsb, simulatedUsb;
    transport::registerBackends(BackendRole::Platform, platformHid, platformUsb);
    transport::registerBackends(BackendRole::Simulated, simulatedHid, simulatedUsb);
    loadLibrary();  // once per process: the registrations above stay
    for (bool simulate : {false, true, false}) {
        SCOPED_TRACE(simulate ? "simulation on" : "simulation off");
        transport::setSimulationEnabled(simulate);
        EXPECT_EQ(&transport::hid(), simulate ? &simulatedHid : &platformHid);
        EXPECT_EQ(&transport::usb(), simulate ? &simulatedUsb : &platformUsb);
        EXPECT_EQ(&transport::platformHid(), &platformHid);
        EXPECT_EQ(&transport::platformUsb(), &platformUsb);
    }
}

}  // namespace
}  // namespace prismora
