// Integration time, light source (lamp, LEDs, Ocean Optics strobe), LED
// level and wavelength, lamp power-off timer and the measurement channels.
// Callers hold SpecDeviceLock.
#pragma once

#include <cstdint>

namespace prismora {

// The integration-time step every caller uses: raises t to nMinSampleTime,
// sends it, and on success stores it as the active channel's time (and the
// paired channel's) and resets fDarkLevel.
int SpecMW_SetIntegrationTime(void* handle, uint32_t timeUs);
// Sends one time to the device (per family); Ocean Optics then reads and
// discards one spectrum.
int SpecMW_SendIntegrationTime(void* handle, uint32_t timeUs);
// Light-source change with settling pauses and a discarded spectrum.
int SpecMW_SetStrobe(void* handle, int selector);
// Chooses and applies the light source of a channel; 0 once the handle is
// not null.
int SpecMW_SelectChannelSource(void* handle, int previousChannel, double ledWavelength,
                               int newChannel);
// Makes `channel` active (0..4; others are refused with -6).
int SpecMW_SetActiveChannel(void* handle, int channel);
int SpecMW_SetLed(void* handle, int level);
int SpecMW_SetLedWavelength(void* handle, double wavelength);
int SpecMW_SetLampPowerOffTimer(void* handle, int value);
int SpecMW_SetWavelengthCompensation(void* handle, uint8_t value);
int SpecMW_NewSessionReset();

}  // namespace prismora
