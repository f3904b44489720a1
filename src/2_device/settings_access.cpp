#include "2_device/settings_access.h"

#include "1_common/log.h"
#include "2_device/device_record.h"
#include "2_device/model_tables.h"

#include <algorithm>
#include <cstring>

namespace prismora {
namespace {

// Null output pointers are refused instead of written through.
constexpr int kNullOutput = SPEC_ERR_INVALID_ARGUMENT;

SpecDeviceRecord& rec() { return currentRecord(); }

void copyText(char* to, const char* from, size_t fieldSize) {
    const size_t n = strnlen(from, fieldSize - 1);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

}  // namespace

int SpecMW_GetIsUvVis(void* handle, unsigned char* isUvVis) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (isUvVis == nullptr) return kNullOutput;
    const SpecDeviceRecord& r = rec();
    unsigned char result = 0;
    if (r.nVendorId != kMakerVendorId && r.pWavelengths && r.nWavelengthEntries > 0) {
        const double first = r.pWavelengths[0];
        result = (first > 0.0 && first <= 250.0) ? 1 : 0;
    }
    *isUvVis = result;
    return SPEC_SUCCESS;
}

int SpecMW_GetMaximumIntensity(void* handle, int* maxIntensity) {
    if (maxIntensity == nullptr) return handle ? kNullOutput : SPEC_ERR_FAILED;
    *maxIntensity = -1;
    if (handle == nullptr) return SPEC_ERR_FAILED;
    *maxIntensity = rec().nMaxIntensity;
    return SPEC_SUCCESS;
}

int SpecMW_GetDetectorFullScale(void* handle, int* counts) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (counts == nullptr) return kNullOutput;
    const SpecDeviceRecord& r = rec();
    *counts = detectorFullScale(r.nVendorId, r.nProductId);
    return *counts > 0 ? SPEC_SUCCESS : SPEC_ERR_FAILED;
}

int SpecMW_GetMinSampleTime(void* handle, int* timeUs) {
    if (timeUs == nullptr) return handle ? kNullOutput : SPEC_ERR_FAILED;
    *timeUs = 10;
    if (handle == nullptr) return SPEC_ERR_FAILED;
    *timeUs = rec().settings.nMinSampleTime;
    return SPEC_SUCCESS;
}

int SpecMW_GetMaxSampleTime(void* handle, int* timeUs) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (timeUs == nullptr) return kNullOutput;
    *timeUs = rec().settings.nMaxSampleTime;
    return SPEC_SUCCESS;
}

int SpecMW_GetCalculatedDarkMaxCount(void* handle, double* counts) {
    if (counts == nullptr) return handle ? kNullOutput : SPEC_ERR_FAILED;
    *counts = 0.0;
    if (handle == nullptr) return SPEC_ERR_FAILED;
    const SpecDeviceRecord& r = rec();
    *counts = static_cast<double>(r.nMaxIntensity) - r.fDarkLevel;
    return SPEC_SUCCESS;
}

int SpecMW_GetProductId(void* handle, unsigned short* productId) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (productId == nullptr) return kNullOutput;
    *productId = rec().nProductId;
    return SPEC_SUCCESS;
}

int SpecMW_GetDeviceName(void* handle, char* name) {
    if (name == nullptr) return handle ? kNullOutput : SPEC_ERR_FAILED;
    name[0] = '\0';
    if (handle == nullptr) return SPEC_ERR_FAILED;
    copyText(name, rec().szDeviceName, sizeof rec().szDeviceName);
    return SPEC_SUCCESS;
}

int GetSerialNumber(void* handle, char* serial) {
    if (serial == nullptr) return handle ? kNullOutput : SPEC_ERR_FAILED;
    serial[0] = '\0';
    if (handle == nullptr) return SPEC_ERR_FAILED;
    const SpecDeviceRecord& r = rec();
    if (r.bPresent)
        copyText(serial, r.szSerialNumber, sizeof r.szSerialNumber);
    else
        SpecLogWrite("we aren't presence in GetSerialNumber");
    return SPEC_SUCCESS;
}

int SpecMW_GetFirmwareVersion(char* version) {
    if (version == nullptr) return kNullOutput;
    version[0] = '\0';
    copyText(version, rec().szFirmwareVersion, sizeof rec().szFirmwareVersion);
    return SPEC_SUCCESS;
}

int SpecMW_GetDeviceSettings(void* handle, SpecDeviceSettings* settings) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (settings == nullptr) return kNullOutput;
    return exportSettings(rec().settings, settings) ? SPEC_SUCCESS : SPEC_ERR_FAILED;
}

int SpecMW_SetScansToAverage(void* handle, int scans) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    rec().settings.nScansToAverage = std::max(scans, 1);
    return SPEC_SUCCESS;
}

int SpecMW_GetScansToAverage(void* handle, int* scans) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (scans == nullptr) return kNullOutput;
    *scans = rec().settings.nScansToAverage;
    return SPEC_SUCCESS;
}

int SpecMW_GetMinMaxScansToAverage(void* handle, int* minScans, int* maxScans) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (minScans == nullptr || maxScans == nullptr) return kNullOutput;
    *minScans = rec().settings.nMinScansToAverage;
    *maxScans = rec().settings.nMaxScansToAverage;
    return SPEC_SUCCESS;
}

int storeBoxcarWidth(int width) {
    if (width < 0) return SPEC_ERR_INVALID_ARGUMENT;
    rec().settings.nBoxcarWidth = width;
    return SPEC_SUCCESS;
}

int SpecMW_SetBoxcarWidth(void* handle, int width) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    return storeBoxcarWidth(width);
}

int SpecMW_GetBoxcarWidth(void* handle, int* width) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (width == nullptr) return kNullOutput;
    *width = rec().settings.nBoxcarWidth;
    return SPEC_SUCCESS;
}

int SpecMW_GetMinMaxBoxcarWidth(void* handle, int* minWidth, int* maxWidth) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (minWidth == nullptr || maxWidth == nullptr) return kNullOutput;
    *minWidth = rec().settings.nMinBoxcarWidth;
    *maxWidth = rec().settings.nMaxBoxcarWidth;
    return SPEC_SUCCESS;
}

int SpecMW_GetIntegrationTime(void* handle, int* timeUs) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (timeUs == nullptr) return kNullOutput;
    const SpecChannelState* channel = rec().activeChannel();
    // Before the first discovery the record has no channels.
    *timeUs = channel ? static_cast<int>(channel->nChannelSampleTime) : 0;
    return SPEC_SUCCESS;
}

int SpecMW_GetWavelengthCompensation(void* handle, unsigned char* value) {
    if (value == nullptr) return handle ? kNullOutput : SPEC_ERR_FAILED;
    *value = 0;
    if (handle == nullptr) return SPEC_ERR_FAILED;
    *value = rec().settings.bWavelengthCompensation;
    return SPEC_SUCCESS;
}

}  // namespace prismora
