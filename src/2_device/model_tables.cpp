#include "2_device/model_tables.h"

#include "PrismoraSDK.h"

#include <cstring>

namespace prismora {
namespace {

constexpr OOModelEntry kOceanModels[] = {
    {"USB2000", 0x1002, 0x02, 0x87, 0x82, 0x00, 2048},
    {"HR4000", 0x1012, 0x01, 0x81, 0x82, 0x86, 3648},
    {"USB2000+", 0x101E, 0x01, 0x81, 0x82, 0x86, 2048},
    {"USB4000", 0x1022, 0x01, 0x81, 0x82, 0x86, 3648},
    {"USB325", 0x1024, 0x02, 0x87, 0x82, 0x00, 2048},
    {"USB650", 0x1014, 0x02, 0x87, 0x82, 0x00, 2048},
};

constexpr double kLedListA[] = {405.0, 500.0};
constexpr double kLedListB[] = {280.0, 350.0, 375.0, 400.0, 450.0, 500.0, 525.0};

struct DisplayNameEntry {
    uint16_t productId;
    const char* name;
};

constexpr DisplayNameEntry kDisplayNames[] = {
    {6, "Olvanth Prismora"},
    {9, "Olvanth Prismora Plus"},
    {10, "Olvanth UV Spec"},
    {13, "Olvanth Emissions Spec"},
    {15, "Olvanth Fluorometer"},
    {17, "Olvanth Navrel Prismora Plus"},
    {26, "Olvanth Navrel Visible Spectrometer"},
    {0x1002, "Ocean Optics USB2000"},
    {0x1012, "Ocean Optics USB4000"},
    {0x1022, "Ocean Optics USB4000"},
    {0x1014, "Marrowfin"},
    {0x1024, "Olvanth Spectrometer"},
};

bool isMakerProductId(uint16_t productId) {
    for (uint16_t pid : kMakerProductIds)
        if (pid == productId) return true;
    return false;
}

void setChannelTimes(SpecDeviceRecord& record, uint32_t timeUs) {
    for (SpecChannelState& channel : record.vChannels) {
        channel.nChannelSampleTime = timeUs;
        channel.nDarkSampleTime = timeUs;
    }
}

}  // namespace

std::span<const OOModelEntry> oceanModelTable() { return kOceanModels; }

const OOModelEntry* findOceanModel(uint16_t productId) {
    for (const OOModelEntry& entry : kOceanModels)
        if (entry.nProductId == productId) return &entry;
    return nullptr;
}

std::span<const double> ledListA() { return kLedListA; }
std::span<const double> ledListB() { return kLedListB; }

SpecDeviceFamily deviceFamily(uint16_t vendorId, uint16_t productId) {
    if (vendorId == kOceanVendorId) {
        switch (productId) {
            case 0x1002:
            case 0x1014:
            case 0x1024: return kFamilyOcean1;
            case 0x1012:
            case 0x1022: return kFamilyOcean2;
            default: return kFamilyNone;
        }
    }
    if (vendorId == kMakerVendorId) {
        switch (productId) {
            case 6: return kFamilyPid6;
            case 9: return kFamilyPid9;
            case 10: return kFamilyPid10;
            case 13: return kFamilyPid13;
            case 15: return kFamilyPid15;
            case 17: return kFamilyPid17;
            case 26: return kFamilyPid26;
            default: return kFamilyNone;
        }
    }
    return kFamilyNone;
}

SpecDeviceFamily SpecMW_GetDeviceFamily(const void* handle) {
    if (handle == nullptr) return kFamilyNone;
    const SpecDeviceRecord& record = currentRecord();
    return deviceFamily(record.nVendorId, record.nProductId);
}

const char* displayName(uint16_t productId) {
    for (const DisplayNameEntry& entry : kDisplayNames)
        if (entry.productId == productId) return entry.name;
    return "";
}

void SpecMW_SetDisplayName(SpecDeviceRecord* record) {
    if (record == nullptr) return;
    std::strncpy(record->szDeviceName, displayName(record->nProductId),
                 sizeof record->szDeviceName - 1);
    record->szDeviceName[sizeof record->szDeviceName - 1] = '\0';
}

void SpecMW_ApplyModelDefaults(SpecDeviceRecord& record) {
    if (record.nVendorId != kMakerVendorId) return;
    DeviceSettings& s = record.settings;
    setChannelTimes(record, 30000);

    if (record.nProductId == 6) {
        record.nRawPixelCount = 256;
        record.nMaxIntensity = 1023;
        s.nMinSampleTime = 10000;
        s.nMaxSampleTime = 100000;
        s.nSampleTimeSearchSpan = 200000;
        s.nModelParam1 = 90;
        s.nModelParam2 = 20;
        s.nModelParam3 = 0;
        record.nLightSpectrumCommand = 0x40;
        record.nDarkSpectrumCommand = 0x40;
        record.nWavelengthArrayCommand = 0x02;
        record.nDarkPixelCount = 10;
        record.nDarkPixelThreshold = 80;
        record.fWavelengthMin = 400.0;
        s.fWavelengthWindowMin = 400.0;
        s.fWavelengthWindowMax = 725.0;
        s.fWavelengthLimitMin = 400.0;
        s.fWavelengthLimitMax = 725.0;
        return;
    }
    if (!isMakerProductId(record.nProductId)) return;

    // Product ids 9, 10, 13, 15, 17 and 26.
    record.nRawPixelCount = 1792;
    if (record.vChannels.size() > 4)
        record.vChannels[4].nChannelSampleTime = static_cast<uint32_t>(s.nDefaultLedSampleTime);
    record.nMaxIntensity = 65535;
    s.nMinSampleTime = 15000;
    s.nMaxSampleTime = 1000000;
    record.nDarkPixelCount = 20;
    record.nDarkPixelThreshold = 80;

    double wavelengthMin = 0.0;
    double windowMax = 0.0;
    switch (record.nProductId) {
        case 9:
            s.nModelParam1 = 90;
            s.nModelParam2 = 20;
            s.nModelParam3 = 0;
            wavelengthMin = 380.0;
            windowMax = 900.0;
            s.fDefaultLedWavelength = s.fLedWavelength = 500.0;
            s.vLedWavelengths.assign(kLedListA, kLedListA + std::size(kLedListA));
            break;
        case 17:
        case 26:
            s.nModelParam1 = 90;
            s.nModelParam2 = 20;
            s.nModelParam3 = 15;
            wavelengthMin = 380.0;
            windowMax = 950.0;
            s.fDefaultLedWavelength = s.fLedWavelength = 500.0;
            s.vLedWavelengths.assign(kLedListA, kLedListA + std::size(kLedListA));
            s.nLampPowerOffTime = 120;
            break;
        case 13:
            wavelengthMin = 350.0;
            windowMax = 900.0;
            s.nMinScansToAverage = 1;
            s.nMaxScansToAverage = 10;
            s.nDefaultScansToAverage = 2;
            s.nScansToAverage = 2;
            break;
        case 10:
            s.nModelParam1 = 200;
            s.nModelParam2 = 0;
            s.nModelParam3 = 0;
            wavelengthMin = 220.0;
            windowMax = 850.0;
            break;
        case 15:
            s.nModelParam1 = 200;
            s.nModelParam2 = 0;
            s.nModelParam3 = 0;
            wavelengthMin = 220.0;
            windowMax = 850.0;
            s.fDefaultLedWavelength = s.fLedWavelength = 375.0;
            s.vLedWavelengths.assign(kLedListB, kLedListB + std::size(kLedListB));
            s.nLedIntensity = 50;
            break;
        default: break;
    }
    record.fWavelengthMin = wavelengthMin;
    s.fWavelengthWindowMin = wavelengthMin;
    s.fWavelengthLimitMin = wavelengthMin;
    s.fWavelengthWindowMax = windowMax;
    s.fWavelengthLimitMax = windowMax;

    if (highResolutionMode() != 0) {
        record.nLightSpectrumCommand = 0x40;
        record.nDarkSpectrumCommand = 0xA0;
        record.nWavelengthArrayCommand = 0x02;
    } else {
        record.nRawPixelCount = 896;
        record.nLightSpectrumCommand = 0x36;
        record.nDarkSpectrumCommand = 0xA6;
        record.nWavelengthArrayCommand = 0x05;
    }
}

void applyOceanModelValues(SpecDeviceRecord& record) {
    SpecMW_SetDisplayName(&record);
    switch (record.nProductId) {
        case 0x1002:
        case 0x1014:
        case 0x1024: record.nMaxIntensity = 4095; break;
        case 0x1012:
        case 0x1022: record.nMaxIntensity = 32000; break;
        default: break;
    }
    record.settings.nMinSampleTime = 5000;
    record.settings.nMaxSampleTime = 1000000;
}

int32_t detectorFullScale(uint16_t vendorId, uint16_t productId) {
    if (vendorId == kMakerVendorId) {
        if (productId == 6) return 1023;
        return isMakerProductId(productId) ? 65535 : 0;
    }
    if (vendorId != kOceanVendorId) return 0;
    switch (productId) {
        case 0x1002:
        case 0x1014:
        case 0x1024: return 4095;
        case 0x1012:
        case 0x101E:
        case 0x1022: return 65535;
        default: return 0;
    }
}

int32_t oceanRawPixelCount(uint16_t productId) {
    switch (productId) {
        case 0x1002:
        case 0x1014:
        case 0x1024: return 2048;
        case 0x1012:
        case 0x1022: return 3840;
        default: return 0;
    }
}

int32_t oceanUsablePixelCount(uint16_t productId) {
    switch (productId) {
        case 0x1002: return 2048;
        case 0x1012:
        case 0x1022: return 3840;
        case 0x1014: return 651;
        case 0x1024: return 326;
        default: return 0;
    }
}

int32_t SpecMW_GetRawPixelCount() {
    const SpecDeviceRecord& record = currentRecord();
    if (isMakerProductId(record.nProductId)) return record.nRawPixelCount;
    return oceanRawPixelCount(record.nProductId);
}

int SpecMW_GetNumberOfPixels(const void* handle, int32_t* count) {
    if (count) *count = -1;
    if (handle == nullptr) return SPEC_ERR_FAILED;
    SpecDeviceRecord& record = currentRecord();
    if (record.nPixelCount == 0) {
        record.nPixelCount = isMakerProductId(record.nProductId)
                                 ? record.nRawPixelCount
                                 : oceanUsablePixelCount(record.nProductId);
    }
    if (count) *count = record.nPixelCount;
    return SPEC_SUCCESS;
}

}  // namespace prismora
