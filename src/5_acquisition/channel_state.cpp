#include "5_acquisition/channel_state.h"

#include "PrismoraSDK.h"
#include "2_device/device_record.h"
#include "2_device/model_tables.h"

#include <span>

namespace prismora {
namespace {

SpecDeviceRecord& rec() { return currentRecord(); }

void clearCalibration(SpecChannelState& channel) {
    channel.bCalibrated = 0;
    channel.vReferenceSample.clear();
    channel.vDarkSample.clear();
}

bool pairsWithIntensityChannels(SpecDeviceFamily family) {
    return family == kFamilyPrismoraPlus || family == kFamilyNavrelPrismoraPlus || family == kFamilyNavrelVisible;
}

}  // namespace

int SpecMW_GetLed(void* handle, int* level) {
    if (handle == nullptr || level == nullptr) return SPEC_ERR_FAILED;
    if (rec().nVendorId == kMakerVendorId) *level = rec().settings.nLedIntensity;
    return SPEC_SUCCESS;
}

int SpecMW_GetLedWavelength(void* handle, double* wavelength) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (wavelength == nullptr) return SPEC_ERR_INVALID_ARGUMENT;
    *wavelength = rec().settings.fLedWavelength;
    return SPEC_SUCCESS;
}

int SpecMW_GetActiveChannel(void* handle, int* channel) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (channel == nullptr) return SPEC_ERR_INVALID_ARGUMENT;
    *channel = rec().nActiveChannel;
    return SPEC_SUCCESS;
}

int SpecMW_SetChannelCalibrationState(void* /*handle: not used*/, uint8_t state) {
    SpecDeviceRecord& r = rec();
    SpecChannelState* active = r.activeChannel();
    if (active == nullptr || r.vChannels.size() < kChannelCount) return SPEC_ERR_INVALID_ARGUMENT;

    active->bCalibrated = state;
    if (state == 0) clearCalibration(*active);

    const int channel = r.nActiveChannel;
    if (channel == 1 || channel == 2) {
        SpecChannelState& paired = r.vChannels[channel == 1 ? 2 : 1];
        paired.bCalibrated = state;
        if (state == 0) clearCalibration(paired);
    }
    if ((channel == 3 || channel == 4) && pairsWithIntensityChannels(deviceFamily(r.nVendorId, r.nProductId))) {
        clearCalibration(r.vChannels[1]);
        clearCalibration(r.vChannels[2]);
    }
    return SPEC_SUCCESS;
}

int SpecMW_GetActiveChannelCalibrationState(unsigned char* state) {
    if (state == nullptr) return SPEC_ERR_INVALID_ARGUMENT;
    const SpecChannelState* active = rec().activeChannel();
    *state = active ? active->bCalibrated : 0;
    return SPEC_SUCCESS;
}

int SpecMW_ResetAllChannelCalibrationStates() {
    for (SpecChannelState& channel : rec().vChannels) clearCalibration(channel);
    return SPEC_SUCCESS;
}

int SpecMW_GetChannelsSupported(void* handle, int* channels, unsigned int* count) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (count == nullptr || channels == nullptr) return SPEC_ERR_INVALID_ARGUMENT;
    if (*count < 5) return SPEC_ERR_INVALID_ARGUMENT;
    *count = 0;

    for (int c : supportedChannels(rec().nVendorId, rec().nProductId)) channels[(*count)++] = c;
    return SPEC_SUCCESS;
}

}  // namespace prismora
