// Wavelengths of the Ocean Optics instruments: a cubic polynomial over the
// raw pixel index, with the four coefficients read from information slots
// 1 to 4 on first use; the USB650 and USB325 report fixed 1 nm and 2 nm
// grids instead.
#pragma once

#include "2_device/device_record.h"

#include <cstdint>

namespace prismora {

// Fixed grids of the USB650 (1 nm) and USB325 (2 nm): they start at
// kOceanGridLowStart when the first polynomial wavelength is at most
// kOceanGridStartLimit, else at kOceanGridHighStart.
inline constexpr double kOceanGridStartLimit = 250.0;
inline constexpr double kOceanGridLowStart = 210.0;
inline constexpr double kOceanGridHighStart = 350.0;

// w(i) = c0 + c1 i + c2 i^2 + c3 i^3.
double oceanPolynomialWavelength(const double (&coefficients)[4], int32_t pixel);

// Builds the record's raw wavelength table on first use (one entry
// per raw pixel, from the coefficients, which are read from the instrument
// when not loaded) and writes the nPixelCount usable wavelengths into `out`
// by model: USB2000, HR4000, USB4000 the table itself; USB650 base + i;
// USB325 base + 2i; USB2000+ and other models nothing.
//
// 0; -1 for a null handle or array; 1 when a coefficient query fails.  A
// failed query leaves no table and no coefficients behind, so the next call
// asks the instrument again; `out` is not written then.
int OOGetWavelengths(SpecDeviceRecord& record, void* handle, double* out);

}  // namespace prismora
