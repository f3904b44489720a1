#include "5_acquisition/spectrum_acquisition.h"

#include "PrismoraSDK.h"
#include "5_acquisition/detector_corrections.h"
#include "5_acquisition/spectrum_processing.h"
#include "1_common/log.h"
#include "2_device/device_record.h"
#include "2_device/model_tables.h"
#include "4_protocol/instrument_protocol.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace prismora {
namespace {

// Ascending copy of the reported pixels from the first usable one within
// the raw spectrum; values past its end are 0.
void shiftToFirstUsable(std::span<double> raw, int32_t rawCount, int32_t first, int32_t count) {
    if (first <= 0 || count <= 0) return;
    for (int32_t k = 0; k < count; ++k)
        raw[static_cast<size_t>(k)] =
            first + k < rawCount ? raw[static_cast<size_t>(first + k)] : 0.0;
}

}  // namespace

bool devicePresent(SpecDeviceRecord& record, void* handle) {
    return protocolOf(record).present(record, handle);
}

int SpecMW_RequestSpectrum(SpecDeviceRecord& record, void* handle, uint8_t* buffer,
                           int32_t rawPixelCount, bool dark) {
    return protocolOf(record).requestSpectrum(record, handle, buffer, rawPixelCount, dark);
}

int readAndDiscardSpectrum(SpecDeviceRecord& record, void* handle) {
    // A triggered scan begins at its trigger, after the change.
    if (record.nTriggerMode != SPEC_TRIGGER_NORMAL) return SPEC_SUCCESS;
    const int32_t n = std::max<int32_t>(SpecMW_GetRawPixelCount(record), 0);
    std::vector<uint8_t> scratch(2 * static_cast<size_t>(n) + 1);
    return SpecMW_RequestSpectrum(record, handle, scratch.data(), n, false);
}

void SpecMW_InterpolateHotPixels(SpecDeviceRecord& record, void* handle, double* spectrum,
                                 int32_t count) {
    if (handle == nullptr || !record.pHotPixels || record.nHotPixelCount <= 0 || count <= 0) return;
    interpolateHotPixels(std::span<double>(spectrum, static_cast<size_t>(count)),
                         std::span<const uint16_t>(record.pHotPixels.get(),
                                                   static_cast<size_t>(record.nHotPixelCount)));
}

double SpecMW_CorrectDarkPixels(SpecDeviceRecord& record, void* handle, double* spectrum,
                                int32_t count) {
    if (useDarkPixelCorrection() == 0 || handle == nullptr || count <= 0) return 0.0;
    const std::span<double> values(spectrum, static_cast<size_t>(count));
    const InstrumentProtocol& protocol = protocolOf(record);
    const DarkPixels darkPixels = protocol.darkPixels(record);
    double dark = windowMean(values, darkPixels.window.first, darkPixels.window.count);
    if (darkPixels.cap) dark = std::min(*darkPixels.cap, dark);
    subtractDarkLevel(values, dark, protocol.keepsDarkOffset(record));
    return dark;
}

int SpecMW_GetSaturationLevel(SpecDeviceRecord& record, void* handle, double* level) {
    if (level == nullptr) return handle ? SPEC_ERR_INVALID_ARGUMENT : SPEC_ERR_FAILED;
    *level = 0.0;
    if (handle == nullptr) return SPEC_ERR_FAILED;
    const int32_t fullScale = detectorFullScale(record.nVendorId, record.nProductId);
    if (fullScale <= 0) return SPEC_ERR_FAILED;
    // fDarkLevel is what the correction of the latest spectrum subtracted
    // (0 when it was off or found no dark level); the models that add the
    // offset put 1000 counts back.
    double takenOff = 0.0;
    if (record.fDarkLevel > 0.0) {
        takenOff = record.fDarkLevel;
        if (protocolOf(record).keepsDarkOffset(record)) takenOff -= kDarkOffsetCounts;
    }
    *level = kSaturationFraction * fullScale - takenOff;
    return SPEC_SUCCESS;
}

