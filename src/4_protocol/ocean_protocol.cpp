#include "4_protocol/ocean_protocol.h"

#include "1_common/clock.h"
#include "1_common/wait_cancel.h"
#include "2_device/model_tables.h"
#include "3_transport/ocean_transport.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

namespace prismora {
namespace {

// Bytes of the spectrum transfer of N pixels: 2N data bytes and one trailer.
size_t transferSize(int32_t pixelCount) { return 2 * static_cast<size_t>(pixelCount) + 1; }

bool writeCommand(const SpecDeviceRecord& record, void* handle, const uint8_t* bytes,
                  size_t length) {
    return OOWritePipe(handle, record.nCommandEndpoint, bytes, length);
}

bool readReply(const SpecDeviceRecord& record, void* handle, uint8_t* buffer, size_t length) {
    return OOReadPipe(handle, record.nReplyEndpoint, buffer, length, nullptr);
}

// The record's active channel time when the record holds this handle (what
// the instrument may still be integrating for), else 0.
uint32_t channelTimeUs(const SpecDeviceRecord& record, void* handle) {
    if (handle == nullptr || record.hDevice != handle) return 0;
    const SpecChannelState* channel = record.activeChannel();
    return channel ? channel->nChannelSampleTime : 0;
}

// How one read of a spectrum transfer ended.  The last two only in a
// trigger mode: no trigger within the trigger time-out, the wait ended.
enum class PartRead { Whole, Short, Failed, NoTrigger, Ended };

// One part of a spectrum transfer: whole only when every byte asked for
// arrived.  A short read is the end of some transfer (the instrument ends
// each with a short packet), not necessarily of the one requested.
PartRead readSpectrumPart(const SpecDeviceRecord& record, void* handle, uint32_t endpoint,
                          uint8_t* buffer, size_t length) {
    size_t moved = 0;
    const int timeoutMs = oceanSpectrumTimeoutMs(handle, channelTimeUs(record, handle));
    if (!OOReadPipe(handle, endpoint, buffer, length, &moved, timeoutMs)) return PartRead::Failed;
    return moved == length ? PartRead::Whole : PartRead::Short;
}

// The first part of a triggered transfer: waited for up to the record's
// trigger time-out, in slices, asking between them whether the wait was
// ended.  Once bytes arrive the rest of the part follows within the
// ordinary spectrum time-out.
PartRead readTriggeredPart(const SpecDeviceRecord& record, void* handle, uint32_t endpoint,
                           uint8_t* buffer, size_t length) {
    const uint64_t epoch = waits::epoch();
    const auto deadline = clock::deadlineAfter(record.nTriggerTimeoutMs);
    for (;;) {
        const double leftMs = clock::nominalMs(clock::SteadyClock::now(), deadline);
        const int sliceMs =
            static_cast<int>(std::clamp(std::ceil(leftMs), 1.0, double{kOceanTriggerSliceMs}));
        size_t moved = 0;
        const bool ok = OOReadPipe(handle, endpoint, buffer, length, &moved, sliceMs);
        if (moved == length) return PartRead::Whole;
        if (ok) return PartRead::Short;
        if (moved > 0) {
            // The transfer began within the slice; the rest is on its way.
            const PartRead rest =
                readSpectrumPart(record, handle, endpoint, buffer + moved, length - moved);
            return rest == PartRead::Whole ? PartRead::Whole : PartRead::Short;
        }
        if (waits::waitEnded(epoch)) return PartRead::Ended;
        if (clock::SteadyClock::now() >= deadline) return PartRead::NoTrigger;
    }
}

// The first part of a spectrum transfer: triggered in a trigger mode.
PartRead readFirstPart(const SpecDeviceRecord& record, void* handle, uint32_t endpoint,
                       uint8_t* buffer, size_t length) {
    if (record.nTriggerMode != SPEC_TRIGGER_NORMAL)
        return readTriggeredPart(record, handle, endpoint, buffer, length);
    return readSpectrumPart(record, handle, endpoint, buffer, length);
}

// After a triggered request gave up: the trigger mode sent again withdraws
// the instrument's waiting request, and a transfer a trigger began just
// before is read and dropped from both spectrum pipes (it arrives within an
// integration time).  The status of the request that gave up.
int withdrawTriggeredRequest(const SpecDeviceRecord& record, void* handle, PartRead how) {
    OOSendTriggerMode(record, handle, record.nTriggerMode);
    const int64_t integrationMs =
        (static_cast<int64_t>(expectedOceanIntegrationTime(handle, channelTimeUs(record, handle))) +
         999) / 1000;
    const int firstWaitMs =
        static_cast<int>(std::min<int64_t>(integrationMs + kOceanDrainQuietMs, INT32_MAX));
    OODrainPipe(handle, record.nSpectrumEndpoint, firstWaitMs);
    if (record.nSpectrumEndpoint2 != 0) OODrainPipe(handle, record.nSpectrumEndpoint2, kOceanDrainQuietMs);
    return how == PartRead::NoTrigger ? SPEC_ERR_TRIGGER_TIMEOUT : SPEC_ERR_TRIGGER_WAIT_ENDED;
}

bool gaveUp(PartRead how) { return how == PartRead::NoTrigger || how == PartRead::Ended; }

// After a part that did not arrive whole, whatever the instrument still
// sends on that pipe is read and dropped, so that the next request's reply
// is its own and not the rest of this one.  A short part may have been the
// tail of an earlier transfer, with the requested one still to come: the
// drain then waits as long as a spectrum may take.  After a failed read
// (time-out) only what arrives within the quiet time is dropped.
void drainAfter(const SpecDeviceRecord& record, void* handle, uint32_t endpoint, PartRead how) {
    OODrainPipe(handle, endpoint,
                how == PartRead::Short
                    ? oceanSpectrumTimeoutMs(handle, channelTimeUs(record, handle))
                    : kOceanDrainQuietMs);
}

}  // namespace

// --- text of information replies ------------------------------------------

std::string_view oceanInformationText(std::span<const uint8_t, kOceanInformationReplySize> reply) {
    size_t start = 0;
    while (start < kOceanInformationReplySize && reply[start] != 0 && reply[start] < 0x2D) ++start;
    size_t end = start;
    while (end < kOceanInformationReplySize && reply[end] != 0) ++end;
    return {reinterpret_cast<const char*>(reply.data()) + start, end - start};
}

double parseOceanNumber(std::string_view text) {
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)ptr;
    return ec == std::errc() ? value : 0.0;
}

