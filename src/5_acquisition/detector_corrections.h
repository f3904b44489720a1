// Nonlinearity and stray-light corrections of an Ocean Optics instrument:
// the host's switches, the coefficients the instrument stores, and their
// application to dark-corrected counts.
#pragma once

#include "2_device/device_record.h"

#include <cstdint>
#include <span>

namespace prismora {

// The instrument's correction values, read on the first call of a
// connection; later calls give the first outcome again.  -11 for a record
// that is not an Ocean Optics instrument, -1 without a handle; otherwise the
// read's status (OOReadDetectorCorrections).
int loadDetectorCorrections(SpecDeviceRecord& record, void* handle);

// Turns a correction on (enable != 0) or off.  Turning on needs values
// read and plausible (the status of loadDetectorCorrections otherwise, the
// correction left off); turning off always succeeds on an Ocean Optics
// instrument.
int SpecMW_SetNonlinearityCorrection(SpecDeviceRecord& record, void* handle, int enable);
int SpecMW_SetStrayLightCorrection(SpecDeviceRecord& record, void* handle, int enable);

// The loaded values: eight coefficients (order 0..7, zero above the order),
// the order and the stray-light fraction.  Null outputs are skipped.
int SpecMW_GetDetectorCorrections(SpecDeviceRecord& record, void* handle, double* coefficients,
                                  int* order, double* strayLight);

// Dark-corrected counts of one scan (the whole transfer) linearised, each
// value divided by the polynomial at that value, and then the scattered
// level taken off every value: the stray-light fraction times the mean of
// the (linearised) values; each as switched on.
void applyDetectorCorrections(const DetectorCorrections& corrections, uint8_t active,
                              std::span<double> values);

}  // namespace prismora
