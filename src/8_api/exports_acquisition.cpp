// Acquisition and device-control exports: wavelengths, spectra, integration
// time, light source, LED, lamp timer and measurement channels.
#include "PrismoraSDK.h"
#include "5_acquisition/channel_state.h"
#include "5_acquisition/device_controls.h"
#include "5_acquisition/spectrum_acquisition.h"
#include "8_api/export_frame.h"

using namespace prismora;

extern "C" {

SPEC_API int Spec_GetWavelengths(void* handle, double* wavelengths) {
    return deviceExport("Spec_GetWavelengths", [&] {
        return SpecMW_GetWavelengths(currentRecord(), handle, wavelengths);
    });
}

SPEC_API int Spec_GetSpectra(void* handle, double* spectrum) {
    return deviceExport("Spec_GetSpectra", [&] {
        return SpecMW_ReadSpectra(currentRecord(), handle, spectrum, false);
    });
}

SPEC_API int Spec_GetDarkSpectra(void* handle, double* spectrum) {
    return deviceExport("Spec_GetDarkSpectra", [&] {
        return SpecMW_ReadSpectra(currentRecord(), handle, spectrum, true);
    });
}

SPEC_API int Spec_SetIntegrationTime(void* handle, int timeUs) {
    return deviceExport("Spec_SetIntegrationTime", [&] {
        return SpecMW_SetIntegrationTime(currentRecord(), handle, static_cast<uint32_t>(timeUs));
    });
}

SPEC_API int Spec_SetStrobeEnable(void* handle, int selector) {
    return deviceExport("Spec_SetStrobeEnable",
                        [&] { return SpecMW_SetStrobe(currentRecord(), handle, selector); });
}

SPEC_API int Spec_CalibrationModeChanged(void* handle, int selector) {
    guarded(0, [] {
        SpecLogWrite("Spec_CalibrationModeChanged");
        return 0;
    });
    if (handle == nullptr) return SPEC_ERR_FAILED;
    // A lock that cannot be had is reported as 0 here.
    return lockedCall(SpecDeviceLock(), SPEC_SUCCESS,
                      [&] { return SpecMW_SetStrobe(currentRecord(), handle, selector); });
}

SPEC_API int Spec_SetLED(void* handle, int level) {
    return deviceExport("Spec_SetLED",
                        [&] { return SpecMW_SetLed(currentRecord(), handle, level); });
}

SPEC_API int Spec_GetLED(void* handle, int* level) {
    return deviceExport("Spec_GetLED",
                        [&] { return SpecMW_GetLed(currentRecord(), handle, level); });
}

SPEC_API int Spec_SetLEDWavelength(void* handle, double wavelength) {
    return deviceExport("Spec_SetLEDWavelength", [&] {
        return SpecMW_SetLedWavelength(currentRecord(), handle, wavelength);
    });
}

SPEC_API int Spec_GetLEDWavelength(void* handle, double* wavelength) {
    return deviceExport("Spec_GetLEDWavelength", [&] {
        return SpecMW_GetLedWavelength(currentRecord(), handle, wavelength);
    });
}

SPEC_API int Spec_SetLampPowerOffTimer(void* handle, int value) {
    return deviceExport("Spec_SetLampPowerOffTimer", [&] {
        return SpecMW_SetLampPowerOffTimer(currentRecord(), handle, value);
    });
}

SPEC_API int Spec_SetActiveChannel(void* handle, int channel) {
    return deviceExport("Spec_SetActiveChannel",
                        [&] { return SpecMW_SetActiveChannel(currentRecord(), handle, channel); });
}

SPEC_API int Spec_GetActiveChannel(void* handle, int* channel) {
    return deviceExport("Spec_GetActiveChannel",
                        [&] { return SpecMW_GetActiveChannel(currentRecord(), handle, channel); });
}

SPEC_API int Spec_SetActiveChannelCalibrationState(void* handle, int state) {
    return deviceExport("Spec_SetActiveChannelCalibrationState", [&] {
        return SpecMW_SetChannelCalibrationState(currentRecord(), handle,
                                                 static_cast<uint8_t>(state & 0xFF));
    });
}

SPEC_API int Spec_GetActiveChannelCalibrationState(void* /*handle: not used*/,
                                                   unsigned char* state) {
    return deviceExport("Spec_GetActiveChannelCalibrationState", [&] {
        return SpecMW_GetActiveChannelCalibrationState(currentRecord(), state);
    });
}

SPEC_API int Spec_ResetAllChannelCalibrationStates(void) {
    return deviceExport("Spec_ResetAllChannelCalibrationStates",
                        [] { return SpecMW_ResetAllChannelCalibrationStates(currentRecord()); });
}

SPEC_API int Spec_GetChannelsSupported(void* handle, int* channels, unsigned int* count) {
    return deviceExport("Spec_GetChannelsSupported", [&] {
        return SpecMW_GetChannelsSupported(currentRecord(), handle, channels, count);
    });
}

SPEC_API int Spec_NewSessionReset(void) {
    return deviceExport("Spec_NewSessionReset",
                        [] { return SpecMW_NewSessionReset(currentRecord()); });
}

}  // extern "C"
