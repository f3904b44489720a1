// Integration time, light source (lamp, LEDs, Ocean Optics strobe), LED
// level and wavelength, lamp power-off timer and the measurement channels.
// Callers hold SpecDeviceLock.
#pragma once

#include "2_device/device_record.h"

#include <cstdint>

namespace prismora {

// The integration-time step every caller uses: raises t to nMinSampleTime,
// sends it, and on success stores it as the active channel's time (and the
// paired channel's) and resets fDarkLevel.
int SpecMW_SetIntegrationTime(SpecDeviceRecord& record, void* handle, uint32_t timeUs);
// Sends one time to the device (per family); Ocean Optics then reads and
// discards one spectrum.
int SpecMW_SendIntegrationTime(SpecDeviceRecord& record, void* handle, uint32_t timeUs);
// Light-source change with settling pauses and a discarded spectrum.
int SpecMW_SetStrobe(SpecDeviceRecord& record, void* handle, int selector);
// Chooses and applies the light source of a channel; 0 once the handle is
// not null.
int SpecMW_SelectChannelSource(SpecDeviceRecord& record, void* handle, int previousChannel,
                               double ledWavelength, int newChannel);
// Makes `channel` active (0..4; others are refused with -6).
int SpecMW_SetActiveChannel(SpecDeviceRecord& record, void* handle, int channel);
int SpecMW_SetLed(SpecDeviceRecord& record, void* handle, int level);
int SpecMW_SetLedWavelength(SpecDeviceRecord& record, void* handle, double wavelength);
int SpecMW_SetLampPowerOffTimer(SpecDeviceRecord& record, void* handle, int value);
int SpecMW_SetWavelengthCompensation(SpecDeviceRecord& record, void* handle, uint8_t value);
int SpecMW_NewSessionReset(SpecDeviceRecord& record);

// Longest trigger time-out accepted (one hour).
inline constexpr int kMaxTriggerTimeoutMs = 3600000;
// SpecExt_SetTriggerMode: -1 null handle, -11 a model without trigger
// modes, -6 a mode or time-out out of range (1..kMaxTriggerTimeoutMs in a
// trigger mode, 0..kMaxTriggerTimeoutMs in normal mode), else the
// command's status; the record takes mode and time-out only once sent.
int SpecMW_SetTriggerMode(SpecDeviceRecord& record, void* handle, int mode, int timeoutMs);
// SpecExt_GetTriggerMode: -1 null handle, -6 null outputs, -11 a model
// without trigger modes.
int SpecMW_GetTriggerMode(const SpecDeviceRecord& record, void* handle, int* mode,
                          int* timeoutMs);

}  // namespace prismora