int32_t parseOceanInteger(std::string_view text) {
    int32_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)ptr;
    return ec == std::errc() ? value : 0;
}

std::string_view oceanSerialText(std::span<const uint8_t, kOceanSerialReplySize> reply) {
    size_t end = 2;
    while (end < kOceanSerialReplySize && reply[end] != 0) ++end;
    return {reinterpret_cast<const char*>(reply.data()) + 2, end - 2};
}

// --- commands ---------------------------------------------------------------

int OOInitializeDevice(const SpecDeviceRecord& record, void* handle) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    const uint8_t command[] = {kOceanCmdInitialise, 0x00, 0x00, 0x00};
    if (!writeCommand(record, handle, command, sizeof command)) return SPEC_SUCCESS;
    if (SpecMW_GetDeviceFamily(record, handle) == kFamilyOceanUsb2000) {
        const uint32_t endpoint = record.nSpectrumEndpoint;
        std::vector<uint8_t> scratch(kOceanFamily1FlushSize);
        const PartRead how =
            readSpectrumPart(record, handle, endpoint, scratch.data(), scratch.size());
        // The flushed bytes are thrown away, however many came; only a read
        // that failed is reported.  What is left of a transfer cut short is
        // drained so that the next request gets a whole spectrum.
        if (how != PartRead::Whole) drainAfter(record, handle, endpoint, how);
        if (how == PartRead::Failed) return SPEC_ERR_USB_TRANSFER;
    }
    return SPEC_SUCCESS;
}

