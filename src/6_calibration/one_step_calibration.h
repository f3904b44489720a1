// One-step calibration of the active channel: dark with the light off,
// light on, sample-time search, reference at the found time.  A sequence of
// exports; it holds no lock itself.
#pragma once

#include "PrismoraSDK.h"

namespace prismora {

// Returns the first failure of the sequence, or 0.  After a failed search
// no reference is taken (its result would be microseconds, not ms).
int SpecMW_OneStepCalibration(void* device, SpecHLSampleParams* params, int* pnSampleTime);

}  // namespace prismora
