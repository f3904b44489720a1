#include "8_api/library_load.h"

#include "3_transport/backends.h"
#include "3_transport/platform_backends.h"
#include "4_sim/sim_backends.h"
#include "4_sim/sim_env.h"
#include "4_sim/sim_kernel.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace prismora {
namespace {

void registerAndConfigure() {
    using transport::BackendRole;
    transport::registerBackends(BackendRole::Platform, transport::builtInHidBackend(),
                                transport::builtInUsbBackend());
    transport::registerBackends(BackendRole::Simulated, sim::simulatedHid(),
                                sim::simulatedUsb());
    try {
        sim::connectKernelLevel(std::getenv("PRISMORA_SIM_LEVEL"), stderr);
        sim::applyEnvironment(std::getenv("PRISMORA_SIMULATE"),
                              std::getenv("PRISMORA_SIM_TIME_SCALE"), stderr);
    } catch (...) {
        std::fputs("PRISMORA_SIMULATE: the simulated instruments could not be set up\n",
                   stderr);
    }
}

}  // namespace

void loadLibrary() {
    static std::once_flag once;
    std::call_once(once, registerAndConfigure);
}

}  // namespace prismora
