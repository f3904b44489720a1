#include "4_protocol/hid_protocol.h"

#include "PrismoraSDK.h"
#include "1_common/log.h"
#include "1_common/clock.h"
#include "3_transport/hid_transport.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace prismora {
namespace {

SpecDeviceFamily familyOf(const SpecDeviceRecord& record) {
    return deviceFamily(record.nVendorId, record.nProductId);
}

bool wireless(const SpecDeviceRecord& record) { return record.nConnectionType != 0; }

// Up to three writes of one report, no pause between them.
int writeWithRetries(size_t reportLength, void* handle, uint8_t command, uint8_t param1,
                     uint8_t param2) {
    int status = SPEC_SUCCESS;
    for (int attempt = 0; attempt < kHidSendAttempts; ++attempt) {
        status = HidWriteReport(handle, reportLength, command, param1, param2);
        if (status == SPEC_SUCCESS) break;
    }
    return status;
}

uint16_t bigEndian16(const uint8_t* bytes) {
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

}  // namespace

size_t HidReportLength(const SpecDeviceRecord& record) {
    return hidReportLength(record.nVendorId, record.nProductId);
}

// --- exchanges ---------------------------------------------------------------

int HidSendCommand(const SpecDeviceRecord& record, void* handle, uint8_t command, uint8_t param1,
                   uint8_t param2) {
    if (wireless(record)) return SPEC_ERR_NOT_SUPPORTED;
    const size_t reportLength = HidReportLength(record);
    const int status = writeWithRetries(reportLength, handle, command, param1, param2);
    if (status != SPEC_SUCCESS) return status;
    if (command != kHidCmdOpen) {
        // The acknowledgement: its value carries nothing, and a missing one
        // only costs the read time-out.
        uint8_t acknowledgement = 0;
        (void)HidReadBytes(handle, reportLength, &acknowledgement, 1);
    }
    return SPEC_SUCCESS;
}

int HidRequest(const SpecDeviceRecord& record, void* handle, uint8_t command, size_t replyLength,
               uint8_t* reply) {
    if (wireless(record)) return SPEC_ERR_NOT_SUPPORTED;
    if (reply == nullptr && replyLength > 0) return SPEC_ERR_FAILED;
    const size_t reportLength = HidReportLength(record);
    const int status = writeWithRetries(reportLength, handle, command, 0, 0);
    if (status != SPEC_SUCCESS) return status;

    size_t collected = 0;
    const int readStatus = HidReadBytes(handle, reportLength, reply, replyLength, &collected);
    if (readStatus != SPEC_SUCCESS) return readStatus;
    // The instrument stopped early: the rest of the buffer never arrived.
    if (collected < replyLength) return SPEC_ERR_TIMEOUT;
    return SPEC_SUCCESS;
}

// --- information query -------------------------------------------------------

void HidFormatSerial(const uint8_t* reply, char (&serial)[16]) {
    const unsigned long number = (static_cast<unsigned long>(reply[1]) << 16) |
                                 (static_cast<unsigned long>(reply[2]) << 8) |
                                 static_cast<unsigned long>(reply[3]);
    std::snprintf(serial, sizeof serial, "SP_%08lu", number);
}

void HidFormatFirmware(const uint8_t* reply, char (&firmware)[16]) {
    std::snprintf(firmware, sizeof firmware, "%d.%02d", static_cast<int>(reply[14]),
                  static_cast<int>(reply[15]));
}

int HidSetupDeviceInfo(SpecDeviceRecord* record) {
    if (record == nullptr || record->nVendorId != kMakerVendorId) return SPEC_ERR_FAILED;
    SpecMW_ApplyModelDefaults(*record);
    if (record->nConnectionType != 0) return SPEC_ERR_NOT_SUPPORTED;

    (void)HidSendCommand(*record, record->hDevice, kHidCmdOpen, 0, 0);

    uint8_t reply[kHidInfoReplySize] = {};
    const int status = HidRequest(*record, record->hDevice, kHidCmdDeviceInfo, sizeof reply, reply);
    if (status != SPEC_SUCCESS) {
        SpecLogf("GOT ERROR ON INFO%d", status);
        return status;
    }

    HidFormatSerial(reply, record->szSerialNumber);
    // Whatever the reply holds is taken: the pixel count is replaced by the
    // wavelength table's usable count, and every buffer sized by it is at
    // least as large; a wavelength limit of 0 bounds the usable range by the
    // model's lower limit (BuildWavelengthArray).
    record->nPixelCount = bigEndian16(reply + 4);
    record->nWavelengthMax = std::max(bigEndian16(reply + 8), bigEndian16(reply + 10));
    HidFormatFirmware(reply, record->szFirmwareVersion);
    SpecLogf("Serial Number%s", record->szSerialNumber);
    return SPEC_SUCCESS;
}

// --- spectra -----------------------------------------------------------------

void HidDecodeSpectrum(SpecDeviceFamily family, const uint8_t* raw, size_t count,
                       double* values) {
    if (raw == nullptr || values == nullptr) return;
    switch (family) {
        case kFamilyPrismora:
            for (size_t i = 0; i < count; ++i)
                values[i] = static_cast<double>(((raw[2 * i] & 0x3F) << 8) | raw[2 * i + 1]);
            break;
        case kFamilyPrismoraPlus:
        case kFamilyUvSpec:
        case kFamilyEmissionsSpec:
        case kFamilyFluorometer:
        case kFamilyNavrelPrismoraPlus:
        case kFamilyNavrelVisible:
            for (size_t i = 0; i < count; ++i)
                values[i] = static_cast<double>(raw[2 * i] | (raw[2 * i + 1] << 8));
            break;
        default: break;
    }
}

void HidDecodeSpectrum(const SpecDeviceRecord& record, const uint8_t* raw, size_t count,
                       double* values) {
    HidDecodeSpectrum(familyOf(record), raw, count, values);
}

// --- settings commands ---------------------------------------------------------

uint32_t HidIntegrationMilliseconds(uint32_t microseconds) {
    return (microseconds + 500u) / 1000u;
}

int HidSendIntegrationTime(const SpecDeviceRecord& record, void* handle, uint32_t microseconds) {
    const uint32_t ms = HidIntegrationMilliseconds(microseconds);
    const uint8_t low = static_cast<uint8_t>(ms & 0xFF);
    if (familyOf(record) == kFamilyPrismora)
        return HidSendCommand(record, handle, kHidCmdIntegrationTime, low, 0);
    const int status = HidSendCommand(record, handle, kHidCmdIntegrationTime, low,
                                      static_cast<uint8_t>((ms >> 8) & 0xFF));
    clock::sleepMs(kHidIntegrationPauseMs);
    return status;
}

int HidSelectLed(const SpecDeviceRecord& record, void* handle, int selector) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    const SpecDeviceFamily family = familyOf(record);

