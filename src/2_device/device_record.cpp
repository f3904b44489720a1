#include "2_device/device_record.h"

#include "1_common/fork_guard.h"
#include "1_common/module.h"
#include "1_common/platform.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace prismora {
namespace {

void resetSettings(DeviceSettings& s) {
    s.nMinSampleTime = 20000;
    s.nMaxSampleTime = 100000;
    s.nDefaultSampleTime = 30000;
    s.nDefaultSampleTime2 = 30000;
    s.nDefaultLedSampleTime = 50000;
    s.nSampleTimeSearchSpan = 40000;
    s.nModelParam1 = 90;
    s.nModelParam2 = 20;
    s.nModelParam3 = 15;
    s.fWavelengthWindowMin = 400.0;
    s.fWavelengthWindowMax = 900.0;
    s.fWavelengthLimitMin = 400.0;
    s.fWavelengthLimitMax = 900.0;
    s.nMinScansToAverage = 1;
    s.nMaxScansToAverage = 10;
    s.nDefaultScansToAverage = 6;
    s.nScansToAverage = 6;
    s.nMinBoxcarWidth = 0;
    s.nMaxBoxcarWidth = 10;
    s.nBoxcarWidth = 1;
    s.nDefaultBoxcarWidth = 1;
    s.bWavelengthCompensation = 0;
    s.nLedIntensity = 50;
    s.fDefaultLedWavelength = 0.0;
    s.fLedWavelength = 0.0;
    // vLedWavelengths is not reset
    s.nLampPowerOffTime = 0;
    s.fModelParam4 = 1.0;
    s.fModelParam5 = 3600.0;
    s.fModelParam6 = 2.0;
    s.fModelParam7 = 2.0;
    // fSpecOverhead and fTransportTime are not reset
}

}  // namespace

SpecChannelState* SpecDeviceRecord::activeChannel() {
    if (nActiveChannel < 0 || static_cast<size_t>(nActiveChannel) >= vChannels.size())
        return nullptr;
    return &vChannels[static_cast<size_t>(nActiveChannel)];
}

const SpecChannelState* SpecDeviceRecord::activeChannel() const {
    return const_cast<SpecDeviceRecord*>(this)->activeChannel();
}

uint8_t activeCorrections(const SpecDeviceRecord& record) {
    const DetectorCorrections& c = record.corrections;
    if (!c.read || c.readStatus != 0) return 0;
    return static_cast<uint8_t>((c.nonlinearityOn ? kCorrectionNonlinearity : 0) |
                                (c.strayLightOn ? kCorrectionStrayLight : 0));
}

void SpecMW_ResetDeviceRecord(SpecDeviceRecord& record) {
    record.hDevice = nullptr;
    record.hDeviceFile = nullptr;
    record.bHandleGiven = 0;
    record.bPresent = 0;
    record.bInitialized = 0;
    record.nConnectionType = 0;
    record.nVendorId = 0;
    record.nProductId = 0;
    record.pProtocol = nullptr;
    record.nPixelCount = 0;
    record.nMaxIntensity = 0;
    record.nHotPixelCount = 0;
    record.pHotPixels.reset();
    record.nWavelengthCoefficientCount = 0;
    for (double& c : record.fWavelengthCoefficients) c = 0.0;
    record.corrections = DetectorCorrections{};
    record.pWavelengths.reset();
    record.nWavelengthEntries = 0;
    record.nUsbSpeedMode = 0;
    record.nTriggerMode = 0;
    record.nTriggerTimeoutMs = 0;
    record.szDeviceName[0] = '\0';
    record.szFirmwareVersion[0] = '\0';
    record.szSerialNumber[0] = '\0';
    record.szDevicePath[0] = '\0';
    record.nFirstUsablePixel = 0;
    record.nDarkPixelStart = 0;
    record.nDarkPixelCount = 20;
    record.nDarkPixelThreshold = 80;
    record.fWavelengthMin = 0.0;
    record.nWavelengthMax = 0;
    record.szProductText[0] = '\0';
    // endpoints, vWavelengths, command bytes, nRawPixelCount and the thread
    // object are not reset
    record.fDarkLevel = 0.0;
    resetSettings(record.settings);
    record.nActiveChannel = 0;

    record.vChannels.resize(kChannelCount);
    for (SpecChannelState& channel : record.vChannels) {
        channel.vDarkSample.clear();
        channel.vReferenceSample.clear();
        channel.bCalibrated = 0;
        channel.nChannelSampleTime = 30000;
        channel.nDarkSampleTime = 30000;
    }
    record.spDataStore.set(SpecDataCollectionStore::create());
}

