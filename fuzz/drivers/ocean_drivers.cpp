// Drivers of the Ocean Optics instruments: information slots, descriptors,
// initialisation and spectra.
#include "drivers/driver_support.h"
#include "drivers/drivers.h"

#include "5_acquisition/device_controls.h"
#include "5_acquisition/spectrum_acquisition.h"
#include "2_device/model_tables.h"
#include "2_device/settings_access.h"
#include "4_protocol/ocean_protocol.h"
#include "4_protocol/ocean_wavelengths.h"
#include "3_transport/ocean_transport.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace prismora::fuzz {
namespace {

uint16_t chooseOceanProduct(Source& source) {
    return kOceanProducts[source.choose(0) % std::size(kOceanProducts)];
}

std::vector<uint8_t> informationReply(uint8_t slot, std::string_view text, size_t length) {
    std::vector<uint8_t> reply(length, 0);
    reply[0] = kOceanCmdQueryInformation;
    reply[1] = slot;
    std::copy_n(text.begin(), std::min(text.size(), length - 2), reply.begin() + 2);
    return reply;
}

std::vector<uint8_t> stringDescriptor(std::string_view text) {
    std::vector<uint8_t> d(kOceanStringBufferSize, 0);
    const size_t n = std::min(text.size(), kOceanStringBufferSize / 2 - 1);
    d[0] = static_cast<uint8_t>(2 + 2 * n);
    d[1] = 3;
    for (size_t i = 0; i < n; ++i) d[2 + 2 * i] = static_cast<uint8_t>(text[i]);
    return d;
}

}  // namespace

void driveOceanInformation(Source& source) {
    Session session;
    const uint16_t productId = chooseOceanProduct(source);
    const uint8_t slot = source.choose(1);
    const size_t capacity = 1 + source.choose(19) % 24;

    // The text extraction and number parsing on a reply as it arrives.
    const std::vector<uint8_t> reply =
        source.bytes(kOceanInformationReplySize, informationReply(1, "350.12345", 18));
    const std::string_view text = oceanInformationText(
        std::span<const uint8_t, kOceanInformationReplySize>(reply.data(), reply.size()));
    PRISMORA_FUZZ_CHECK(text.size() <= kOceanInformationReplySize);
    PRISMORA_FUZZ_CHECK(text.find('\0') == std::string_view::npos);
    (void)parseOceanNumber(text);
    const int32_t integer = parseOceanInteger(text);
    (void)integer;
    const std::vector<uint8_t> serialReply =
        source.bytes(kOceanSerialReplySize, informationReply(0, "USB4F0001", 17));
    const std::string_view serial = oceanSerialText(
        std::span<const uint8_t, kOceanSerialReplySize>(serialReply.data(), serialReply.size()));
    PRISMORA_FUZZ_CHECK(serial.size() <= kOceanSerialReplySize - 2);

    source.plugIn(kOceanVendor, productId);
    void* handle = openOceanInstrument(productId);
    if (handle == nullptr) return;
    SpecDeviceRecord& r = currentRecord();
    OOQuerySerialNumber(&r);
    PRISMORA_FUZZ_CHECK(terminated(r.szSerialNumber));

    std::vector<char> buffer(capacity, 'x');
    if (SpecMW_QueryInformation(currentRecord(), handle, slot, buffer.data(), buffer.size()) ==
        SPEC_SUCCESS)
        PRISMORA_FUZZ_CHECK(std::memchr(buffer.data(), '\0', buffer.size()) != nullptr);

    double coefficients[4] = {0.0, 0.0, 0.0, 0.0};
    OOReadWavelengthCoefficients(currentRecord(), handle, coefficients);

    // Detector corrections (slots 5..14): stored whole and plausible, or not at all.
    double strict = 0.0;
    if (parseOceanNumberStrict(text, &strict)) PRISMORA_FUZZ_CHECK(std::isfinite(strict));
    DetectorCorrections corrections;
    const int32_t fullScale = detectorFullScale(kOceanVendor, productId);
    if (OOReadDetectorCorrections(currentRecord(), handle, fullScale, corrections) ==
        SPEC_SUCCESS) {
        PRISMORA_FUZZ_CHECK(corrections.order >= 0 && corrections.order <= 7);
        PRISMORA_FUZZ_CHECK(corrections.strayLight >= 0.0 &&
                            corrections.strayLight <= kOceanStrayLightMaxFraction);
        for (int32_t k = corrections.order + 1; k < 8; ++k)
            PRISMORA_FUZZ_CHECK(corrections.coefficients[k] == 0.0);
    } else {
        PRISMORA_FUZZ_CHECK(corrections.order == -1);
    }

    uint16_t list[kOceanHotPixelListSize] = {};
    int32_t count = -1;
    const int status = SpecMW_ReadHotPixelList(currentRecord(), handle, list, &count);
    PRISMORA_FUZZ_CHECK(count >= 0 && count <= kOceanHotPixelListSize);
    if (status != SPEC_SUCCESS) PRISMORA_FUZZ_CHECK(count == 0);
}

