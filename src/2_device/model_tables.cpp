#include "2_device/model_tables.h"

#include "PrismoraSDK.h"

#include <cstdio>
#include <cstring>

namespace prismora {
namespace {

void setChannelTimes(SpecDeviceRecord& record, uint32_t timeUs) {
    for (SpecChannelState& channel : record.vChannels) {
        channel.nChannelSampleTime = timeUs;
        channel.nDarkSampleTime = timeUs;
    }
}

void applySpectrumCommands(SpecDeviceRecord& record, const SpectrumCommands& commands) {
    record.nLightSpectrumCommand = commands.light;
    record.nDarkSpectrumCommand = commands.dark;
    record.nWavelengthArrayCommand = commands.wavelengths;
}

// Writes every value the row sets; the others stay as they are.
void applyDefaults(SpecDeviceRecord& record, const ModelDefaults& d) {
    DeviceSettings& s = record.settings;
    if (d.ledChannelTime && record.vChannels.size() > 4)
        record.vChannels[4].nChannelSampleTime = static_cast<uint32_t>(s.nDefaultLedSampleTime);
    if (d.maxIntensity) record.nMaxIntensity = *d.maxIntensity;
    if (d.sampleTimes) {
        s.nMinSampleTime = d.sampleTimes->min;
        s.nMaxSampleTime = d.sampleTimes->max;
    }
    if (d.sampleTimeSearchSpan) s.nSampleTimeSearchSpan = *d.sampleTimeSearchSpan;
    if (d.modelParams) {
        s.nModelParam1 = (*d.modelParams)[0];
        s.nModelParam2 = (*d.modelParams)[1];
        s.nModelParam3 = (*d.modelParams)[2];
    }
    if (d.darkPixelCount) record.nDarkPixelCount = *d.darkPixelCount;
    if (d.darkPixelThreshold) record.nDarkPixelThreshold = *d.darkPixelThreshold;
    if (d.wavelengths) {
        record.fWavelengthMin = d.wavelengths->min;
        s.fWavelengthWindowMin = s.fWavelengthLimitMin = d.wavelengths->min;
        s.fWavelengthWindowMax = s.fWavelengthLimitMax = d.wavelengths->max;
    }
    if (d.ledWavelength) s.fDefaultLedWavelength = s.fLedWavelength = *d.ledWavelength;
    if (!d.ledWavelengths.empty()) s.vLedWavelengths.assign(d.ledWavelengths.begin(), d.ledWavelengths.end());
    if (d.ledIntensity) s.nLedIntensity = *d.ledIntensity;
    if (d.lampPowerOffTime) s.nLampPowerOffTime = *d.lampPowerOffTime;
    if (d.scansToAverage) {
        s.nMinScansToAverage = d.scansToAverage->min;
        s.nMaxScansToAverage = d.scansToAverage->max;
        s.nDefaultScansToAverage = s.nScansToAverage = d.scansToAverage->defaultValue;
    }
}

}  // namespace

std::span<const double> ledListA() { return kLedListA; }
std::span<const double> ledListB() { return kLedListB; }

SpecDeviceFamily deviceFamily(uint16_t vendorId, uint16_t productId) {
    const DeviceModel* row = findModel(vendorId, productId);
    return row ? row->family : kFamilyNone;
}

SpecDeviceFamily SpecMW_GetDeviceFamily(const SpecDeviceRecord& record, const void* handle) {
    if (handle == nullptr) return kFamilyNone;
    return deviceFamily(record.nVendorId, record.nProductId);
}

const char* displayName(uint16_t productId) {
    const DeviceModel* row = findModelByProductId(productId);
    return row ? row->displayName : "";
}

void SpecMW_SetDisplayName(SpecDeviceRecord* record) {
    if (record == nullptr) return;
    std::strncpy(record->szDeviceName, displayName(record->nProductId),
                 sizeof record->szDeviceName - 1);
    record->szDeviceName[sizeof record->szDeviceName - 1] = '\0';
}

void SpecMW_ApplyModelDefaults(SpecDeviceRecord& record) {
    if (record.nVendorId != kMakerVendorId) return;
    setChannelTimes(record, 30000);
    const DeviceModel* row = findModel(kMakerVendorId, record.nProductId);
    if (row == nullptr) return;

    applyDefaults(record, row->defaults);
    if (row->lowResolution && highResolutionMode() == 0) {
        record.nRawPixelCount = row->lowResolution->rawPixelCount;
        applySpectrumCommands(record, row->lowResolution->commands);
    } else {
        record.nRawPixelCount = row->rawPixelCount;
        applySpectrumCommands(record, row->commands);
    }
}

void applyOceanModelValues(SpecDeviceRecord& record) {
    SpecMW_SetDisplayName(&record);
    const DeviceModel* row = findOceanModel(record.nProductId);
    applyDefaults(record, row ? row->defaults : ModelDefaults{.sampleTimes = kOceanSampleTimes});
}

int32_t detectorFullScale(uint16_t vendorId, uint16_t productId) {
    const DeviceModel* row = findModel(vendorId, productId);
    return row ? row->detectorFullScale : 0;
}

int32_t oceanRawPixelCount(uint16_t productId) {
    const DeviceModel* row = findOceanModel(productId);
    return row ? row->rawPixelCount : 0;
}

int32_t oceanUsablePixelCount(uint16_t productId) {
    const DeviceModel* row = findOceanModel(productId);
    return row ? row->usablePixelCount : 0;
}

size_t hidReportLength(uint16_t vendorId, uint16_t productId) {
    const DeviceModel* row = findModel(vendorId, productId);
    return row && row->hidReportLength != 0 ? row->hidReportLength : kHidShortReportLength;
}

PixelWindow oceanDarkWindow(uint16_t vendorId, uint16_t productId) {
    const DeviceModel* row = findModel(vendorId, productId);
    return row && row->darkWindow.count > 0 ? row->darkWindow : kOceanDarkWindow;
}

std::span<const int> supportedChannels(uint16_t vendorId, uint16_t productId) {
    const DeviceModel* row = findModel(vendorId, productId);
    return row ? row->channels : std::span<const int>{};
}

int listModels(SpecExtModel* list, int capacity, int* count) {
    if (count == nullptr || capacity < 0 || (list == nullptr && capacity > 0))
        return SPEC_ERR_INVALID_ARGUMENT;
    const int rows = static_cast<int>(std::size(kDeviceModels));
    for (int i = 0; i < rows && i < capacity; ++i) {
        const DeviceModel& row = kDeviceModels[i];
        SpecExtModel entry{};
        entry.nVendorId = row.vendorId;
        entry.nProductId = row.productId;
        entry.nKind = row.kind == InstrumentKind::MakerHid ? SPEC_MODEL_KIND_HID : SPEC_MODEL_KIND_OCEAN;
        entry.nDetectorFullScale = row.detectorFullScale;
        // The model its USB ids stand for: the Ocean Optics models under
        // their maker's name, the maker's own by theirs alone.
        std::snprintf(entry.szModelName, sizeof entry.szModelName, "%s%s",
                      row.kind == InstrumentKind::OceanOptics ? "Ocean Optics " : "", row.model);
        std::snprintf(entry.szDisplayName, sizeof entry.szDisplayName, "%s", row.displayName);
        list[i] = entry;
    }
    *count = rows;
    return SPEC_SUCCESS;
}

int32_t SpecMW_GetRawPixelCount(const SpecDeviceRecord& record) {
    const DeviceModel* row = findModelByProductId(record.nProductId);
    if (row == nullptr) return 0;
    return row->kind == InstrumentKind::MakerHid ? record.nRawPixelCount : row->rawPixelCount;
}

int SpecMW_GetNumberOfPixels(SpecDeviceRecord& record, const void* handle, int32_t* count) {
    if (count) *count = -1;
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (record.nPixelCount == 0) {
        const DeviceModel* row = findModelByProductId(record.nProductId);
        if (row != nullptr)
            record.nPixelCount = row->kind == InstrumentKind::MakerHid ? record.nRawPixelCount
                                                                        : row->usablePixelCount;
    }
    if (count) *count = record.nPixelCount;
    return SPEC_SUCCESS;
}

}  // namespace prismora
