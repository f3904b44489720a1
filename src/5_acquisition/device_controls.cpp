#include "5_acquisition/device_controls.h"

#include "PrismoraSDK.h"
#include "5_acquisition/spectrum_acquisition.h"
#include "1_common/log.h"
#include "1_common/clock.h"
#include "2_device/device_record.h"
#include "2_device/model_tables.h"
#include "4_protocol/instrument_protocol.h"

#include <cmath>

namespace prismora {
namespace {

constexpr int kSettlePauseMs = 100;
// The light-source selector of the dimmable LED, whose level is set after it.
constexpr int kDimmableLedSelector = 4;

bool validChannel(const SpecDeviceRecord& record, int channel) {
    return channel >= 0 && channel < kChannelCount &&
           static_cast<size_t>(channel) < record.vChannels.size();
}

void clearSamples(SpecChannelState& channel) {
    channel.bCalibrated = 0;
    channel.vDarkSample.clear();
    channel.vReferenceSample.clear();
}

}  // namespace

int SpecMW_SendIntegrationTime(SpecDeviceRecord& record, void* handle, uint32_t t) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (!record.bPresent) {
        SpecLogWrite("We are offline in setintegration time");
        return SPEC_ERR_DEVICE_OFFLINE;
    }
    return protocolOf(record).sendIntegrationTime(record, handle, t);
}

int SpecMW_SetIntegrationTime(SpecDeviceRecord& record, void* handle, uint32_t t) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    const uint32_t minimum = static_cast<uint32_t>(record.settings.nMinSampleTime);
    if (t < minimum) t = minimum;
    SpecChannelState* active = record.activeChannel();
    const uint32_t previous = active ? active->nChannelSampleTime : 0;

    const int status = SpecMW_SendIntegrationTime(record, handle, t);
    if (active && t != previous && (record.nActiveChannel == 3 || record.nActiveChannel == 4))
        active->vDarkSample.clear();
    if (status != SPEC_SUCCESS) return status;

    if (active) {
        active->nChannelSampleTime = t;
        if (record.nActiveChannel == 1 && record.vChannels.size() > 2)
            record.vChannels[2].nChannelSampleTime = t;
        if (record.nActiveChannel == 2 && record.vChannels.size() > 1)
            record.vChannels[1].nChannelSampleTime = t;
    }
    record.fDarkLevel = 0.0;
    return SPEC_SUCCESS;
}

int SpecMW_SetStrobe(SpecDeviceRecord& record, void* handle, int selector) {
    SpecLogf("Setting Strobe to %d", selector);
    if (handle == nullptr) return SPEC_ERR_FAILED;
    const int status = protocolOf(record).selectLight(record, handle, selector);
    if (status != SPEC_SUCCESS) return status;
    clock::sleepMs(kSettlePauseMs);
    return readAndDiscardSpectrum(record, handle);
}

int SpecMW_SelectChannelSource(SpecDeviceRecord& record, void* handle, int p, double w, int c) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    switch (c) {
        case 0:
            if (p != 1 && p != 2) SpecMW_SetStrobe(record, handle, 1);
            break;
        case 1:
        case 2:
            if (p != 0 && p != 1 && p != 2) SpecMW_SetStrobe(record, handle, 1);
            break;
        case 3:
            SpecMW_SetStrobe(record, handle, 0);
            break;
        case 4: {
            const InstrumentProtocol& protocol = protocolOf(record);
            const int led = protocol.ledSelector(record, w);
            if (led == 0) break;
            SpecMW_SetStrobe(record, handle, led);
            if (led == kDimmableLedSelector) {
                protocol.setLedLevel(record, handle, record.settings.nLedIntensity);
                readAndDiscardSpectrum(record, handle);
            }
            break;
        }
        default: break;
    }
    return SPEC_SUCCESS;
}

int SpecMW_SetActiveChannel(SpecDeviceRecord& record, void* handle, int c) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    // Only the five channels exist; another index would reach past them.
    if (!validChannel(record, c)) return SPEC_ERR_INVALID_ARGUMENT;
    if (c == record.nActiveChannel) return SPEC_SUCCESS;
    const int p = record.nActiveChannel;
    record.nActiveChannel = c;
    SpecMW_SetIntegrationTime(record, handle,
                              record.vChannels[static_cast<size_t>(c)].nChannelSampleTime);
    SpecMW_SelectChannelSource(record, handle, p, record.settings.fLedWavelength, c);
    if (c == 0 || c == 3 || c == 4) record.vChannels[static_cast<size_t>(c)].bCalibrated = 1;
    if ((c == 3 || c == 4) && protocolOf(record).intensityChannelsShareTheLamp(record)) {
        clearSamples(record.vChannels[1]);
        clearSamples(record.vChannels[2]);
    }
    return SPEC_SUCCESS;
}

