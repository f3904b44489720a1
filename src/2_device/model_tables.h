// Per-model values: device families, display names, the Ocean Optics model
// table, LED wavelength lists, model defaults and pixel counts.
#pragma once

#include "2_device/device_record.h"

#include <cstdint>
#include <span>

namespace prismora {

// Small integer that most device code switches on: 0 none; 1 and 2 the two
// Ocean Optics groups; 3..9 the maker's product ids 6, 9, 10, 13, 15, 17, 26.
enum SpecDeviceFamily : int {
    kFamilyNone = 0,
    kFamilyOcean1 = 1,  // USB2000, USB650, USB325
    kFamilyOcean2 = 2,  // HR4000, USB4000
    kFamilyPid6 = 3,
    kFamilyPid9 = 4,
    kFamilyPid10 = 5,
    kFamilyPid13 = 6,
    kFamilyPid15 = 7,
    kFamilyPid17 = 8,
    kFamilyPid26 = 9,
};

// The maker's product ids in discovery's search order.
inline constexpr uint16_t kMakerSearchOrder[] = {6, 9, 10, 13, 17, 15, 26};
// All seven maker's product ids in ascending order.
inline constexpr uint16_t kMakerProductIds[] = {6, 9, 10, 13, 15, 17, 26};

struct OOModelEntry {
    char szModelName[32];
    uint16_t nProductId;
    uint8_t nCommandEndpoint;
    uint8_t nReplyEndpoint;
    uint8_t nSpectrumEndpoint;
    uint8_t nSpectrumEndpoint2;  // 0 = none
    uint32_t nPixelCount;
};

std::span<const OOModelEntry> oceanModelTable();
// Row with this product id, or null.
const OOModelEntry* findOceanModel(uint16_t productId);

// LED wavelength lists of the models that have LEDs.
std::span<const double> ledListA();
std::span<const double> ledListB();

// Family of a vendor/product pair (no handle involved).
SpecDeviceFamily deviceFamily(uint16_t vendorId, uint16_t productId);
// SpecMW_GetDeviceFamily: family of the current record; 0 for a null handle.
SpecDeviceFamily SpecMW_GetDeviceFamily(const void* handle);

// Display name of a product id ("" when the product id has none).
const char* displayName(uint16_t productId);
void SpecMW_SetDisplayName(SpecDeviceRecord* record);

// Per-model values of a maker's instrument (vendor 0x1C6B), on top of the
// reset values; reads the high-resolution flag.
void SpecMW_ApplyModelDefaults(SpecDeviceRecord& record);

// Per-model values of an Ocean Optics record, once its product id is known:
// display name, full-scale count and sample-time limits.
void applyOceanModelValues(SpecDeviceRecord& record);

// Pixels the current instrument transfers per spectrum.
int32_t SpecMW_GetRawPixelCount();
// Usable pixel count of the current record, derived once from the product id
// when still 0.  Writes -1 first; -1 for a null handle.
int SpecMW_GetNumberOfPixels(const void* handle, int32_t* count);

// Full scale of the detector's converter in raw counts: the highest count a
// pixel can report (1023 for product id 6's 10-bit converter, 4095 for the
// 12-bit USB2000, USB650 and USB325, 65535 for the 16-bit detectors).  Not
// nMaxIntensity: the HR4000 and USB4000 records carry 32000 there, the
// target the sample-time search works towards, while their converters reach
// 65535.  0 for a model without an entry.
int32_t detectorFullScale(uint16_t vendorId, uint16_t productId);

// Native (raw) pixel count of an Ocean Optics product id (0 for USB2000+).
int32_t oceanRawPixelCount(uint16_t productId);
// Usable pixel count of an Ocean Optics product id (2048, 3840, 651, 326; 0 otherwise).
int32_t oceanUsablePixelCount(uint16_t productId);

}  // namespace prismora