    int status = SPEC_SUCCESS;
    if (wireless(record)) {
        clock::sleepMs(kHidLedPauseMs);
        status = SPEC_ERR_NOT_SUPPORTED;
    } else {
        // Everything off first.  Only product ids 9 and 17 switch B and C
        // off explicitly; the others turn them off with A.
        status = HidSendCommand(record, handle, kHidCmdLedA, 0, 0);
        clock::sleepMs(kHidLedPauseMs);
        if (family == kFamilyPrismoraPlus || family == kFamilyNavrelPrismoraPlus) {
            if (status == SPEC_SUCCESS) {
                status = HidSendCommand(record, handle, kHidCmdLedB, 0, 0);
                clock::sleepMs(kHidLedPauseMs);
                if (status == SPEC_SUCCESS) {
                    status = HidSendCommand(record, handle, kHidCmdLedC, 0, 0);
                    clock::sleepMs(kHidLedPauseMs);
                }
            }
        }
    }
    if (family == kFamilyFluorometer) status = HidSetLedLevel(record, handle, 0);
    if (status != SPEC_SUCCESS) return status;
    if (selector == 0) return SPEC_SUCCESS;
    if (family == kFamilyFluorometer && selector == 4)
        return HidSetLedLevel(record, handle, record.settings.nLedIntensity);

    uint8_t command = kHidCmdOpen;
    switch (selector) {
        case 1: command = kHidCmdLedA; break;
        case 2: command = kHidCmdLedB; break;
        case 3: command = kHidCmdLedC; break;
        default: break;
    }
    status = HidSendCommand(record, handle, command, 1, 0);
    clock::sleepMs(kHidLedPauseMs);
    return status;
}

int HidSetLedLevel(const SpecDeviceRecord& record, void* handle, int level) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (familyOf(record) != kFamilyFluorometer) return SPEC_SUCCESS;
    const int clamped = std::clamp(level, 0, kHidLedLevelMax);
    const uint8_t code = static_cast<uint8_t>(clamped == 0 ? 0 : clamped + kHidLedLevelOffset);
    if (wireless(record)) {
        clock::sleepMs(kHidLevelPauseMs);
        return SPEC_ERR_NOT_SUPPORTED;
    }
    const int status = HidSendCommand(record, handle, kHidCmdLevelOrLampTimer, code, 0);
    clock::sleepMs(kHidLevelPauseMs);
    return status;
}

int HidSetLampPowerOffTimer(SpecDeviceRecord& record, void* handle, int value) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (record.nVendorId != kMakerVendorId) return SPEC_SUCCESS;
    record.settings.nLampPowerOffTime = value;

    const SpecDeviceFamily family = familyOf(record);
    if (family < kFamilyUvSpec || family > kFamilyNavrelVisible) return SPEC_SUCCESS;
    const int clamped = std::clamp(value, 0, kHidLampTimerMax);
    if ((family == kFamilyNavrelPrismoraPlus || family == kFamilyNavrelVisible) && !wireless(record)) {
        // The timer has no reply worth reporting: the status is dropped.
        (void)HidSendCommand(record, handle, kHidCmdLevelOrLampTimer,
                             static_cast<uint8_t>(clamped & 0xFF),
                             static_cast<uint8_t>((clamped >> 8) & 0xFF));
    }
    clock::sleepMs(kHidLampTimerPauseMs);
    return SPEC_SUCCESS;
}

double HidFirmwareNumber(std::string_view text) {
    double number = 0.0;
    const auto result =
        std::from_chars(text.data(), text.data() + text.size(), number, std::chars_format::fixed);
    return result.ec == std::errc() ? number : 0.0;
}

int HidSetWavelengthCompensation(SpecDeviceRecord& record, void* handle, int value) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    const SpecDeviceFamily family = familyOf(record);
    if (family == kFamilyPrismoraPlus) {
        const std::string_view firmware(
            record.szFirmwareVersion, strnlen(record.szFirmwareVersion, sizeof record.szFirmwareVersion));
        if (!(HidFirmwareNumber(firmware) >= kHidCompensationMinFirmware))
            return SPEC_SUCCESS;
    } else if (family < kFamilyUvSpec || family > kFamilyNavrelVisible) {
        return SPEC_SUCCESS;
    }
    if (wireless(record)) return SPEC_ERR_NOT_SUPPORTED;
    const uint8_t byte = static_cast<uint8_t>(value & 0xFF);
    const int status = HidSendCommand(record, handle, kHidCmdWavelengthCompensation, byte, 0);
    if (status == SPEC_SUCCESS) record.settings.bWavelengthCompensation = byte;
    return status;
}

}  // namespace prismora