void driveOceanDescriptors(Source& source) {
    Session session;
    const uint16_t productId = chooseOceanProduct(source);

    // The text of a string descriptor buffer as it arrives.
    const std::vector<uint8_t> buffer =
        source.bytes(kOceanStringBufferSize, stringDescriptor("OceanOptics 1.30"));
    const std::string decoded = decodeOceanStringDescriptor(buffer.data());
    PRISMORA_FUZZ_CHECK(decoded.size() <= kOceanStringMaxChars);
    SpecDeviceRecord texts;
    applyOceanManufacturerText(texts, decoded);
    applyOceanProductText(texts, decoded);
    PRISMORA_FUZZ_CHECK(terminated(texts.szDeviceName) && terminated(texts.szFirmwareVersion) &&
                        terminated(texts.szProductText));

    source.plugIn(kOceanVendor, productId);
    void* handle = openOceanInstrument(productId);
    if (handle == nullptr) return;
    SpecDeviceRecord& r = currentRecord();
    UsbDeviceDescriptor descriptor;
    if (!OOReadDeviceDescriptor(handle, &descriptor)) return;
    PRISMORA_FUZZ_CHECK(descriptor.received <= kUsbDeviceDescriptorSize);
    r.nVendorId = descriptor.idVendor();
    r.nProductId = descriptor.idProduct();
    const int status = OOReadDescriptors(&r);
    PRISMORA_FUZZ_CHECK(status == SPEC_SUCCESS || status == kOceanDescriptorUnreadable);
    PRISMORA_FUZZ_CHECK(terminated(r.szDeviceName) && terminated(r.szFirmwareVersion) &&
                        terminated(r.szProductText));
    if (r.nVendorId != kOceanVendor) {
        // Discovery skips a candidate that names another vendor now.
        OOCloseInterface(&r);
        return;
    }
    applyOceanModelValues(r);
    SpecMW_SetDisplayName(&r);
    PRISMORA_FUZZ_CHECK(terminated(r.szDeviceName) && terminated(r.szFirmwareVersion) &&
                        terminated(r.szProductText));
    PRISMORA_FUZZ_CHECK(r.nPixelCount >= 0 && r.nPixelCount <= 3840);
}

void driveOceanSpectrum(Source& source) {
    Session session;
    const uint16_t productId = chooseOceanProduct(source);
    const int32_t speed = source.choose(0) % 3;  // unknown, full, high
    const int32_t scans = 1 + source.choose(0) % 3;
    const int32_t boxcar = source.choose(1) % 4;
    setUseDarkPixelCorrection(source.choose(1) & 1);
    source.plugIn(kOceanVendor, productId);
    void* handle = openOceanInstrument(productId);
    if (handle == nullptr) return;
    SpecDeviceRecord& r = currentRecord();
    if (const int32_t pixels = oceanUsablePixelCount(productId); pixels != 0) r.nPixelCount = pixels;
    applyOceanModelValues(r);
    r.nUsbSpeedMode = speed;

    // Initialisation: the start-up sequence and the hot-pixel list.
    initialiseWithoutCollection(handle);
    PRISMORA_FUZZ_CHECK(r.nHotPixelCount >= 0 && r.nHotPixelCount <= kOceanHotPixelListSize);
    PRISMORA_FUZZ_CHECK((r.pHotPixels != nullptr) == (r.nHotPixelCount > 0));
    r.settings.nScansToAverage = scans;
    r.settings.nBoxcarWidth = boxcar;
    // A trigger mode: the first part of every transfer is waited for in
    // slices (at once, on the virtual clock).
    const int trigger = source.choose(0) % 4;
    if (trigger != SPEC_TRIGGER_NORMAL) {
        const int status = SpecMW_SetTriggerMode(r, handle, trigger, 1 + source.choose(0) % 1000);
        PRISMORA_FUZZ_CHECK(status == SPEC_SUCCESS || status == SPEC_ERR_NOT_SUPPORTED ||
                            status == SPEC_ERR_USB_TRANSFER);
        if (status == SPEC_SUCCESS) PRISMORA_FUZZ_CHECK(r.nTriggerMode == trigger);
    }

    std::vector<double> out(static_cast<size_t>(std::max(r.nPixelCount, 1)), -1.0);
    for (int read = 0; read < 2; ++read) {
        const int status = SpecMW_ReadSpectra(currentRecord(), handle, out.data(), false);
        if (status != SPEC_SUCCESS) continue;
        for (int32_t k = 0; k < r.nPixelCount; ++k)
            PRISMORA_FUZZ_CHECK(std::isfinite(out[static_cast<size_t>(k)]));
        PRISMORA_FUZZ_CHECK(std::isfinite(r.fDarkLevel) && r.fDarkLevel >= 0.0);
    }
    unsigned char uvVis = 2;
    PRISMORA_FUZZ_CHECK(SpecMW_GetIsUvVis(currentRecord(), handle, &uvVis) == SPEC_SUCCESS &&
                        uvVis <= 1);
    std::vector<double> wavelengths(static_cast<size_t>(std::max(r.nPixelCount, 1)), 0.0);
    OOGetWavelengths(currentRecord(), handle, wavelengths.data());
}

}  // namespace prismora::fuzz
