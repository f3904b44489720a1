#include "5_acquisition/spectrum_acquisition.h"

#include "PrismoraSDK.h"
#include "5_acquisition/spectrum_processing.h"
#include "1_common/log.h"
#include "2_device/device_record.h"
#include "2_device/model_tables.h"
#include "4_protocol/hid_protocol.h"
#include "4_protocol/hid_wavelengths.h"
#include "4_protocol/ocean_protocol.h"
#include "4_protocol/ocean_wavelengths.h"
#include "3_transport/hid_transport.h"
#include "3_transport/ocean_transport.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace prismora {
namespace {

bool isMaker(const SpecDeviceRecord& record) { return record.nVendorId == kMakerVendorId; }

// The maker's models from product id 9 on keep a 1000-count offset after the
// dark level is taken off (and no clamping at 0).
bool addsDarkOffset(SpecDeviceFamily family) {
    return family >= kFamilyPrismoraPlus && family <= kFamilyNavrelVisible;
}

}  // namespace

bool devicePresent(SpecDeviceRecord& record, void* handle) {
    if (isMaker(record)) return HidIsPresent(record);
    return OOReadDeviceDescriptor(handle, nullptr);
}

int SpecMW_RequestSpectrum(SpecDeviceRecord& record, void* handle, uint8_t* buffer,
                           int32_t rawPixelCount, bool dark) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (isMaker(record)) {
        const uint8_t command = dark ? record.nDarkSpectrumCommand : record.nLightSpectrumCommand;
        return HidRequest(record, handle, command, 2 * static_cast<size_t>(rawPixelCount), buffer);
    }
    return OORequestSpectrum(record, handle, buffer, rawPixelCount);
}

int readAndDiscardSpectrum(SpecDeviceRecord& record, void* handle) {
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
    const SpecDeviceFamily family = deviceFamily(record.nVendorId, record.nProductId);
    double dark = 0.0;
    if (isMaker(record)) {
        dark = std::min(5000.0, windowMean(values, record.nDarkPixelStart, record.nDarkPixelCount));
    } else {
        const PixelWindow window = oceanDarkWindow(record.nVendorId, record.nProductId);
        dark = windowMean(values, window.first, window.count);
    }
    subtractDarkLevel(values, dark, addsDarkOffset(family));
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
        if (addsDarkOffset(deviceFamily(record.nVendorId, record.nProductId)))
            takenOff -= kDarkOffsetCounts;
    }
    *level = kSaturationFraction * fullScale - takenOff;
    return SPEC_SUCCESS;
}

int SpecMW_RebinSpectrum(SpecDeviceRecord& record, void* handle, double* spectrum, int32_t rawCount,
                         int32_t outputCount) {
    if (rawCount <= outputCount || outputCount < 2) return SPEC_SUCCESS;
    std::vector<double> grid(static_cast<size_t>(outputCount));
    const int status = OOGetWavelengths(record, handle, grid.data());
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
    const bool maker = isMaker(record);
    double darkSum = 0.0;

    for (int32_t s = 0; s < scans; ++s) {
        if (!devicePresent(record, handle)) return SPEC_ERR_DEVICE_OFFLINE;
        SpecLogf("Calling MW readSpectra with pixel count of %d", n);
        const int status = SpecMW_RequestSpectrum(record, handle, bytes.data(), n, dark);
        if (status != SPEC_SUCCESS) return status;

        std::fill(raw.begin(), raw.end(), 0.0);
        if (maker)
            HidDecodeSpectrum(record, bytes.data(), static_cast<size_t>(n), raw.data());
        else
            SpecMW_UnpackOceanSpectrum(record, handle, bytes.data(), n, raw.data());
        SpecMW_InterpolateHotPixels(record, handle, raw.data(), n);
        darkSum += SpecMW_CorrectDarkPixels(record, handle, raw.data(), n);

        if (maker) {
            const int32_t first = record.nFirstUsablePixel;
            if (first > 0 && m > 0) {
                // Ascending copy within the raw spectrum; values past its end are 0.
                for (int32_t k = 0; k < m; ++k)
                    raw[static_cast<size_t>(k)] =
                        first + k < n ? raw[static_cast<size_t>(first + k)] : 0.0;
            }
        } else {
            const int rebin = SpecMW_RebinSpectrum(record, handle, raw.data(), n, m);
            if (rebin != SPEC_SUCCESS) return rebin;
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
    if (handle != nullptr && record.nVendorId == kMakerVendorId)
        return HidGetWavelengths(record, handle, wavelengths);
    return OOGetWavelengths(record, handle, wavelengths);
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
