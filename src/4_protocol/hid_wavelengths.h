// Wavelength table of the maker's instruments: fetched once at discovery
// (one wavelength per raw pixel), verified, cut down to the model's usable
// wavelength range, with the start of the dark pixels found on the way.
// The record then holds the usable wavelengths in pWavelengths
// (nWavelengthEntries = nPixelCount entries), the raw index of the first
// usable pixel and the dark-pixel start.
//
// Callers hold SpecDeviceLock.
#pragma once

#include "2_device/device_record.h"

#include <cstdint>
#include <span>
#include <vector>

namespace prismora {

// Verification bounds of a table entry, nm.
inline constexpr double kHidWavelengthLowest = 0.0;
inline constexpr double kHidWavelengthHighest = 2000.0;
// Verification stops after the first pixel above nWavelengthMax + this.
inline constexpr int32_t kHidVerifyMargin = 5;

// Table entry decoding: product id 6 sends 32-bit big-endian hundredths of
// a nanometre, the other models 16-bit little-endian tenths.
double HidWavelengthEntry32(const uint8_t* bytes);
double HidWavelengthEntry16(const uint8_t* bytes);

// Fetches the raw table of the record's instrument (nRawPixelCount entries,
// command nWavelengthArrayCommand) into `table`.  0, -1 for a record
// without handle or raw pixel count, or the failure of the request (the
// table is then empty).  Logs the per-pixel lines of the 16-bit models.
int SP2WavelengthArray(SpecDeviceRecord* record, std::vector<double>& table);

// Where the usable pixels of a verified table lie.
struct HidUsableRange {
    int32_t firstUsablePixel = 0;
    int32_t usableCount = 0;
    int32_t darkPixelStart = 0;  // never 0 once found; 0 = none found
};

// Verification of a raw table against the record's nWavelengthMax: -1 after
// logging the first failing index, else 0.
int HidVerifyWavelengths(std::span<const double> table, int32_t wavelengthMax);

// The usable range [wavelengthMin, nWavelengthMax] (upper bound
// wavelengthMin when nWavelengthMax is 0), both ends inclusive, and the
// dark-pixel start: the lowest index above 0 of a pixel outside the range
// at or above `darkThreshold`.
HidUsableRange HidSelectUsableRange(std::span<const double> table, double wavelengthMin,
                                    int32_t wavelengthMax, int32_t darkThreshold);

// Fetch, verification and range selection for the record.  0 with
// pWavelengths, nWavelengthEntries, nPixelCount, nFirstUsablePixel and
// nDarkPixelStart set; -1 without record or handle or when verification
// fails (the record unchanged); the fetch's failure status (the record
// unchanged).  Logs "after SP2WavelengthArray: status ".
int BuildWavelengthArray(SpecDeviceRecord* record);

// Copies the record's nPixelCount usable wavelengths into `out`.
// 0; -1 without handle, without a table (logged), or when the table holds
// fewer entries than the pixel count.
int HidGetWavelengths(SpecDeviceRecord& record, void* handle, double* out);

}  // namespace prismora
