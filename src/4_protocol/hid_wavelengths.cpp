#include "4_protocol/hid_wavelengths.h"

#include "PrismoraSDK.h"
#include "1_common/log.h"
#include "2_device/model_tables.h"
#include "4_protocol/hid_protocol.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace prismora {

double HidWavelengthEntry32(const uint8_t* bytes) {
    const uint32_t value = (static_cast<uint32_t>(bytes[0]) << 24) |
                           (static_cast<uint32_t>(bytes[1]) << 16) |
                           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
    return static_cast<double>(value) / 100.0;
}

double HidWavelengthEntry16(const uint8_t* bytes) {
    const uint32_t value = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8);
    return static_cast<double>(value) / 10.0;
}

int SP2WavelengthArray(SpecDeviceRecord* record, std::vector<double>& table) {
    table.clear();
    if (record == nullptr || record->hDevice == nullptr || record->nRawPixelCount <= 0)
        return SPEC_ERR_FAILED;
    const size_t pixels = static_cast<size_t>(record->nRawPixelCount);
    const bool wide = record->nProductId == 6;
    const size_t bytesPerPixel = wide ? 4 : 2;

    std::vector<uint8_t> reply(pixels * bytesPerPixel);
    const int status = HidRequest(*record, record->hDevice, record->nWavelengthArrayCommand,
                                  reply.size(), reply.data());
    if (status != SPEC_SUCCESS) return status;

    table.resize(pixels);
    if (wide) {
        for (size_t i = 0; i < pixels; ++i) table[i] = HidWavelengthEntry32(&reply[4 * i]);
        return SPEC_SUCCESS;
    }
    SpecLogWrite("Processing results from SPWavelength Array");
    for (size_t i = 0; i < pixels; ++i) {
        table[i] = HidWavelengthEntry16(&reply[2 * i]);
        SpecLogf("Built wavelength of index: %zu wavelength %f", i, table[i]);
    }
    return SPEC_SUCCESS;
}

int HidVerifyWavelengths(std::span<const double> table, int32_t wavelengthMax) {
    // The sum in integers, as the instrument's limit is an integer.
    const int64_t stopAbove = static_cast<int64_t>(wavelengthMax) + kHidVerifyMargin;
    for (size_t i = 0; i + 1 < table.size(); ++i) {
        const double w = table[i];
        if (w < kHidWavelengthLowest || w > kHidWavelengthHighest || w > table[i + 1]) {
            SpecLogf("failed on wavelength verification at index %zuwavelength%f", i, w);
            return SPEC_ERR_FAILED;
        }
        // Past the top of the usable range the table need not be ordered.
        if (w > static_cast<double>(stopAbove)) break;
    }
    return SPEC_SUCCESS;
}

HidUsableRange HidSelectUsableRange(std::span<const double> table, double wavelengthMin,
                                    int32_t wavelengthMax, int32_t darkThreshold) {
    HidUsableRange range;
    const double upper = wavelengthMax != 0 ? static_cast<double>(wavelengthMax) : wavelengthMin;
    bool firstFound = false;
    for (size_t i = 0; i < table.size(); ++i) {
        const double w = table[i];
        if (w >= wavelengthMin && w <= upper) {
            if (!firstFound) {
                range.firstUsablePixel = static_cast<int32_t>(i);
                firstFound = true;
            }
            ++range.usableCount;
        } else if (i > 0 && range.darkPixelStart == 0 && w >= static_cast<double>(darkThreshold)) {
            // Index 0 is never taken as the dark start.
            range.darkPixelStart = static_cast<int32_t>(i);
        }
    }
    return range;
}

int BuildWavelengthArray(SpecDeviceRecord* record) {
    if (record == nullptr || record->hDevice == nullptr) return SPEC_ERR_FAILED;

    std::vector<double> table;
    const int status = SP2WavelengthArray(record, table);
    SpecLogf("after SP2WavelengthArray: status %d", status);
    if (status != SPEC_SUCCESS) return status;

    if (HidVerifyWavelengths(table, record->nWavelengthMax) != SPEC_SUCCESS) return SPEC_ERR_FAILED;

    const HidUsableRange range = HidSelectUsableRange(table, record->fWavelengthMin,
                                                      record->nWavelengthMax,
                                                      record->nDarkPixelThreshold);
    // The usable pixels are contiguous from the first one, so the copy
    // stays inside the table.
    const size_t first = static_cast<size_t>(range.firstUsablePixel);
    const size_t count = std::min(static_cast<size_t>(range.usableCount), table.size() - first);
    std::shared_ptr<double[]> wavelengths;
    if (count > 0) {
        wavelengths = std::make_shared<double[]>(count);
        std::copy_n(table.begin() + static_cast<std::ptrdiff_t>(first), count, wavelengths.get());
    }
    record->pWavelengths = std::move(wavelengths);
    record->nWavelengthEntries = static_cast<int32_t>(count);
    record->nFirstUsablePixel = range.firstUsablePixel;
    record->nDarkPixelStart = range.darkPixelStart;
    record->nPixelCount = static_cast<int32_t>(count);
    return SPEC_SUCCESS;
}

int HidGetWavelengths(SpecDeviceRecord& record, void* handle, double* out) {
    SpecLogWrite("in OL get wavelengths");
    if (handle == nullptr) return SPEC_ERR_FAILED;
    int32_t pixels = 0;
    SpecMW_GetNumberOfPixels(record, handle, &pixels);
    SpecLogf("number of pixels %d", pixels);

    // A table that does not cover the pixel count is as good as none.
    if (record.pWavelengths == nullptr || pixels > record.nWavelengthEntries) {
        SpecLogWrite(
            "*** Spec_GetWavelengths: Wavelength measurement not found on Prismora. Fatal error "
            "in init?");
        return SPEC_ERR_FAILED;
    }
    if (out == nullptr) return SPEC_ERR_FAILED;
    if (pixels > 0) std::copy_n(record.pWavelengths.get(), pixels, out);
    return SPEC_SUCCESS;
}

}  // namespace prismora
