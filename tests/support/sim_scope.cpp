#include "support/sim_scope.h"

#include "PrismoraSDK.h"
#include "PrismoraSim.h"
#include "3_transport/backends.h"

#include <gtest/gtest.h>

#include <sstream>

namespace prismora::test {

SimScope::SimScope(double timeScale) {
    SpecSim_Enable(1);
    SpecSim_Reset();
    // A refused scale would leave real time in force: slow, and not what
    // the case means.
    EXPECT_EQ(SpecSim_SetTimeScale(sustainableTimeScale(timeScale)), SPEC_SUCCESS)
        << "time scale " << timeScale;
}

SimScope::~SimScope() {
    SpecExt_TerminateCurrentDevice();
    SpecSim_Reset();
}

int SimScope::attach(unsigned short vendorId, unsigned short productId, const char* serial) {
    const int id = SpecSim_Attach(vendorId, productId, serial);
    EXPECT_GE(id, 1) << "attach " << vendorId << ":" << productId;
    return id;
}

bool atKernelLevel() { return transport::kernelLevel(); }

double sustainableTimeScale(double asked) {
    return atKernelLevel() && asked < kKernelLevelMinTimeScale ? kKernelLevelMinTimeScale : asked;
}

void* discoverDevice(int accessCode) {
    void* handles[1] = {nullptr};
    int count = 1;
    const int status = Spec_GetDevices(accessCode, nullptr, 0, handles, &count);
    if (status != SPEC_SUCCESS || count != 1) return nullptr;
    return handles[0];
}

std::vector<std::string> traceLines(int id) {
    const int needed = SpecSim_GetTrace(id, nullptr, 0);
    std::string text(static_cast<size_t>(needed > 0 ? needed : 0) + (1 << 20), '\0');
    const int n = SpecSim_GetTrace(id, text.data(), static_cast<int>(text.size()));
    std::vector<std::string> lines;
    if (n <= 0) return lines;
    std::istringstream in(text.substr(0, static_cast<size_t>(n)));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> traceWrites(int id) {
    std::vector<std::string> writes;
    for (const std::string& line : traceLines(id))
        if (line.rfind("W ", 0) == 0) writes.push_back(line);
    return writes;
}

}  // namespace prismora::test