int SpecMW_QueryInformation(const SpecDeviceRecord& record, void* handle, uint8_t slot, char* text,
                            size_t capacity) {
    if (handle == nullptr || text == nullptr || capacity == 0) return SPEC_ERR_FAILED;
    text[0] = '\0';
    const uint8_t command[] = {kOceanCmdQueryInformation, slot, 0x00};
    if (!writeCommand(record, handle, command, sizeof command)) return SPEC_ERR_USB_TRANSFER;
    uint8_t reply[kOceanInformationReplySize] = {};
    if (!readReply(record, handle, reply, sizeof reply)) return SPEC_ERR_USB_TRANSFER;
    const std::string_view value = oceanInformationText(reply);
    const size_t n = std::min(value.size(), capacity - 1);
    std::memcpy(text, value.data(), n);
    text[n] = '\0';
    return SPEC_SUCCESS;
}

int OOQuerySerialNumber(SpecDeviceRecord* record) {
    if (record == nullptr || record->hDevice == nullptr) return SPEC_ERR_FAILED;
    const uint8_t command[] = {kOceanCmdQueryInformation, kOceanSlotSerialNumber};
    if (!OOWritePipe(record->hDevice, record->nCommandEndpoint, command, sizeof command))
        return SPEC_ERR_USB_TRANSFER;
    uint8_t reply[kOceanSerialReplySize] = {};
    size_t received = 0;
    const bool ok =
        OOReadPipe(record->hDevice, record->nReplyEndpoint, reply, sizeof reply, &received);
    if (received == 0) return ok ? SPEC_SUCCESS : SPEC_ERR_USB_TRANSFER;
    const std::string_view serial = oceanSerialText(reply);
    const size_t n = std::min(serial.size(), sizeof record->szSerialNumber - 1);
    std::memcpy(record->szSerialNumber, serial.data(), n);
    record->szSerialNumber[n] = '\0';
    return SPEC_SUCCESS;
}

int OOReadWavelengthCoefficients(const SpecDeviceRecord& record, void* handle,
                                 double (&coefficients)[4]) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    for (uint8_t slot = 1; slot <= 4; ++slot) {
        char text[kOceanInformationReplySize + 1];
        const int status = SpecMW_QueryInformation(record, handle, slot, text, sizeof text);
        if (status != SPEC_SUCCESS) return status;
        coefficients[slot - 1] = parseOceanNumber(text);
    }
    return SPEC_SUCCESS;
}

bool parseOceanNumberStrict(std::string_view text, double* value) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (text.empty() || value == nullptr) return false;
    double parsed = 0.0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(parsed))
        return false;
    *value = parsed;
    return true;
}

int OOReadDetectorCorrections(const SpecDeviceRecord& record, void* handle, int32_t fullScale,
                              DetectorCorrections& corrections) {
    if (handle == nullptr || fullScale <= 0) return SPEC_ERR_FAILED;
    double values[kOceanSlotNonlinearityOrder - kOceanSlotStrayLight + 1] = {};
    for (uint8_t slot = kOceanSlotStrayLight; slot <= kOceanSlotNonlinearityOrder; ++slot) {
        char text[kOceanInformationReplySize + 1];
        const int status = SpecMW_QueryInformation(record, handle, slot, text, sizeof text);
        if (status != SPEC_SUCCESS) return status;
        if (!parseOceanNumberStrict(text, &values[slot - kOceanSlotStrayLight]))
            return SPEC_ERR_FAILED;
    }
    const double stray = values[0];
    if (!(stray >= 0.0 && stray <= kOceanStrayLightMaxFraction)) return SPEC_ERR_FAILED;
    const double order = values[kOceanSlotNonlinearityOrder - kOceanSlotStrayLight];
    if (order < 0 || order > kOceanNonlinearityMaxOrder || order != std::floor(order))
        return SPEC_ERR_FAILED;
    const double* c = values + (kOceanSlotNonlinearityFirst - kOceanSlotStrayLight);
    const int32_t n = static_cast<int32_t>(order);
    // A correction polynomial scales counts by a few per cent; one that
    // leaves this band anywhere on the detector's range is not one.
    for (int step = 0; step <= 64; ++step) {
        const double x = fullScale * step / 64.0;
        double p = 0.0;
        for (int32_t k = n; k >= 0; --k) p = p * x + c[k];
        if (!(p >= 0.5 && p <= 1.5)) return SPEC_ERR_FAILED;
    }
    std::fill(std::begin(corrections.coefficients), std::end(corrections.coefficients), 0.0);
    std::copy(c, c + n + 1, corrections.coefficients);
    corrections.order = n;
    corrections.strayLight = stray;
    return SPEC_SUCCESS;
}

