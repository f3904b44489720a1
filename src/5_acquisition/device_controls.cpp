#include "5_acquisition/device_controls.h"

#include "PrismoraSDK.h"
#include "5_acquisition/spectrum_acquisition.h"
#include "1_common/log.h"
#include "1_common/clock.h"
#include "2_device/device_record.h"
#include "2_device/model_tables.h"
#include "4_protocol/hid_protocol.h"
#include "4_protocol/ocean_protocol.h"

#include <cmath>

namespace prismora {
namespace {

constexpr int kStrobePauseMs = 200;
constexpr int kSettlePauseMs = 100;

SpecDeviceRecord& rec() { return currentRecord(); }
bool isMaker() { return rec().nVendorId == kMakerVendorId; }
SpecDeviceFamily family() { return deviceFamily(rec().nVendorId, rec().nProductId); }

bool validChannel(int channel) {
    return channel >= 0 && channel < kChannelCount &&
           static_cast<size_t>(channel) < rec().vChannels.size();
}

void clearSamples(SpecChannelState& channel) {
    channel.bCalibrated = 0;
    channel.vDarkSample.clear();
    channel.vReferenceSample.clear();
}

}  // namespace

int SpecMW_SendIntegrationTime(void* handle, uint32_t t) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (!rec().bPresent) {
        SpecLogWrite("We are offline in setintegration time");
        return SPEC_ERR_DEVICE_OFFLINE;
    }
    if (isMaker()) return HidSendIntegrationTime(handle, t);

    const SpecDeviceFamily f = family();
    if (f == kFamilyOceanUsb4000) {
        if (t > 65535000u || t < 10u) return SPEC_ERR_INVALID_ARGUMENT;
    } else if (f == kFamilyOceanUsb2000) {
        // Whole milliseconds in a 16-bit field: a time it cannot carry is
        // refused rather than cut to its low 16 bits, which the instrument
        // would use while the record kept the time asked for.
        const uint64_t ms = (uint64_t{t} + 500u) / 1000u;
        if (ms < 3u || ms > 65535u) return SPEC_ERR_INVALID_ARGUMENT;
    } else {
        return SPEC_SUCCESS;  // no integration-time command for this model
    }
    const int status = OOSendIntegrationTime(handle, t);
    if (status != SPEC_SUCCESS) return status;
    return readAndDiscardSpectrum(handle);
}

int SpecMW_SetIntegrationTime(void* handle, uint32_t t) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    SpecDeviceRecord& r = rec();
    const uint32_t minimum = static_cast<uint32_t>(r.settings.nMinSampleTime);
    if (t < minimum) t = minimum;
    SpecChannelState* active = r.activeChannel();
    const uint32_t previous = active ? active->nChannelSampleTime : 0;

    const int status = SpecMW_SendIntegrationTime(handle, t);
    if (active && t != previous && (r.nActiveChannel == 3 || r.nActiveChannel == 4))
        active->vDarkSample.clear();
    if (status != SPEC_SUCCESS) return status;

    if (active) {
        active->nChannelSampleTime = t;
        if (r.nActiveChannel == 1 && r.vChannels.size() > 2) r.vChannels[2].nChannelSampleTime = t;
        if (r.nActiveChannel == 2 && r.vChannels.size() > 1) r.vChannels[1].nChannelSampleTime = t;
    }
    r.fDarkLevel = 0.0;
    return SPEC_SUCCESS;
}

int SpecMW_SetStrobe(void* handle, int selector) {
    SpecLogf("Setting Strobe to %d", selector);
    if (handle == nullptr) return SPEC_ERR_FAILED;
    int status = SPEC_SUCCESS;
    if (isMaker()) {
        status = HidSelectLed(handle, selector);
    } else {
        status = OOSetStrobe(handle, selector == 1);
        clock::sleepMs(kStrobePauseMs);
    }
    if (status != SPEC_SUCCESS) return status;
    clock::sleepMs(kSettlePauseMs);
    return readAndDiscardSpectrum(handle);
}

