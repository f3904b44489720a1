// The simulator's control exports (include/PrismoraSim.h), thin wrappers
// around 4_sim and the transports' simulation switch.  Unlike the device
// exports they neither take the device lock nor write the log.  Every export
// catches everything: nothing is thrown across the C boundary.
#include "PrismoraSim.h"

#include "4_sim/sim_faults.h"
#include "4_sim/sim_kernel.h"
#include "4_sim/sim_registry.h"
#include "3_transport/backends.h"

#include <cmath>
#include <cstring>
#include <string>

using prismora::sim::Registry;

namespace {

template <typename Body>
int guarded(Body body) {
    try {
        return body();
    } catch (...) {
        return SPEC_ERR_FAILED;
    }
}

}  // namespace

extern "C" {

SPEC_API int SpecSim_Enable(int enable) {
    return guarded([&] {
        prismora::transport::setSimulationEnabled(enable != 0);
        return SPEC_SUCCESS;
    });
}

SPEC_API int SpecSim_Reset(void) {
    return guarded([] {
        Registry::instance().reset();
        prismora::transport::setSimulationTimeScale(1.0);
        return SPEC_SUCCESS;
    });
}

SPEC_API int SpecSim_Attach(unsigned short vendorId, unsigned short productId,
                            const char* serial) {
    return guarded([&] { return Registry::instance().attach(vendorId, productId, serial); });
}

SPEC_API int SpecSim_Detach(int id) {
    return guarded([&] { return Registry::instance().detach(id); });
}

SPEC_API int SpecSim_SetTimeScale(double scale) {
    return guarded([&] {
        return prismora::transport::setSimulationTimeScale(scale) ? SPEC_SUCCESS
                                                                  : SPEC_ERR_INVALID_ARGUMENT;
    });
}

SPEC_API int SpecSim_SetFault(int id, const char* fault) {
    return guarded([&] {
        prismora::sim::FaultChange change;
        if (!prismora::sim::parseFault(fault, &change)) return SPEC_ERR_INVALID_ARGUMENT;
        const auto instrument = Registry::instance().find(id);
        if (!instrument) return SPEC_ERR_INVALID_ARGUMENT;
        const int status = instrument->applyFault(change);
        prismora::sim::kernelLevelChanged();
        return status;
    });
}

SPEC_API int SpecSim_SetSample(int id, double centerNm, double fwhmNm, double peakAbsorbance) {
    return guarded([&] {
        const auto instrument = Registry::instance().find(id);
        if (!instrument) return SPEC_ERR_INVALID_ARGUMENT;
        prismora::sim::Sample sample;
        sample.centerNm = centerNm;
        sample.fwhmNm = fwhmNm;
        sample.peakAbsorbance = peakAbsorbance;
        return instrument->setSample(sample);
    });
}

SPEC_API int SpecSim_SetProperty(int id, const char* key, const char* value) {
    return guarded([&] {
        if (!key || !value) return SPEC_ERR_INVALID_ARGUMENT;
        const auto instrument = Registry::instance().find(id);
        if (!instrument) return SPEC_ERR_INVALID_ARGUMENT;
        return instrument->setProperty(key, value);
    });
}

SPEC_API int SpecSim_GetTrace(int id, char* buffer, int capacity) {
    return guarded([&] {
        const auto instrument = Registry::instance().find(id);
        if (!instrument || !buffer || capacity <= 0) return SPEC_ERR_INVALID_ARGUMENT;
        const std::string text = instrument->traceText();
        if (text.size() >= static_cast<size_t>(capacity)) return SPEC_ERR_INVALID_ARGUMENT;
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = '\0';
        return static_cast<int>(text.size());
    });
}

SPEC_API int SpecSim_ClearTrace(int id) {
    return guarded([&] {
        const auto instrument = Registry::instance().find(id);
        if (!instrument) return SPEC_ERR_INVALID_ARGUMENT;
        instrument->clearTrace();
        return SPEC_SUCCESS;
    });
}

SPEC_API int SpecSim_SendTrigger(int id) {
    return guarded([&] {
        const auto instrument = Registry::instance().find(id);
        if (!instrument) return SPEC_ERR_INVALID_ARGUMENT;
        return instrument->sendTrigger();
    });
}

}  // extern "C"