int SpecMW_SetLed(SpecDeviceRecord& record, void* handle, int level) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    // The level's own status is not reported: the discarded spectrum's is.
    protocolOf(record).setLedLevel(record, handle, level);
    return readAndDiscardSpectrum(record, handle);
}

int SpecMW_SetLedWavelength(SpecDeviceRecord& record, void* handle, double wavelength) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    // Any NaN counts as a change.
    if (!(wavelength == record.settings.fLedWavelength)) {
        record.settings.fLedWavelength = wavelength;
        SpecMW_SelectChannelSource(record, handle, record.nActiveChannel, wavelength,
                                   record.nActiveChannel);
    }
    return SPEC_SUCCESS;
}

int SpecMW_SetLampPowerOffTimer(SpecDeviceRecord& record, void* handle, int value) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    protocolOf(record).setLampPowerOffTimer(record, handle, value);
    return SPEC_SUCCESS;
}

int SpecMW_SetWavelengthCompensation(SpecDeviceRecord& record, void* handle, uint8_t value) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    return protocolOf(record).setWavelengthCompensation(record, handle, value);
}

int SpecMW_NewSessionReset(SpecDeviceRecord& record) {
    if (!record.bPresent || !record.bInitialized) return SPEC_ERR_FAILED;
    if (record.vChannels.size() < kChannelCount) return SPEC_ERR_FAILED;
    DeviceSettings& s = record.settings;
    record.vChannels[4].nChannelSampleTime = static_cast<uint32_t>(s.nDefaultLedSampleTime);
    record.vChannels[4].nDarkSampleTime = static_cast<uint32_t>(s.nDefaultLedSampleTime);
    record.vChannels[3].nChannelSampleTime = static_cast<uint32_t>(s.nDefaultSampleTime);
    record.vChannels[3].nDarkSampleTime = static_cast<uint32_t>(s.nDefaultSampleTime);
    record.vChannels[0].nChannelSampleTime = static_cast<uint32_t>(s.nDefaultSampleTime);
    s.fLedWavelength = s.fDefaultLedWavelength;
    record.vChannels[4].vDarkSample.clear();
    record.vChannels[3].vDarkSample.clear();
    s.nBoxcarWidth = s.nDefaultBoxcarWidth;
    s.nScansToAverage = s.nDefaultScansToAverage;
    const SpecChannelState* active = record.activeChannel();
    if (active == nullptr) return SPEC_ERR_FAILED;
    int status = SpecMW_SetIntegrationTime(record, record.hDevice, active->nChannelSampleTime);
    if (status == SPEC_SUCCESS)
        status = SpecMW_SelectChannelSource(record, record.hDevice, record.nActiveChannel,
                                            s.fLedWavelength, record.nActiveChannel);
    return status;
}

int SpecMW_SetTriggerMode(SpecDeviceRecord& record, void* handle, int mode, int timeoutMs) {
    SpecLogf("Setting trigger mode to %d, time-out %d ms", mode, timeoutMs);
    if (handle == nullptr) return SPEC_ERR_FAILED;
    const InstrumentProtocol& protocol = protocolOf(record);
    if (!protocol.hasTriggerModes(record)) return SPEC_ERR_NOT_SUPPORTED;
    if (mode < SPEC_TRIGGER_NORMAL || mode > SPEC_TRIGGER_EXTERNAL_EDGE)
        return SPEC_ERR_INVALID_ARGUMENT;
    const int shortest = mode == SPEC_TRIGGER_NORMAL ? 0 : 1;
    if (timeoutMs < shortest || timeoutMs > kMaxTriggerTimeoutMs) return SPEC_ERR_INVALID_ARGUMENT;
    const int status = protocol.sendTriggerMode(record, handle, mode);
    if (status != SPEC_SUCCESS) return status;
    record.nTriggerMode = mode;
    record.nTriggerTimeoutMs = timeoutMs;
    return SPEC_SUCCESS;
}

int SpecMW_GetTriggerMode(const SpecDeviceRecord& record, void* handle, int* mode,
                          int* timeoutMs) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (mode == nullptr || timeoutMs == nullptr) return SPEC_ERR_INVALID_ARGUMENT;
    if (!protocolOf(record).hasTriggerModes(record)) return SPEC_ERR_NOT_SUPPORTED;
    *mode = record.nTriggerMode;
    *timeoutMs = record.nTriggerTimeoutMs;
    return SPEC_SUCCESS;
}

}  // namespace prismora
