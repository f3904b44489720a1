#include "6_calibration/one_step_calibration.h"

#include "1_common/log.h"

#include <initializer_list>

namespace prismora {

int SpecMW_OneStepCalibration(void* device, SpecHLSampleParams* params, int* pnSampleTime) {
    if (params == nullptr || pnSampleTime == nullptr) return SPEC_ERR_INVALID_ARGUMENT;
    const int off = Spec_SetStrobeEnable(device, 0);
    SpecLogWrite("Turning lamp off");
    if (off != SPEC_SUCCESS) return off;

    const int dark = SpecHL_TakeDarkSample(device, params, false, true);
    SpecLogWrite("Setting the DarkReference sample: Status");
    const int on = Spec_SetStrobeEnable(device, 1);
    const int search = SpecHL_FindOptimalSampleTime(device, params, pnSampleTime, nullptr);
    int reference = SPEC_SUCCESS;
    if (search == SPEC_SUCCESS) {
        params->nSampleTime = *pnSampleTime;
        reference = SpecHL_SetRefSample(device, params, false);
    }
    for (int status : {dark, on, search, reference})
        if (status != SPEC_SUCCESS) return status;
    return SPEC_SUCCESS;
}

}  // namespace prismora
