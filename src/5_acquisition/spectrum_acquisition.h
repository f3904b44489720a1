// Reading a spectrum: the one path by which every caller (the exports, the
// timing model, the calibrated layer, the collection thread) gets counts.
// Per scan: presence test, request, decode, hot-pixel repair, dark-pixel
// correction, raw-to-usable mapping, accumulation; then average and boxcar.
// Callers hold SpecDeviceLock.
#pragma once

#include "2_device/device_record.h"

#include <cstdint>
#include <span>

namespace prismora {

// Fills nPixelCount values of `out` (the caller's array) from the record's
// device.  0, or the first failure: -1 null handle, -3 not present (also
// when the presence test fails before a scan), -11 for a model whose pixel
// layout is not known (USB2000+), or the request's status.
int SpecMW_ReadSpectra(SpecDeviceRecord& record, void* handle, double* out, bool dark);

// One spectrum request through the record's protocol (the maker's light or
// dark command, the Ocean Optics request sequence).  `buffer` holds 2N+1
// bytes.  On success all 2N data bytes arrived.
int SpecMW_RequestSpectrum(SpecDeviceRecord& record, void* handle, uint8_t* buffer,
                           int32_t rawPixelCount, bool dark);

// True for the statuses of a request that waited for a trigger in vain
// (none came, or the wait was ended): the instrument is still there.
constexpr bool triggerWaitStatus(int status) {
    return status == SPEC_ERR_TRIGGER_TIMEOUT || status == SPEC_ERR_TRIGGER_WAIT_ENDED;
}

// Reads one spectrum and throws it away (after a setting change); nothing
// is read in a trigger mode.
int readAndDiscardSpectrum(SpecDeviceRecord& record, void* handle);

// Record-level steps of one scan (the record's lists and windows).
void SpecMW_InterpolateHotPixels(SpecDeviceRecord& record, void* handle, double* spectrum,
                                 int32_t count);
double SpecMW_CorrectDarkPixels(SpecDeviceRecord& record, void* handle, double* spectrum,
                                int32_t count);
// Ocean Optics: maps rawCount values onto outputCount grid points in place.
// 0, or the status of the wavelength query when no grid could be had.
int SpecMW_RebinSpectrum(SpecDeviceRecord& record, void* handle, double* spectrum, int32_t rawCount,
                         int32_t outputCount);

// Resizes vWavelengths to nPixelCount and fills it with the device's
// usable-pixel wavelengths.  Logs "Getting wavelengths".
int SpecMW_RefreshWavelengths(SpecDeviceRecord& record, void* handle);

// Spec_GetWavelengths through the record's protocol: the maker's table or
// the Ocean Optics polynomial/grid.
int SpecMW_GetWavelengths(SpecDeviceRecord& record, void* handle, double* wavelengths);

// Pixels at or above this fraction of the detector's full scale count as
// saturated: a converter's response flattens just below its nominal top.
inline constexpr double kSaturationFraction = 0.98;

// SpecExt_GetSaturationLevel: kSaturationFraction of the full scale, less
// what the dark-pixel correction of the latest spectrum took off.  -1 null
// handle or no full scale for the model (level 0), -6 null level.
int SpecMW_GetSaturationLevel(SpecDeviceRecord& record, void* handle, double* level);

// Presence test of the record's device through `handle`.
bool devicePresent(SpecDeviceRecord& record, void* handle);

}  // namespace prismora
