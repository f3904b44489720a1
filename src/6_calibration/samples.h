// Dark and reference samples of the measurement channels, the background of
// the intensity channels, and rescaling a dark sample to the reference
// time.  Callers hold SpecDeviceLock.
#pragma once

#include "PrismoraSDK.h"
#include "2_device/device_record.h"

namespace prismora {

inline constexpr int kSampleScans = 8;

int SpecMW_TakeDarkSample(SpecDeviceRecord& record, void* device, const SpecHLSampleParams* params,
                          bool copyToPairedChannel, bool lampOffForDark);
int SpecMW_SetRefSample(SpecDeviceRecord& record, void* device, const SpecHLSampleParams* params,
                        bool copyToPairedChannel);
int SpecMW_CalibrateIntensity(SpecDeviceRecord& record, void* device);
int SpecMW_ScaleDarkSampleTimeToRef(SpecDeviceRecord& record);

// Fixed offset of the dark scaling by device family (0 or 1000 counts).
double darkScalingOffset(int family);

// Restores nScansToAverage to `remembered`, at least 1.
void restoreScans(SpecDeviceRecord& record, int remembered);

}  // namespace prismora