bool exportSettings(const DeviceSettings& from, SpecDeviceSettings* to) {
    if (to == nullptr) return false;

    // The host's list is reused when it is large enough, else reallocated
    // with the C runtime so that the host can free it without us.
    const size_t n = from.vLedWavelengths.size();
    double* block = to->vLedWavelengths.pBegin;
    const size_t capacity =
        block ? static_cast<size_t>(to->vLedWavelengths.pCapacity - block) : 0;
    if (n > capacity) {
        void* grown = std::realloc(block, n * sizeof(double));
        if (grown == nullptr) return false;
        block = static_cast<double*>(grown);
        to->vLedWavelengths.pBegin = block;
        to->vLedWavelengths.pCapacity = block + n;
    }
    if (n > 0) std::memcpy(block, from.vLedWavelengths.data(), n * sizeof(double));
    to->vLedWavelengths.pEnd = block ? block + n : nullptr;

    to->nMinSampleTime = from.nMinSampleTime;
    to->nMaxSampleTime = from.nMaxSampleTime;
    to->nDefaultSampleTime = from.nDefaultSampleTime;
    to->nDefaultSampleTime2 = from.nDefaultSampleTime2;
    to->nDefaultLedSampleTime = from.nDefaultLedSampleTime;
    to->nSampleTimeSearchSpan = from.nSampleTimeSearchSpan;
    to->nModelParam1 = from.nModelParam1;
    to->nModelParam2 = from.nModelParam2;
    to->nModelParam3 = from.nModelParam3;
    to->fWavelengthWindowMin = from.fWavelengthWindowMin;
    to->fWavelengthWindowMax = from.fWavelengthWindowMax;
    to->fWavelengthLimitMin = from.fWavelengthLimitMin;
    to->fWavelengthLimitMax = from.fWavelengthLimitMax;
    to->nMinScansToAverage = from.nMinScansToAverage;
    to->nMaxScansToAverage = from.nMaxScansToAverage;
    to->nDefaultScansToAverage = from.nDefaultScansToAverage;
    to->nScansToAverage = from.nScansToAverage;
    to->nMinBoxcarWidth = from.nMinBoxcarWidth;
    to->nMaxBoxcarWidth = from.nMaxBoxcarWidth;
    to->nBoxcarWidth = from.nBoxcarWidth;
    to->nDefaultBoxcarWidth = from.nDefaultBoxcarWidth;
    to->bWavelengthCompensation = from.bWavelengthCompensation;
    to->nLedIntensity = from.nLedIntensity;
    to->fDefaultLedWavelength = from.fDefaultLedWavelength;
    to->fLedWavelength = from.fLedWavelength;
    to->nLampPowerOffTime = from.nLampPowerOffTime;
    to->fModelParam4 = from.fModelParam4;
    to->fModelParam5 = from.fModelParam5;
    to->fModelParam6 = from.fModelParam6;
    to->fModelParam7 = from.fModelParam7;
    to->fSpecOverhead = from.fSpecOverhead;
    to->fTransportTime = from.fTransportTime;
    return true;
}

SpecDeviceRecord& currentRecord() {
    // Starts all zero: no device, no channels, no store.
    static SpecDeviceRecord record;
    // Store readers use the reference without the device lock.
    static const bool forkHooks = [] {
        forkguard::add(forkguard::kRankStore,
                       {[] { currentRecord().spDataStore.lockForFork(); },
                        [] { currentRecord().spDataStore.unlockAfterFork(); },
                        [] { currentRecord().spDataStore.remakeInChild(); }});
        return true;
    }();
    (void)forkHooks;
    return record;
}

namespace {
std::atomic<uint8_t> gHighResolutionMode{1};
std::atomic<uint8_t> gUseDarkPixelCorrection{1};
}  // namespace

uint8_t highResolutionMode() { return gHighResolutionMode.load(); }
void setHighResolutionMode(uint8_t value) { gHighResolutionMode.store(value); }
uint8_t useDarkPixelCorrection() { return gUseDarkPixelCorrection.load(); }
void setUseDarkPixelCorrection(uint8_t value) { gUseDarkPixelCorrection.store(value); }

}  // namespace prismora
