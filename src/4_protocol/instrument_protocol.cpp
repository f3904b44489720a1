#include "4_protocol/instrument_protocol.h"

#include "PrismoraSDK.h"
#include "1_common/clock.h"
#include "3_transport/hid_transport.h"
#include "3_transport/ocean_transport.h"
#include "4_protocol/hid_protocol.h"
#include "4_protocol/hid_wavelengths.h"
#include "4_protocol/ocean_protocol.h"
#include "4_protocol/ocean_wavelengths.h"

#include <algorithm>
#include <vector>

namespace prismora {
namespace {

SpecDeviceFamily familyOf(const SpecDeviceRecord& record) {
    return deviceFamily(record.nVendorId, record.nProductId);
}

// The maker's report protocol.
class MakerHidProtocol final : public InstrumentProtocol {
public:
    InstrumentKind kind() const override { return InstrumentKind::MakerHid; }

    bool present(const SpecDeviceRecord& record,
                 void* /*handle: the record's path*/) const override {
        return HidIsPresent(record);
    }

    int requestSpectrum(SpecDeviceRecord& record, void* handle, uint8_t* buffer,
                        int32_t rawPixelCount, bool dark) const override {
        if (handle == nullptr) return SPEC_ERR_FAILED;
        const uint8_t command = dark ? record.nDarkSpectrumCommand : record.nLightSpectrumCommand;
        return HidRequest(record, handle, command, 2 * static_cast<size_t>(rawPixelCount), buffer);
    }

    void decodeSpectrum(const SpecDeviceRecord& record, const uint8_t* bytes, int32_t rawPixelCount,
                        double* values) const override {
        HidDecodeSpectrum(record, bytes, static_cast<size_t>(std::max(rawPixelCount, 0)), values);
    }

    DarkPixels darkPixels(const SpecDeviceRecord& record) const override {
        return {.window = {.first = record.nDarkPixelStart, .count = record.nDarkPixelCount},
                .cap = kMakerDarkLevelCap};
    }

    bool keepsDarkOffset(const SpecDeviceRecord& record) const override {
        const SpecDeviceFamily family = familyOf(record);
        return family >= kFamilyPrismoraPlus && family <= kFamilyNavrelVisible;
    }

    UsablePixels usablePixels() const override { return UsablePixels::FromFirstUsable; }

    int wavelengths(SpecDeviceRecord& record, void* handle, double* out) const override {
        if (handle == nullptr) return SPEC_ERR_FAILED;
        return HidGetWavelengths(record, handle, out);
    }

    int sendIntegrationTime(SpecDeviceRecord& record, void* handle,
                            uint32_t microseconds) const override {
        return HidSendIntegrationTime(record, handle, microseconds);
    }

    int selectLight(SpecDeviceRecord& record, void* handle, int selector) const override {
        return HidSelectLed(record, handle, selector);
    }

    int setLedLevel(SpecDeviceRecord& record, void* handle, int level) const override {
        record.settings.nLedIntensity = level;
        return HidSetLedLevel(record, handle, level);
    }

    void ledLevel(const SpecDeviceRecord& record, int* level) const override {
        *level = record.settings.nLedIntensity;
    }

    int setLampPowerOffTimer(SpecDeviceRecord& record, void* handle, int value) const override {
        return HidSetLampPowerOffTimer(record, handle, value);
    }

    int setWavelengthCompensation(SpecDeviceRecord& record, void* handle,
                                  uint8_t value) const override {
        return HidSetWavelengthCompensation(record, handle, value);
    }

    int ledSelector(const SpecDeviceRecord& record, double ledWavelength) const override {
        switch (familyOf(record)) {
            case kFamilyPrismoraPlus:
            case kFamilyNavrelPrismoraPlus: {
                const auto& leds = record.settings.vLedWavelengths;
                return leds.size() > 1 && ledWavelength == leds[1] ? 3 : 2;
            }
            case kFamilyFluorometer:
                return 4;
            default:
                return 0;
        }
    }

    bool intensityChannelsShareTheLamp(const SpecDeviceRecord& record) const override {
        const SpecDeviceFamily family = familyOf(record);
        return family == kFamilyPrismoraPlus || family == kFamilyNavrelPrismoraPlus ||
               family == kFamilyNavrelVisible;
    }

    int darkSampleTimeMs(const SpecDeviceRecord& record, int requestedMs) const override {
        switch (familyOf(record)) {
            case kFamilyPrismoraPlus:
            case kFamilyNavrelPrismoraPlus:
            case kFamilyNavrelVisible:
                return kLampModelDarkMs;
            case kFamilyUvSpec:
            case kFamilyEmissionsSpec:
            case kFamilyFluorometer:
                return requestedMs;
            default:
                return kShortDarkMs;
        }
    }

    int sendTriggerMode(SpecDeviceRecord& /*record*/, void* /*handle*/,
                        int /*mode*/) const override {
        return SPEC_ERR_NOT_SUPPORTED;
    }

    bool hasTriggerModes(const SpecDeviceRecord& /*record*/) const override { return false; }

private:
    // Dark sample times (ms) of the models that do not take the caller's.
    static constexpr int kLampModelDarkMs = 70;
    static constexpr int kShortDarkMs = 15;
    // The maker's dark level never exceeds this (counts).
    static constexpr double kMakerDarkLevelCap = 5000.0;
};

// The Ocean Optics command set.
class OceanOpticsProtocol final : public InstrumentProtocol {
public:
    InstrumentKind kind() const override { return InstrumentKind::OceanOptics; }