int SpecMW_ReadHotPixelList(const SpecDeviceRecord& record, void* handle, uint16_t* list,
                            int32_t* count) {
    if (count) *count = 0;
    if (handle == nullptr || list == nullptr || count == nullptr) return SPEC_ERR_FAILED;
    const DeviceModel* model = findOceanModel(record.nProductId);
    if (model == nullptr || !model->hotPixelList) return SPEC_SUCCESS;

    char text[kOceanInformationReplySize + 1];
    const int status =
        SpecMW_QueryInformation(record, handle, kOceanSlotHotPixelCount, text, sizeof text);
    if (status != SPEC_SUCCESS) return status;
    // The list has room for kOceanHotPixelListSize entries; a larger count
    // would make the interpolation run past what was read.
    const int32_t reported = parseOceanInteger(text);
    const int32_t n = std::clamp(reported, int32_t{0}, kOceanHotPixelListSize);

    std::fill(list, list + kOceanHotPixelListSize, uint16_t{0});
    if (n == 0) return SPEC_SUCCESS;

    for (int block = 0; block < kOceanHotPixelBlocks; ++block) {
        const uint8_t command[] = {kOceanCmdReadHotPixels,
                                   static_cast<uint8_t>(block * kOceanHotPixelBlockSize), 0x00};
        if (!writeCommand(record, handle, command, sizeof command)) return SPEC_ERR_USB_TRANSFER;
        uint8_t reply[kOceanHotPixelBlockSize] = {};
        if (!readReply(record, handle, reply, sizeof reply)) return SPEC_ERR_USB_TRANSFER;
        uint16_t* entries = list + block * (kOceanHotPixelBlockSize / 2);
        for (size_t e = 0; e < kOceanHotPixelBlockSize / 2; ++e)
            entries[e] = static_cast<uint16_t>(reply[2 * e] | (reply[2 * e + 1] << 8));
    }
    *count = n;
    return SPEC_SUCCESS;
}

int OORequestSpectrum(SpecDeviceRecord& record, void* handle, uint8_t* buffer, int32_t pixelCount) {
    if (handle == nullptr || buffer == nullptr || pixelCount < 0) return SPEC_ERR_FAILED;

    bool highSpeed = record.nUsbSpeedMode == kOceanSpeedHigh;
    if (SpecMW_GetDeviceFamily(record, handle) == kFamilyOceanUsb4000 &&
        record.nUsbSpeedMode == kOceanSpeedUnknown) {
        const uint8_t query[] = {kOceanCmdQueryStatus, 0x00, 0x00};
        uint8_t reply[kOceanStatusReplySize] = {};
        size_t received = 0;
        // Only a whole status reply tells the speed (byte 14 of a short one
        // was never sent).
        if (writeCommand(record, handle, query, sizeof query) &&
            OOReadPipe(handle, record.nReplyEndpoint, reply, sizeof reply, &received) &&
            received == sizeof reply) {
            record.nUsbSpeedMode = reply[kOceanStatusSpeedByte] == kOceanStatusHighSpeed
                                       ? kOceanSpeedHigh
                                       : kOceanSpeedFull;
        }
        highSpeed = record.nUsbSpeedMode == kOceanSpeedHigh;
    }

    const uint8_t request[] = {kOceanCmdRequestSpectrum};
    if (!writeCommand(record, handle, request, sizeof request)) return SPEC_ERR_USB_TRANSFER;
    return SpecMW_ReadOceanSpectrumData(record, handle, buffer, pixelCount, highSpeed);
}

