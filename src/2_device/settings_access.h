// Workers of the settings and information exports: reads and writes of the
// record they are given (the current one, looked up by the exports) under
// the device lock.  Apart from wavelength compensation none of them talks
// to the instrument.
#pragma once

#include "PrismoraSDK.h"
#include "2_device/device_record.h"

#include <cstdint>

namespace prismora {

int SpecMW_GetIsUvVis(SpecDeviceRecord& record, void* handle, unsigned char* isUvVis);
int SpecMW_GetMaximumIntensity(SpecDeviceRecord& record, void* handle, int* maxIntensity);
// The detector's full scale in raw counts for the record's model
// (detectorFullScale).  -1 for a null handle or a model without an entry
// (*counts then 0); -6 for a null output.
int SpecMW_GetDetectorFullScale(SpecDeviceRecord& record, void* handle, int* counts);
int SpecMW_GetMinSampleTime(SpecDeviceRecord& record, void* handle, int* timeUs);
int SpecMW_GetMaxSampleTime(SpecDeviceRecord& record, void* handle, int* timeUs);
int SpecMW_GetCalculatedDarkMaxCount(SpecDeviceRecord& record, void* handle, double* counts);
int SpecMW_GetProductId(SpecDeviceRecord& record, void* handle, unsigned short* productId);
int SpecMW_GetDeviceName(SpecDeviceRecord& record, void* handle, char* name);
int GetSerialNumber(SpecDeviceRecord& record, void* handle, char* serial);
int SpecMW_GetFirmwareVersion(SpecDeviceRecord& record, char* version);
int SpecMW_GetDeviceSettings(SpecDeviceRecord& record, void* handle, SpecDeviceSettings* settings);
int SpecMW_SetScansToAverage(SpecDeviceRecord& record, void* handle, int scans);
int SpecMW_GetScansToAverage(SpecDeviceRecord& record, void* handle, int* scans);
int SpecMW_GetMinMaxScansToAverage(SpecDeviceRecord& record, void* handle, int* minScans,
                                   int* maxScans);
int SpecMW_SetBoxcarWidth(SpecDeviceRecord& record, void* handle, int width);
int SpecMW_GetBoxcarWidth(SpecDeviceRecord& record, void* handle, int* width);
int SpecMW_GetMinMaxBoxcarWidth(SpecDeviceRecord& record, void* handle, int* minWidth,
                                int* maxWidth);
int SpecMW_GetIntegrationTime(SpecDeviceRecord& record, void* handle, int* timeUs);
int SpecMW_GetWavelengthCompensation(SpecDeviceRecord& record, void* handle, unsigned char* value);

// nBoxcarWidth = width when width >= 0; a negative width is refused with
// SPEC_ERR_INVALID_ARGUMENT and leaves the stored width as it was.
int storeBoxcarWidth(SpecDeviceRecord& record, int width);

}  // namespace prismora
