// Settings and information exports.  Three getters write -1 into their
// output before the lock is tried, so a caller that gets
// SPEC_ERR_LOCK_TIMEOUT sees -1 there.
#include "PrismoraSDK.h"
#include "8_api/export_frame.h"
#include "1_common/wait_cancel.h"
#include "2_device/device_record.h"
#include "2_device/model_tables.h"
#include "2_device/settings_access.h"
#include "5_acquisition/detector_corrections.h"
#include "5_acquisition/device_controls.h"
#include "5_acquisition/spectrum_acquisition.h"

using namespace prismora;

extern "C" {

SPEC_API int Spec_GetIsUV_VIS(void* handle, unsigned char* isUvVis) {
    return deviceExport("Spec_GetIsUV_VIS",
                        [&] { return SpecMW_GetIsUvVis(currentRecord(), handle, isUvVis); });
}

SPEC_API int Spec_GetNumberOfPixels(void* handle, int* count) {
    return deviceExport("Spec_GetNumberOfPixels", [&] {
        if (count == nullptr) return handle ? SPEC_ERR_INVALID_ARGUMENT : SPEC_ERR_FAILED;
        int32_t n = -1;
        const int status = SpecMW_GetNumberOfPixels(currentRecord(), handle, &n);
        *count = n;
        return status;
    });
}

SPEC_API int Spec_GetMaximumIntensity(void* handle, int* maxIntensity) {
    return deviceExport("Spec_GetMaximumIntensity", [&] {
        return SpecMW_GetMaximumIntensity(currentRecord(), handle, maxIntensity);
    });
}

SPEC_API int SpecExt_GetDetectorFullScale(void* device, int* counts) {
    return deviceExport("SpecExt_GetDetectorFullScale", [&] {
        return SpecMW_GetDetectorFullScale(currentRecord(), device, counts);
    });
}

// Constant data: no log line, no lock.
SPEC_API int SpecExt_GetModels(SpecExtModel* list, int capacity, int* count) {
    return listModels(list, capacity, count);
}

SPEC_API int SpecExt_GetSaturationLevel(void* device, double* level) {
    return deviceExport("SpecExt_GetSaturationLevel",
                        [&] { return SpecMW_GetSaturationLevel(currentRecord(), device, level); });
}

SPEC_API int Spec_GetMinSampleTime(void* handle, int* timeUs) {
    if (timeUs) *timeUs = -1;
    return deviceExport("Spec_GetMinSampleTime",
                        [&] { return SpecMW_GetMinSampleTime(currentRecord(), handle, timeUs); });
}

SPEC_API int Spec_GetMaxSampleTime(void* handle, int* timeUs) {
    if (timeUs) *timeUs = -1;
    return deviceExport("Spec_GetMaxSampleTime",
                        [&] { return SpecMW_GetMaxSampleTime(currentRecord(), handle, timeUs); });
}

SPEC_API int Spec_GetCalculatedDarkMaxCount(void* handle, double* counts) {
    if (counts) *counts = -1.0;
    return deviceExport("Spec_GetCalculatedDarkMaxCount", [&] {
        return SpecMW_GetCalculatedDarkMaxCount(currentRecord(), handle, counts);
    });
}

SPEC_API int Spec_GetProductID(void* handle, unsigned short* productId) {
    return deviceExport("Spec_GetProductID",
                        [&] { return SpecMW_GetProductId(currentRecord(), handle, productId); });
}

SPEC_API int Spec_GetDeviceName(void* handle, char* name) {
    return deviceExport("Spec_GetDeviceName",
                        [&] { return SpecMW_GetDeviceName(currentRecord(), handle, name); });
}

SPEC_API int Spec_GetSerialNumber(void* handle, char* serial) {
    return deviceExport("Spec_GetSerialNumber",
                        [&] { return GetSerialNumber(currentRecord(), handle, serial); });
}

SPEC_API int Spec_GetFirmwareVersion(void* /*handle: not used*/, char* version) {
    return deviceExport("Spec_GetFirmwareVersion",
                        [&] { return SpecMW_GetFirmwareVersion(currentRecord(), version); });
}

SPEC_API int Spec_GetDeviceSettings(void* handle, SpecDeviceSettings* settings) {
    return deviceExport("Spec_GetDeviceSettings", [&] {
        return SpecMW_GetDeviceSettings(currentRecord(), handle, settings);
    });
}

SPEC_API int Spec_SetScansToAverage(void* handle, int scans) {
    return deviceExport("Spec_SetScansToAverage",
                        [&] { return SpecMW_SetScansToAverage(currentRecord(), handle, scans); });
}

SPEC_API int Spec_GetScansToAverage(void* handle, int* scans) {
    return deviceExport("Spec_GetScansToAverage",
                        [&] { return SpecMW_GetScansToAverage(currentRecord(), handle, scans); });
}

SPEC_API int Spec_GetMinMaxScansToAverage(void* handle, int* minScans, int* maxScans) {
    return deviceExport("Spec_GetMinMaxScansToAverage", [&] {
        return SpecMW_GetMinMaxScansToAverage(currentRecord(), handle, minScans, maxScans);
    });
}

SPEC_API int Spec_SetBoxcarWidth(void* handle, int width) {
    return deviceExport("Spec_SetBoxcarWidth",
                        [&] { return SpecMW_SetBoxcarWidth(currentRecord(), handle, width); });
}

SPEC_API int Spec_GetBoxcarWidth(void* handle, int* width) {
    return deviceExport("Spec_GetBoxcarWidth",
                        [&] { return SpecMW_GetBoxcarWidth(currentRecord(), handle, width); });
}

SPEC_API int Spec_GetMinMaxBoxcarWidth(void* handle, int* minWidth, int* maxWidth) {
    return deviceExport("Spec_GetMinMaxBoxcarWidth", [&] {
        return SpecMW_GetMinMaxBoxcarWidth(currentRecord(), handle, minWidth, maxWidth);
    });
}

SPEC_API int Spec_GetIntegrationTime(void* handle, int* timeUs) {
    return deviceExport("Spec_GetIntegrationTime",
                        [&] { return SpecMW_GetIntegrationTime(currentRecord(), handle, timeUs); });
}

SPEC_API int Spec_SetWavelengthCompensation(void* handle, int value) {
    return deviceExport("Spec_SetWavelengthCompensation", [&] {
        return SpecMW_SetWavelengthCompensation(currentRecord(), handle,
                                                static_cast<uint8_t>(value & 0xFF));
    });
}

SPEC_API int Spec_GetWavelengthCompensation(void* handle, unsigned char* value) {
    return deviceExport("Spec_GetWavelengthCompensation", [&] {
        return SpecMW_GetWavelengthCompensation(currentRecord(), handle, value);
    });
}

SPEC_API int Spec_SetPrismoraHighResolutionMode(int mode) {
    return deviceExport("Spec_SetPrismoraHighResolutionMode", [&] {
        setHighResolutionMode(static_cast<uint8_t>(mode & 0xFF));
        return SPEC_SUCCESS;
    });
}

SPEC_API int Spec_GetPrismoraHighResolutionMode(unsigned char* mode) {
    return deviceExport("Spec_GetPrismoraHighResolutionMode", [&] {
        if (mode == nullptr) return SPEC_ERR_INVALID_ARGUMENT;
        *mode = highResolutionMode();
        return SPEC_SUCCESS;
    });
}

SPEC_API int Spec_SetUseDarkPixelCorrection(int flag) {
    return deviceExport("Spec_SetUseDarkPixelCorrection", [&] {
        setUseDarkPixelCorrection(static_cast<uint8_t>(flag & 0xFF));
        return SPEC_SUCCESS;
    });
}

SPEC_API int Spec_GetUseDarkPixelCorrection(unsigned char* flag) {
    return deviceExport("Spec_GetUseDarkPixelCorrection", [&] {
        if (flag == nullptr) return SPEC_ERR_INVALID_ARGUMENT;
        *flag = useDarkPixelCorrection();
        return SPEC_SUCCESS;
    });
}

SPEC_API int SpecExt_SetNonlinearityCorrection(void* device, int enable) {
    return deviceExport("SpecExt_SetNonlinearityCorrection", [&] {
        return SpecMW_SetNonlinearityCorrection(currentRecord(), device, enable);
    });
}

SPEC_API int SpecExt_SetStrayLightCorrection(void* device, int enable) {
    return deviceExport("SpecExt_SetStrayLightCorrection", [&] {
        return SpecMW_SetStrayLightCorrection(currentRecord(), device, enable);
    });
}

SPEC_API int SpecExt_GetDetectorCorrections(void* device, double* coefficients, int* order,
                                            double* strayLight) {
    return deviceExport("SpecExt_GetDetectorCorrections", [&] {
        return SpecMW_GetDetectorCorrections(currentRecord(), device, coefficients, order,
                                             strayLight);
    });
}

SPEC_API int SpecExt_SetTriggerMode(void* device, int mode, int timeoutMs) {
    // A request still waiting for a trigger of the mode in force holds the
    // lock: it is ended first.
    waits::endWaits();
    return deviceExport("SpecExt_SetTriggerMode", [&] {
        return SpecMW_SetTriggerMode(currentRecord(), device, mode, timeoutMs);
    });
}

SPEC_API int SpecExt_GetTriggerMode(void* device, int* mode, int* timeoutMs) {
    return deviceExport("SpecExt_GetTriggerMode", [&] {
        return SpecMW_GetTriggerMode(currentRecord(), device, mode, timeoutMs);
    });
}

}  // extern "C"