int SpecMW_RebinSpectrum(SpecDeviceRecord& record, void* handle, double* spectrum, int32_t rawCount,
                         int32_t outputCount) {
    if (rawCount <= outputCount || outputCount < 2) return SPEC_SUCCESS;
    std::vector<double> grid(static_cast<size_t>(outputCount));
    const int status = protocolOf(record).wavelengths(record, handle, grid.data());
    if (status != SPEC_SUCCESS) return status;
    if (!record.pWavelengths || record.nWavelengthEntries < rawCount) return SPEC_ERR_FAILED;
    const bool done = rebinToGrid(
        std::span<double>(spectrum, static_cast<size_t>(rawCount)),
        std::span<const double>(record.pWavelengths.get(), static_cast<size_t>(rawCount)), grid);
    return done ? SPEC_SUCCESS : SPEC_ERR_FAILED;
}

int SpecMW_ReadSpectra(SpecDeviceRecord& record, void* handle, double* out, bool dark) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (!record.bPresent) return SPEC_ERR_DEVICE_OFFLINE;

    const int32_t scans = record.settings.nScansToAverage;
    const int32_t m = record.nPixelCount;
    const int32_t n = SpecMW_GetRawPixelCount(record);
    if (m > 0 && out == nullptr) return SPEC_ERR_INVALID_ARGUMENT;
    if (m > 0) std::fill_n(out, m, 0.0);
    // Without a raw pixel count (USB2000+) there is no pixel layout to read.
    if (n <= 0) return SPEC_ERR_NOT_SUPPORTED;

    std::vector<uint8_t> bytes(2 * static_cast<size_t>(n) + 1);
    // The raw spectrum is at least as long as the output, so mapping never
    // reads past it even when the usable count exceeds the raw count.
    std::vector<double> raw(static_cast<size_t>(std::max(n, m)));
    const InstrumentProtocol& protocol = protocolOf(record);
    double darkSum = 0.0;
    const uint8_t corrections = activeCorrections(record);
    // The corrections are defined on dark-corrected counts, never on raw ones.
    if (corrections != 0 && useDarkPixelCorrection() == 0) return SPEC_ERR_NOT_SUPPORTED;

    for (int32_t s = 0; s < scans; ++s) {
        if (!devicePresent(record, handle)) return SPEC_ERR_DEVICE_OFFLINE;
        SpecLogf("Calling MW readSpectra with pixel count of %d", n);
        const int status = SpecMW_RequestSpectrum(record, handle, bytes.data(), n, dark);
        if (status != SPEC_SUCCESS) return status;

        std::fill(raw.begin(), raw.end(), 0.0);
        protocol.decodeSpectrum(record, bytes.data(), n, raw.data());
        SpecMW_InterpolateHotPixels(record, handle, raw.data(), n);
        darkSum += SpecMW_CorrectDarkPixels(record, handle, raw.data(), n);
        // Linearised once, on counts the dark level has been taken off.
        if (corrections != 0)
            applyDetectorCorrections(record.corrections, corrections,
                                     std::span<double>(raw.data(), static_cast<size_t>(n)));

        switch (protocol.usablePixels()) {
            case UsablePixels::FromFirstUsable:
                shiftToFirstUsable(raw, n, record.nFirstUsablePixel, m);
                break;
            case UsablePixels::RebinnedToGrid: {
                const int rebin = SpecMW_RebinSpectrum(record, handle, raw.data(), n, m);
                if (rebin != SPEC_SUCCESS) return rebin;
                break;
            }
        }
        for (int32_t k = 0; k < m; ++k) out[k] += raw[static_cast<size_t>(k)];
    }

    double darkLevel = darkSum;
    if (scans > 1) {
        for (int32_t k = 0; k < m; ++k) out[k] /= scans;
        darkLevel = darkSum / scans;
    }
    record.fDarkLevel = darkLevel;
    if (record.settings.nBoxcarWidth > 0 && m > 0)
        boxcarSmooth(std::span<double>(out, static_cast<size_t>(m)), record.settings.nBoxcarWidth);
    return SPEC_SUCCESS;
}

int SpecMW_GetWavelengths(SpecDeviceRecord& record, void* handle, double* wavelengths) {
    return protocolOf(record).wavelengths(record, handle, wavelengths);
}

int SpecMW_RefreshWavelengths(SpecDeviceRecord& record, void* handle) {
    int32_t count = 0;
    if (handle != nullptr) SpecMW_GetNumberOfPixels(record, handle, &count);
    record.vWavelengths.resize(static_cast<size_t>(std::max(record.nPixelCount, 0)), 0.0);
    SpecLogWrite("Getting wavelengths");
    if (handle == nullptr) return SPEC_ERR_FAILED;
    return SpecMW_GetWavelengths(record, handle, record.vWavelengths.data());
}

}  // namespace prismora
