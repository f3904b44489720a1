#include "5_acquisition/channel_state.h"

#include "PrismoraSDK.h"
#include "2_device/device_record.h"
#include "2_device/model_tables.h"
#include "4_protocol/instrument_protocol.h"

#include <span>

namespace prismora {
namespace {

void clearCalibration(SpecChannelState& channel) {
    channel.bCalibrated = 0;
    channel.vReferenceSample.clear();
    channel.vDarkSample.clear();
}

}  // namespace

int SpecMW_GetLed(SpecDeviceRecord& record, void* handle, int* level) {
    if (handle == nullptr || level == nullptr) return SPEC_ERR_FAILED;
    protocolOf(record).ledLevel(record, level);
    return SPEC_SUCCESS;
}

int SpecMW_GetLedWavelength(SpecDeviceRecord& record, void* handle, double* wavelength) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (wavelength == nullptr) return SPEC_ERR_INVALID_ARGUMENT;
    *wavelength = record.settings.fLedWavelength;
    return SPEC_SUCCESS;
}

int SpecMW_GetActiveChannel(SpecDeviceRecord& record, void* handle, int* channel) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (channel == nullptr) return SPEC_ERR_INVALID_ARGUMENT;
    *channel = record.nActiveChannel;
    return SPEC_SUCCESS;
}

int SpecMW_SetChannelCalibrationState(SpecDeviceRecord& record, void* /*handle: not used*/,
                                      uint8_t state) {
    SpecChannelState* active = record.activeChannel();
    if (active == nullptr || record.vChannels.size() < kChannelCount)
        return SPEC_ERR_INVALID_ARGUMENT;

    active->bCalibrated = state;
    if (state == 0) clearCalibration(*active);

    const int channel = record.nActiveChannel;
    if (channel == 1 || channel == 2) {
        SpecChannelState& paired = record.vChannels[channel == 1 ? 2 : 1];
        paired.bCalibrated = state;
        if (state == 0) clearCalibration(paired);
    }
    if ((channel == 3 || channel == 4) &&
        protocolOf(record).intensityChannelsShareTheLamp(record)) {
        clearCalibration(record.vChannels[1]);
        clearCalibration(record.vChannels[2]);
    }
    return SPEC_SUCCESS;
}

int SpecMW_GetActiveChannelCalibrationState(SpecDeviceRecord& record, unsigned char* state) {
    if (state == nullptr) return SPEC_ERR_INVALID_ARGUMENT;
    const SpecChannelState* active = record.activeChannel();
    *state = active ? active->bCalibrated : 0;
    return SPEC_SUCCESS;
}

int SpecMW_ResetAllChannelCalibrationStates(SpecDeviceRecord& record) {
    for (SpecChannelState& channel : record.vChannels) clearCalibration(channel);
    return SPEC_SUCCESS;
}

int SpecMW_GetChannelsSupported(SpecDeviceRecord& record, void* handle, int* channels,
                                unsigned int* count) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (count == nullptr || channels == nullptr) return SPEC_ERR_INVALID_ARGUMENT;
    if (*count < 5) return SPEC_ERR_INVALID_ARGUMENT;
    *count = 0;

    for (int c : supportedChannels(record.nVendorId, record.nProductId)) channels[(*count)++] = c;
    return SPEC_SUCCESS;
}

}  // namespace prismora
