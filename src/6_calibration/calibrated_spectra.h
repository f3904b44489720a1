// Calibrated spectra and single values of the active channel.  Callers hold
// SpecDeviceLock.
#pragma once

#include "PrismoraSDK.h"
#include "2_device/device_record.h"

#include <span>

namespace prismora {

// Acquires one spectrum and calibrates it against the active channel's
// samples.  *pnCount: capacity on entry, in-window pixel count on return.
int CalibrateSpectrum(SpecDeviceRecord& record, void* device, const SpecHLSampleParams* params,
                      bool useDarkAndReference, int mode, double* pValues, int* pnCount);

int SpecMW_GetCalibratedSingleValues(SpecDeviceRecord& record, void* device,
                                     const SpecHLSampleParams* params, bool useDarkAndReference,
                                     int mode, const double* requested, int count, double* out);

// The value at `wavelength` from a calibrated, pixel-indexed spectrum: the
// pixel's value on an exact match, else the linear interpolation between
// the two in-window neighbours that bracket it, else the value of the last
// in-window pixel.  Only in-window pixels are searched; NaN when there is
// none.
double singleValueAt(std::span<const double> wavelengths, std::span<const double> values,
                     double windowMin, double windowMax, double wavelength);

// Logs " SpectraTime was: " with the duration in seconds (whole ms / 1000).
void logSpectraTime(int64_t startTicks, int64_t endTicks);

}  // namespace prismora
