// Workers of the settings and information exports: reads and writes of the
// current record under the device lock.  Apart from wavelength compensation
// none of them talks to the instrument.
#pragma once

#include "PrismoraSDK.h"

#include <cstdint>

namespace prismora {

int SpecMW_GetIsUvVis(void* handle, unsigned char* isUvVis);
int SpecMW_GetMaximumIntensity(void* handle, int* maxIntensity);
// The detector's full scale in raw counts for the current record's model
// (detectorFullScale).  -1 for a null handle or a model without an entry
// (*counts then 0); -6 for a null output.
int SpecMW_GetDetectorFullScale(void* handle, int* counts);
int SpecMW_GetMinSampleTime(void* handle, int* timeUs);
int SpecMW_GetMaxSampleTime(void* handle, int* timeUs);
int SpecMW_GetCalculatedDarkMaxCount(void* handle, double* counts);
int SpecMW_GetProductId(void* handle, unsigned short* productId);
int SpecMW_GetDeviceName(void* handle, char* name);
int GetSerialNumber(void* handle, char* serial);
int SpecMW_GetFirmwareVersion(char* version);
int SpecMW_GetDeviceSettings(void* handle, SpecDeviceSettings* settings);
int SpecMW_SetScansToAverage(void* handle, int scans);
int SpecMW_GetScansToAverage(void* handle, int* scans);
int SpecMW_GetMinMaxScansToAverage(void* handle, int* minScans, int* maxScans);
int SpecMW_SetBoxcarWidth(void* handle, int width);
int SpecMW_GetBoxcarWidth(void* handle, int* width);
int SpecMW_GetMinMaxBoxcarWidth(void* handle, int* minWidth, int* maxWidth);
int SpecMW_GetIntegrationTime(void* handle, int* timeUs);
int SpecMW_GetWavelengthCompensation(void* handle, unsigned char* value);

// nBoxcarWidth = width when width >= 0; a negative width is refused with
// SPEC_ERR_INVALID_ARGUMENT and leaves the stored width as it was.
int storeBoxcarWidth(int width);

}  // namespace prismora