int SpecMW_SelectChannelSource(void* handle, int p, double w, int c) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    SpecDeviceRecord& r = rec();
    switch (c) {
        case 0:
            if (p != 1 && p != 2) SpecMW_SetStrobe(handle, 1);
            break;
        case 1:
        case 2:
            if (p != 0 && p != 1 && p != 2) SpecMW_SetStrobe(handle, 1);
            break;
        case 3: SpecMW_SetStrobe(handle, 0); break;
        case 4: {
            const SpecDeviceFamily f = family();
            if (f == kFamilyPrismoraPlus || f == kFamilyNavrelPrismoraPlus) {
                const auto& leds = r.settings.vLedWavelengths;
                const bool second = leds.size() > 1 && w == leds[1];
                SpecMW_SetStrobe(handle, second ? 3 : 2);
            } else if (f == kFamilyFluorometer) {
                SpecMW_SetStrobe(handle, 4);
                if (isMaker()) HidSetLedLevel(handle, r.settings.nLedIntensity);
                readAndDiscardSpectrum(handle);
            }
            break;
        }
        default: break;
    }
    return SPEC_SUCCESS;
}

int SpecMW_SetActiveChannel(void* handle, int c) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    SpecDeviceRecord& r = rec();
    // Only the five channels exist; another index would reach past them.
    if (!validChannel(c)) return SPEC_ERR_INVALID_ARGUMENT;
    if (c == r.nActiveChannel) return SPEC_SUCCESS;
    const int p = r.nActiveChannel;
    r.nActiveChannel = c;
    SpecMW_SetIntegrationTime(handle, r.vChannels[static_cast<size_t>(c)].nChannelSampleTime);
    SpecMW_SelectChannelSource(handle, p, r.settings.fLedWavelength, c);
    if (c == 0 || c == 3 || c == 4) r.vChannels[static_cast<size_t>(c)].bCalibrated = 1;
    const SpecDeviceFamily f = family();
    if ((c == 3 || c == 4) && (f == kFamilyPrismoraPlus || f == kFamilyNavrelPrismoraPlus || f == kFamilyNavrelVisible)) {
        clearSamples(r.vChannels[1]);
        clearSamples(r.vChannels[2]);
    }
    return SPEC_SUCCESS;
}

int SpecMW_SetLed(void* handle, int level) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (isMaker()) {
        rec().settings.nLedIntensity = level;
        HidSetLedLevel(handle, level);
    }
    return readAndDiscardSpectrum(handle);
}

int SpecMW_SetLedWavelength(void* handle, double wavelength) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    SpecDeviceRecord& r = rec();
    // Any NaN counts as a change.
    if (!(wavelength == r.settings.fLedWavelength)) {
        r.settings.fLedWavelength = wavelength;
        SpecMW_SelectChannelSource(handle, r.nActiveChannel, wavelength, r.nActiveChannel);
    }
    return SPEC_SUCCESS;
}

int SpecMW_SetLampPowerOffTimer(void* handle, int value) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (!isMaker()) return SPEC_SUCCESS;
    HidSetLampPowerOffTimer(handle, value);
    return SPEC_SUCCESS;
}

int SpecMW_SetWavelengthCompensation(void* handle, uint8_t value) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (!isMaker()) return SPEC_SUCCESS;
    return HidSetWavelengthCompensation(handle, value);
}

int SpecMW_NewSessionReset() {
    SpecDeviceRecord& r = rec();
    if (!r.bPresent || !r.bInitialized) return SPEC_ERR_FAILED;
    if (r.vChannels.size() < kChannelCount) return SPEC_ERR_FAILED;
    DeviceSettings& s = r.settings;
    r.vChannels[4].nChannelSampleTime = static_cast<uint32_t>(s.nDefaultLedSampleTime);
    r.vChannels[4].nDarkSampleTime = static_cast<uint32_t>(s.nDefaultLedSampleTime);
    r.vChannels[3].nChannelSampleTime = static_cast<uint32_t>(s.nDefaultSampleTime);
    r.vChannels[3].nDarkSampleTime = static_cast<uint32_t>(s.nDefaultSampleTime);
    r.vChannels[0].nChannelSampleTime = static_cast<uint32_t>(s.nDefaultSampleTime);
    s.fLedWavelength = s.fDefaultLedWavelength;
    r.vChannels[4].vDarkSample.clear();
    r.vChannels[3].vDarkSample.clear();
    s.nBoxcarWidth = s.nDefaultBoxcarWidth;
    s.nScansToAverage = s.nDefaultScansToAverage;
    const SpecChannelState* active = r.activeChannel();
    if (active == nullptr) return SPEC_ERR_FAILED;
    int status = SpecMW_SetIntegrationTime(r.hDevice, active->nChannelSampleTime);
    if (status == SPEC_SUCCESS)
        status = SpecMW_SelectChannelSource(r.hDevice, r.nActiveChannel, s.fLedWavelength,
                                            r.nActiveChannel);
    return status;
}

}  // namespace prismora