int SpecMW_ReadOceanSpectrumData(const SpecDeviceRecord& record, void* handle, uint8_t* buffer,
                                 int32_t pixelCount, bool highSpeed) {
    if (handle == nullptr || buffer == nullptr || pixelCount < 0) return SPEC_ERR_FAILED;
    const uint32_t main = record.nSpectrumEndpoint;
    const size_t total = transferSize(pixelCount);
    if (highSpeed && total > kOceanHighSpeedFirstPart) {
        const uint32_t first = record.nSpectrumEndpoint2;
        PartRead how = readFirstPart(record, handle, first, buffer, kOceanHighSpeedFirstPart);
        if (gaveUp(how)) return withdrawTriggeredRequest(record, handle, how);
        if (how != PartRead::Whole) {
            // The rest follows the first part on the other pipe.
            drainAfter(record, handle, first, how);
            drainAfter(record, handle, main, PartRead::Failed);
            return SPEC_ERR_USB_TRANSFER;
        }
        how = readSpectrumPart(record, handle, main, buffer + kOceanHighSpeedFirstPart,
                               total - kOceanHighSpeedFirstPart);
        if (how != PartRead::Whole) {
            // The first part carries no end mark of its own (it fills whole
            // packets), so it may have held the tail of another transfer.
            drainAfter(record, handle, first, PartRead::Failed);
            drainAfter(record, handle, main, how);
            return SPEC_ERR_USB_TRANSFER;
        }
        return SPEC_SUCCESS;
    }
    const PartRead how = readFirstPart(record, handle, main, buffer, total);
    if (gaveUp(how)) return withdrawTriggeredRequest(record, handle, how);
    if (how != PartRead::Whole) {
        drainAfter(record, handle, main, how);
        return SPEC_ERR_USB_TRANSFER;
    }
    if (pixelCount == 0) {
        // A model without a pixel layout (the USB2000+): only the trailing
        // byte is taken, and whatever else its transfer brings on either
        // spectrum pipe is dropped, so that the next request reads its own.
        drainAfter(record, handle, main, PartRead::Failed);
        if (record.nSpectrumEndpoint2 != 0)
            drainAfter(record, handle, record.nSpectrumEndpoint2, PartRead::Failed);
    }
    return SPEC_SUCCESS;
}

void unpackOceanSpectrum(SpecDeviceFamily family, const uint8_t* bytes, int32_t pixelCount,
                         double* values) {
    if (bytes == nullptr || values == nullptr || pixelCount <= 0) return;
    const size_t n = static_cast<size_t>(pixelCount);
    if (family == kFamilyOceanUsb2000) {
        constexpr size_t kBlockPixels = 64;
        const size_t blocks = n / kBlockPixels;
        for (size_t k = 0; k < blocks; ++k) {
            const uint8_t* block = bytes + k * 2 * kBlockPixels;
            for (size_t j = 0; j < kBlockPixels; ++j)
                values[k * kBlockPixels + j] = block[kBlockPixels + j] * 256.0 + block[j];
        }
        for (size_t p = blocks * kBlockPixels; p < n; ++p) values[p] = 0.0;
    } else if (family == kFamilyOceanUsb4000) {
        for (size_t i = 0; i < n; ++i) values[i] = bytes[2 * i] + bytes[2 * i + 1] * 256.0;
        if (n > 6)
            for (size_t i = 0; i < 6; ++i) values[i] = values[6];
    }
}

