#include "6_calibration/samples.h"

#include "5_acquisition/device_controls.h"
#include "5_acquisition/spectrum_acquisition.h"
#include "1_common/log.h"
#include "2_device/device_record.h"
#include "2_device/model_tables.h"
#include "2_device/settings_access.h"
#include "4_protocol/instrument_protocol.h"

#include <algorithm>

namespace prismora {
namespace {

int pairedChannel(int channel) { return channel == 1 ? 2 : (channel == 2 ? 1 : -1); }

// Samples hold one value per usable pixel.
size_t pixelCount(SpecDeviceRecord& record, void* device) {
    int32_t n = 0;
    SpecMW_GetNumberOfPixels(record, device, &n);
    return static_cast<size_t>(std::max(n, 0));
}

}  // namespace

double darkScalingOffset(int family) {
    return (family == kFamilyOceanUsb2000 || family == kFamilyOceanUsb4000 || family == kFamilyPrismora) ? 0.0
                                                                                          : 1000.0;
}

void restoreScans(SpecDeviceRecord& record, int remembered) {
    record.settings.nScansToAverage = std::max(remembered, 1);
}

int SpecMW_TakeDarkSample(SpecDeviceRecord& record, void* device, const SpecHLSampleParams* params,
                          bool copyToPairedChannel, bool lampOffForDark) {
    if (params == nullptr) return SPEC_ERR_INVALID_ARGUMENT;
    int status = SpecMW_RefreshWavelengths(record, device);
    if (status != SPEC_SUCCESS) return status;
    const int channelIndex = record.nActiveChannel;
    SpecChannelState* channel = record.activeChannel();
    if (channel == nullptr) return SPEC_ERR_INVALID_ARGUMENT;
    channel->vDarkSample.resize(pixelCount(record, device), 0.0);

    if (lampOffForDark) {
        status = SpecMW_SetStrobe(record, device, 0);
        if (status != SPEC_SUCCESS) return status;
    }
    const int darkMs = protocolOf(record).darkSampleTimeMs(record, params->nSampleTime);
    const int remembered = record.settings.nScansToAverage;
    record.settings.nScansToAverage = kSampleScans;
    storeBoxcarWidth(record, params->nWavelengthSmoothing);

    const uint32_t darkUs = static_cast<uint32_t>(darkMs) * 1000u;
    const int timeStatus = SpecMW_SetIntegrationTime(record, device, darkUs);
    channel->nDarkSampleTime = darkUs;
    int readStatus = SPEC_SUCCESS;
    if (timeStatus == SPEC_SUCCESS) {
        channel->vDarkSample.resize(static_cast<size_t>(std::max(record.nPixelCount, 0)), 0.0);
        readStatus = SpecMW_ReadSpectra(record, device, channel->vDarkSample.data(), true);
        channel->nDarkCorrections = activeCorrections(record);
    }
    restoreScans(record, remembered);

    const int pair = pairedChannel(channelIndex);
    if (timeStatus == SPEC_SUCCESS && readStatus == SPEC_SUCCESS && copyToPairedChannel &&
        pair >= 0)
    {
        record.vChannels[static_cast<size_t>(pair)].vDarkSample = channel->vDarkSample;
        record.vChannels[static_cast<size_t>(pair)].nDarkCorrections = channel->nDarkCorrections;
    }

    int lampStatus = SPEC_SUCCESS;
    if (lampOffForDark) lampStatus = SpecMW_SetStrobe(record, device, 1);
    if (timeStatus != SPEC_SUCCESS) return timeStatus;
    if (readStatus != SPEC_SUCCESS) return readStatus;
    return lampStatus;
}

int SpecMW_SetRefSample(SpecDeviceRecord& record, void* device, const SpecHLSampleParams* params,
                        bool copyToPairedChannel) {
    if (params == nullptr) return SPEC_ERR_INVALID_ARGUMENT;
    int status = SpecMW_RefreshWavelengths(record, device);
    if (status != SPEC_SUCCESS) return status;
    const int channelIndex = record.nActiveChannel;
    SpecChannelState* channel = record.activeChannel();
    if (channel == nullptr) return SPEC_ERR_INVALID_ARGUMENT;
    channel->vReferenceSample.resize(pixelCount(record, device), 0.0);

    const int remembered = record.settings.nScansToAverage;
    record.settings.nScansToAverage = kSampleScans;
    storeBoxcarWidth(record, params->nWavelengthSmoothing);
    const uint32_t timeUs = static_cast<uint32_t>(params->nSampleTime) * 1000u;
    status = SpecMW_SetIntegrationTime(record, device, timeUs);
    if (status == SPEC_SUCCESS)
        status = SpecMW_ReadSpectra(record, device, channel->vReferenceSample.data(), false);
    channel->nReferenceCorrections = activeCorrections(record);
    restoreScans(record, remembered);
    if (status != SPEC_SUCCESS) return status;

    SpecLogWrite("Set our reference sample");
    const int pair = pairedChannel(channelIndex);
    if (copyToPairedChannel && pair >= 0) {
        SpecChannelState& other = record.vChannels[static_cast<size_t>(pair)];
        other.vReferenceSample = channel->vReferenceSample;
        other.nReferenceCorrections = channel->nReferenceCorrections;
        other.nChannelSampleTime = timeUs;
    }
    if (auto store = record.spDataStore.get()) store->setCollectionState(kCollectionOn);
    return SPEC_SUCCESS;
}

int SpecMW_CalibrateIntensity(SpecDeviceRecord& record, void* device) {
    if (device != nullptr && record.nActiveChannel != 3 && record.nActiveChannel != 4)
        return SPEC_ERR_INVALID_ARGUMENT;
    int status = SpecMW_RefreshWavelengths(record, device);
    if (status != SPEC_SUCCESS) return status;
    SpecChannelState* channel = record.activeChannel();
    if (channel == nullptr) return SPEC_ERR_INVALID_ARGUMENT;
    channel->vDarkSample.resize(pixelCount(record, device), 0.0);

    const int remembered = record.settings.nScansToAverage;
    record.settings.nScansToAverage = kSampleScans;
    const uint32_t timeUs = channel->nChannelSampleTime;
    status = SpecMW_SetIntegrationTime(record, device, timeUs);
    channel->nDarkSampleTime = timeUs;
    if (status == SPEC_SUCCESS) {
        // A different time empties the dark sample of channels 3 and 4: size it again.
        channel->vDarkSample.resize(pixelCount(record, device), 0.0);
        status = SpecMW_ReadSpectra(record, device, channel->vDarkSample.data(), false);
        channel->nDarkCorrections = activeCorrections(record);
    }
    restoreScans(record, remembered);
    return status;
}

int SpecMW_ScaleDarkSampleTimeToRef(SpecDeviceRecord& record) {
    SpecChannelState* channel = record.activeChannel();
    if (channel == nullptr) return SPEC_SUCCESS;
    const uint32_t tRef = channel->nChannelSampleTime;
    const uint32_t tDark = channel->nDarkSampleTime;
    if (tRef == 0 || tDark == 0) return SPEC_SUCCESS;
    const double offset = darkScalingOffset(deviceFamily(record.nVendorId, record.nProductId));
    const double factor = static_cast<double>(tRef) / static_cast<double>(tDark);
    for (double& d : channel->vDarkSample) d = offset + factor * (d - offset);
    return SPEC_SUCCESS;
}

}  // namespace prismora
