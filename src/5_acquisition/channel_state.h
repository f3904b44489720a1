// Measurement-channel bookkeeping that does not talk to the instrument:
// calibration states, the channel list of a model, and the simple getters
// of the light-source settings.
#pragma once

#include "2_device/device_record.h"

#include <cstdint>

namespace prismora {

int SpecMW_GetLed(SpecDeviceRecord& record, void* handle, int* level);
int SpecMW_GetLedWavelength(SpecDeviceRecord& record, void* handle, double* wavelength);
int SpecMW_GetActiveChannel(SpecDeviceRecord& record, void* handle, int* channel);
// Calibration state of the active channel (and of its pair); clearing it
// empties the samples.  Refused with SPEC_ERR_INVALID_ARGUMENT when the
// active channel does not index the five channels.
int SpecMW_SetChannelCalibrationState(SpecDeviceRecord& record, void* handle, uint8_t state);
int SpecMW_GetActiveChannelCalibrationState(SpecDeviceRecord& record, unsigned char* state);
int SpecMW_ResetAllChannelCalibrationStates(SpecDeviceRecord& record);
int SpecMW_GetChannelsSupported(SpecDeviceRecord& record, void* handle, int* channels,
                                unsigned int* count);

}  // namespace prismora