void SpecMW_UnpackOceanSpectrum(const SpecDeviceRecord& record, void* handle, const uint8_t* bytes,
                                int32_t pixelCount, double* values) {
    unpackOceanSpectrum(SpecMW_GetDeviceFamily(record, handle), bytes, pixelCount, values);
}

size_t encodeOceanIntegrationTime(SpecDeviceFamily family, uint32_t microseconds,
                                  uint8_t* command) {
    if (command == nullptr) return 0;
    command[0] = kOceanCmdIntegrationTime;
    if (family == kFamilyOceanUsb2000) {
        const uint32_t ms = (microseconds + 500u) / 1000u;
        command[1] = static_cast<uint8_t>(ms & 0xFF);
        command[2] = static_cast<uint8_t>((ms >> 8) & 0xFF);
        return 3;
    }
    if (family == kFamilyOceanUsb4000) {
        for (int b = 0; b < 4; ++b) command[1 + b] = static_cast<uint8_t>(microseconds >> (8 * b));
        return 5;
    }
    return 0;
}

int OOSendIntegrationTime(const SpecDeviceRecord& record, void* handle, uint32_t microseconds) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    const SpecDeviceFamily family = SpecMW_GetDeviceFamily(record, handle);
    uint8_t command[5] = {};
    const size_t length = encodeOceanIntegrationTime(family, microseconds, command);
    if (length == 0) return SPEC_SUCCESS;

    // What the instrument will actually use (family 1 counts milliseconds).
    const uint32_t effective =
        family == kFamilyOceanUsb2000 ? static_cast<uint32_t>(command[1] | (command[2] << 8)) * 1000u
                                : microseconds;
    const bool ok = writeCommand(record, handle, command, length);
    // After a failed write the instrument may or may not have taken the new
    // time; the longer of the two keeps the next spectrum's time-out safe.
    noteOceanIntegrationTime(
        handle, ok ? effective
                   : std::max(effective,
                              expectedOceanIntegrationTime(handle, channelTimeUs(record, handle))));
    return ok ? SPEC_SUCCESS : SPEC_ERR_USB_TRANSFER;
}

size_t encodeOceanTriggerMode(const OceanTriggerCodes& codes, int mode, uint8_t* command) {
    if (command == nullptr || !codes.known || mode < 0 ||
        mode >= static_cast<int>(codes.values.size()))
        return 0;
    const uint16_t value = codes.values[static_cast<size_t>(mode)];
    command[0] = kOceanCmdTriggerMode;
    command[1] = static_cast<uint8_t>(value & 0xFF);
    command[2] = static_cast<uint8_t>(value >> 8);
    return 3;
}

bool oceanHasTriggerModes(const SpecDeviceRecord& record) {
    const DeviceModel* model = findOceanModel(record.nProductId);
    return model != nullptr && model->trigger.known;
}

int OOSendTriggerMode(const SpecDeviceRecord& record, void* handle, int mode) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (!oceanHasTriggerModes(record)) return SPEC_ERR_NOT_SUPPORTED;
    uint8_t command[3] = {};
    const size_t length = encodeOceanTriggerMode(findOceanModel(record.nProductId)->trigger, mode, command);
    if (length == 0) return SPEC_ERR_INVALID_ARGUMENT;
    return writeCommand(record, handle, command, length) ? SPEC_SUCCESS : SPEC_ERR_USB_TRANSFER;
}

int OOSetStrobe(const SpecDeviceRecord& record, void* handle, bool enable) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    const uint8_t level = enable ? 0xFF : 0x00;
    const uint8_t command[] = {kOceanCmdStrobe, level, level};
    return writeCommand(record, handle, command, sizeof command) ? SPEC_SUCCESS
                                                                 : SPEC_ERR_USB_TRANSFER;
}

}  // namespace prismora
