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

void copyText(char* to, const char* from, size_t fieldSize) {
    const size_t n = strnlen(from, fieldSize - 1);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

}  // namespace

int SpecMW_GetIsUvVis(SpecDeviceRecord& record, void* handle, unsigned char* isUvVis) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (isUvVis == nullptr) return kNullOutput;
    unsigned char result = 0;
    if (record.nVendorId != kMakerVendorId && record.pWavelengths &&
        record.nWavelengthEntries > 0) {
        const double first = record.pWavelengths[0];
        result = (first > 0.0 && first <= 250.0) ? 1 : 0;
    }
    *isUvVis = result;
    return SPEC_SUCCESS;
}

int SpecMW_GetMaximumIntensity(SpecDeviceRecord& record, void* handle, int* maxIntensity) {
    if (maxIntensity == nullptr) return handle ? kNullOutput : SPEC_ERR_FAILED;
    *maxIntensity = -1;
    if (handle == nullptr) return SPEC_ERR_FAILED;
    *maxIntensity = record.nMaxIntensity;
    return SPEC_SUCCESS;
}

int SpecMW_GetDetectorFullScale(SpecDeviceRecord& record, void* handle, int* counts) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (counts == nullptr) return kNullOutput;
    *counts = detectorFullScale(record.nVendorId, record.nProductId);
    return *counts > 0 ? SPEC_SUCCESS : SPEC_ERR_FAILED;
}

int SpecMW_GetMinSampleTime(SpecDeviceRecord& record, void* handle, int* timeUs) {
    if (timeUs == nullptr) return handle ? kNullOutput : SPEC_ERR_FAILED;
    *timeUs = 10;
    if (handle == nullptr) return SPEC_ERR_FAILED;
    *timeUs = record.settings.nMinSampleTime;
    return SPEC_SUCCESS;
}

int SpecMW_GetMaxSampleTime(SpecDeviceRecord& record, void* handle, int* timeUs) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (timeUs == nullptr) return kNullOutput;
    *timeUs = record.settings.nMaxSampleTime;
    return SPEC_SUCCESS;
}

int SpecMW_GetCalculatedDarkMaxCount(SpecDeviceRecord& record, void* handle, double* counts) {
    if (counts == nullptr) return handle ? kNullOutput : SPEC_ERR_FAILED;
    *counts = 0.0;
    if (handle == nullptr) return SPEC_ERR_FAILED;
    *counts = static_cast<double>(record.nMaxIntensity) - record.fDarkLevel;
    return SPEC_SUCCESS;
}

int SpecMW_GetProductId(SpecDeviceRecord& record, void* handle, unsigned short* productId) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (productId == nullptr) return kNullOutput;
    *productId = record.nProductId;
    return SPEC_SUCCESS;
}

int SpecMW_GetDeviceName(SpecDeviceRecord& record, void* handle, char* name) {
    if (name == nullptr) return handle ? kNullOutput : SPEC_ERR_FAILED;
    name[0] = '\0';
    if (handle == nullptr) return SPEC_ERR_FAILED;
    copyText(name, record.szDeviceName, sizeof record.szDeviceName);
    return SPEC_SUCCESS;
}

int GetSerialNumber(SpecDeviceRecord& record, void* handle, char* serial) {
    if (serial == nullptr) return handle ? kNullOutput : SPEC_ERR_FAILED;
    serial[0] = '\0';
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (record.bPresent)
        copyText(serial, record.szSerialNumber, sizeof record.szSerialNumber);
    else
        SpecLogWrite("we aren't presence in GetSerialNumber");
    return SPEC_SUCCESS;
}

int SpecMW_GetFirmwareVersion(SpecDeviceRecord& record, char* version) {
    if (version == nullptr) return kNullOutput;
    version[0] = '\0';
    copyText(version, record.szFirmwareVersion, sizeof record.szFirmwareVersion);
    return SPEC_SUCCESS;
}

int SpecMW_GetDeviceSettings(SpecDeviceRecord& record, void* handle, SpecDeviceSettings* settings) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (settings == nullptr) return kNullOutput;
    return exportSettings(record.settings, settings) ? SPEC_SUCCESS : SPEC_ERR_FAILED;
}

int SpecMW_SetScansToAverage(SpecDeviceRecord& record, void* handle, int scans) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    record.settings.nScansToAverage = std::max(scans, 1);
    return SPEC_SUCCESS;
}

int SpecMW_GetScansToAverage(SpecDeviceRecord& record, void* handle, int* scans) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (scans == nullptr) return kNullOutput;
    *scans = record.settings.nScansToAverage;
    return SPEC_SUCCESS;
}

int SpecMW_GetMinMaxScansToAverage(SpecDeviceRecord& record, void* handle, int* minScans,
                                   int* maxScans) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (minScans == nullptr || maxScans == nullptr) return kNullOutput;
    *minScans = record.settings.nMinScansToAverage;
    *maxScans = record.settings.nMaxScansToAverage;
    return SPEC_SUCCESS;
}

int storeBoxcarWidth(SpecDeviceRecord& record, int width) {
    if (width < 0) return SPEC_ERR_INVALID_ARGUMENT;
    record.settings.nBoxcarWidth = width;
    return SPEC_SUCCESS;
}

int SpecMW_SetBoxcarWidth(SpecDeviceRecord& record, void* handle, int width) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    return storeBoxcarWidth(record, width);
}

int SpecMW_GetBoxcarWidth(SpecDeviceRecord& record, void* handle, int* width) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (width == nullptr) return kNullOutput;
    *width = record.settings.nBoxcarWidth;
    return SPEC_SUCCESS;
}

int SpecMW_GetMinMaxBoxcarWidth(SpecDeviceRecord& record, void* handle, int* minWidth,
                                int* maxWidth) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (minWidth == nullptr || maxWidth == nullptr) return kNullOutput;
    *minWidth = record.settings.nMinBoxcarWidth;
    *maxWidth = record.settings.nMaxBoxcarWidth;
    return SPEC_SUCCESS;
}

int SpecMW_GetIntegrationTime(SpecDeviceRecord& record, void* handle, int* timeUs) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (timeUs == nullptr) return kNullOutput;
    const SpecChannelState* channel = record.activeChannel();
    // Before the first discovery the record has no channels.
    *timeUs = channel ? static_cast<int>(channel->nChannelSampleTime) : 0;
    return SPEC_SUCCESS;
}

int SpecMW_GetWavelengthCompensation(SpecDeviceRecord& record, void* handle, unsigned char* value) {
    if (value == nullptr) return handle ? kNullOutput : SPEC_ERR_FAILED;
    *value = 0;
    if (handle == nullptr) return SPEC_ERR_FAILED;
    *value = record.settings.bWavelengthCompensation;
    return SPEC_SUCCESS;
}

}  // namespace prismora