    bool present(const SpecDeviceRecord& /*record*/, void* handle) const override {
        return OOReadDeviceDescriptor(handle, nullptr);
    }

    int requestSpectrum(SpecDeviceRecord& record, void* handle, uint8_t* buffer,
                        int32_t rawPixelCount, bool /*dark: no dark command*/) const override {
        if (handle == nullptr) return SPEC_ERR_FAILED;
        return OORequestSpectrum(record, handle, buffer, rawPixelCount);
    }

    void decodeSpectrum(const SpecDeviceRecord& record, const uint8_t* bytes, int32_t rawPixelCount,
                        double* values) const override {
        unpackOceanSpectrum(familyOf(record), bytes, rawPixelCount, values);
    }

    DarkPixels darkPixels(const SpecDeviceRecord& record) const override {
        return {.window = oceanDarkWindow(record.nVendorId, record.nProductId)};
    }

    bool keepsDarkOffset(const SpecDeviceRecord& /*record*/) const override { return false; }

    UsablePixels usablePixels() const override { return UsablePixels::RebinnedToGrid; }

    int wavelengths(SpecDeviceRecord& record, void* handle, double* out) const override {
        return OOGetWavelengths(record, handle, out);
    }

    int sendIntegrationTime(SpecDeviceRecord& record, void* handle,
                            uint32_t microseconds) const override {
        const SpecDeviceFamily family = familyOf(record);
        if (family == kFamilyOceanUsb4000) {
            if (microseconds > 65535000u || microseconds < 10u) return SPEC_ERR_INVALID_ARGUMENT;
        } else if (family == kFamilyOceanUsb2000) {
            // Whole milliseconds in a 16-bit field: a time it cannot carry is
            // refused rather than cut to its low 16 bits, which the instrument
            // would use while the record kept the time asked for.
            const uint64_t ms = (uint64_t{microseconds} + 500u) / 1000u;
            if (ms < 3u || ms > 65535u) return SPEC_ERR_INVALID_ARGUMENT;
        }
        // A model without an integration-time command (the USB2000+) is sent
        // nothing, but like every Ocean Optics instrument it has one spectrum
        // read and discarded.
        const int status = OOSendIntegrationTime(record, handle, microseconds);
        if (status != SPEC_SUCCESS) return status;
        // In a trigger mode each scan begins at its trigger: none at the
        // earlier time can be on its way, and a read would wait for one.
        if (record.nTriggerMode != SPEC_TRIGGER_NORMAL) return SPEC_SUCCESS;
        const int32_t n = std::max<int32_t>(SpecMW_GetRawPixelCount(record), 0);
        std::vector<uint8_t> scratch(2 * static_cast<size_t>(n) + 1);
        return requestSpectrum(record, handle, scratch.data(), n, false);
    }

    int selectLight(SpecDeviceRecord& record, void* handle, int selector) const override {
        const int status = OOSetStrobe(record, handle, selector == 1);
        clock::sleepMs(kStrobePauseMs);
        return status;
    }

    int setLedLevel(SpecDeviceRecord& /*record*/, void* /*handle*/, int /*level*/) const override {
        return SPEC_SUCCESS;
    }

    void ledLevel(const SpecDeviceRecord& /*record*/, int* /*level*/) const override {}

    int setLampPowerOffTimer(SpecDeviceRecord& /*record*/, void* /*handle*/,
                             int /*value*/) const override {
        return SPEC_SUCCESS;
    }

    int setWavelengthCompensation(SpecDeviceRecord& /*record*/, void* /*handle*/,
                                  uint8_t /*value*/) const override {
        return SPEC_SUCCESS;
    }

    int ledSelector(const SpecDeviceRecord& /*record*/, double /*ledWavelength*/) const override {
        return 0;
    }

    bool intensityChannelsShareTheLamp(const SpecDeviceRecord& /*record*/) const override {
        return false;
    }

    int darkSampleTimeMs(const SpecDeviceRecord& /*record*/, int /*requestedMs*/) const override {
        return kDarkSampleMs;
    }

    int sendTriggerMode(SpecDeviceRecord& record, void* handle, int mode) const override {
        return OOSendTriggerMode(record, handle, mode);
    }

    bool hasTriggerModes(const SpecDeviceRecord& record) const override {
        return oceanHasTriggerModes(record);
    }

private:
    static constexpr int kDarkSampleMs = 15;
    // Pause after a strobe change, before the common settling pause.
    static constexpr int kStrobePauseMs = 200;
};

}  // namespace

const InstrumentProtocol& makerHidProtocol() {
    static const MakerHidProtocol protocol;
    return protocol;
}

const InstrumentProtocol& oceanOpticsProtocol() {
    static const OceanOpticsProtocol protocol;
    return protocol;
}

const InstrumentProtocol& protocolForKind(InstrumentKind kind) {
    return kind == InstrumentKind::MakerHid ? makerHidProtocol() : oceanOpticsProtocol();
}

const InstrumentProtocol& protocolForModel(uint16_t vendorId, uint16_t productId) {
    if (const DeviceModel* row = findModel(vendorId, productId)) return protocolForKind(row->kind);
    return vendorId == kMakerVendorId ? makerHidProtocol() : oceanOpticsProtocol();
}

const InstrumentProtocol& protocolOf(const SpecDeviceRecord& record) {
    if (record.pProtocol != nullptr) return *record.pProtocol;
    return protocolForModel(record.nVendorId, record.nProductId);
}

}  // namespace prismora
