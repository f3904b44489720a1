// Drivers of the maker's HID instruments: device information, wavelength
// table, spectra.
#include "drivers/driver_support.h"
#include "drivers/drivers.h"

#include "5_acquisition/spectrum_acquisition.h"
#include "2_device/model_tables.h"
#include "4_protocol/hid_protocol.h"
#include "4_protocol/hid_wavelengths.h"
#include "3_transport/hid_transport.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace prismora::fuzz {
namespace {

uint16_t chooseMakerProduct(Source& source) {
    return kMakerProductIds[source.choose(1) % std::size(kMakerProductIds)];
}

}  // namespace

void driveHidInfo(Source& source) {
    Session session;
    const uint16_t productId = chooseMakerProduct(source);
    setHighResolutionMode(source.choose(1) & 1);
    source.plugIn(kMakerVendor, productId);
    void* handle = openMakerInstrument(productId);
    if (handle == nullptr) return;
    HidDrainInput(handle, HidReportLength(currentRecord()));

    SpecDeviceRecord temp = currentRecord();
    const int status = HidSetupDeviceInfo(&temp);
    PRISMORA_FUZZ_CHECK(terminated(temp.szSerialNumber));
    PRISMORA_FUZZ_CHECK(terminated(temp.szFirmwareVersion));
    PRISMORA_FUZZ_CHECK(temp.nPixelCount >= 0 && temp.nPixelCount <= 0xFFFF);
    PRISMORA_FUZZ_CHECK(temp.nWavelengthMax >= 0 && temp.nWavelengthMax <= 0xFFFF);
    if (status != SPEC_SUCCESS) return;
    currentRecord() = temp;
    // Parses the firmware text just filled in.
    HidSetWavelengthCompensation(currentRecord(), handle, 0);
    const double firmware = HidFirmwareNumber(temp.szFirmwareVersion);
    PRISMORA_FUZZ_CHECK(std::isfinite(firmware) && firmware >= 0.0 && firmware < 256.0);
}

void driveHidWavelengths(Source& source) {
    Session session;
    const uint16_t productId = chooseMakerProduct(source);
    setHighResolutionMode(source.choose(1) & 1);
    // The upper limit the information reply reported.
    const uint16_t wavelengthMax = source.choose16(900);
    source.plugIn(kMakerVendor, productId);
    void* handle = openMakerInstrument(productId);
    if (handle == nullptr) return;
    SpecDeviceRecord& r = currentRecord();
    SpecMW_ApplyModelDefaults(r);
    r.nWavelengthMax = wavelengthMax;
    r.bPresent = 1;

    const int status = BuildWavelengthArray(&r);
    if (status == SPEC_SUCCESS) {
        PRISMORA_FUZZ_CHECK(r.nPixelCount == r.nWavelengthEntries);
        PRISMORA_FUZZ_CHECK(r.nFirstUsablePixel >= 0 && r.nPixelCount >= 0);
        PRISMORA_FUZZ_CHECK(r.nFirstUsablePixel + r.nPixelCount <= r.nRawPixelCount);
        PRISMORA_FUZZ_CHECK(r.nDarkPixelStart >= 0 && r.nDarkPixelStart < r.nRawPixelCount);
        PRISMORA_FUZZ_CHECK((r.pWavelengths != nullptr) == (r.nPixelCount > 0));
    } else {
        PRISMORA_FUZZ_CHECK(r.pWavelengths == nullptr);
    }
    int32_t pixels = 0;
    SpecMW_GetNumberOfPixels(currentRecord(), handle, &pixels);
    std::vector<double> out(static_cast<size_t>(std::max(pixels, 1)), -1.0);
    const int copied = HidGetWavelengths(currentRecord(), handle, out.data());
    if (copied == SPEC_SUCCESS && pixels > 0) {
        const double upper = r.nWavelengthMax != 0 ? r.nWavelengthMax : r.fWavelengthMin;
        // The first handed-out wavelength is the first usable pixel's; the
        // others are the table values after it (taken to be contiguous).
        PRISMORA_FUZZ_CHECK(out[0] >= r.fWavelengthMin && out[0] <= upper);
        for (double w : out) PRISMORA_FUZZ_CHECK(std::isfinite(w) && w >= 0.0);
    }
    SpecMW_RefreshWavelengths(currentRecord(), handle);
    PRISMORA_FUZZ_CHECK(r.vWavelengths.size() == static_cast<size_t>(std::max(r.nPixelCount, 0)));
}

void driveHidSpectrum(Source& source) {
    Session session;
    const uint16_t productId = chooseMakerProduct(source);
    setHighResolutionMode(source.choose(1) & 1);
    // Record values that the information reply and the wavelength table set.
    const int32_t firstUsable = source.choose16(48);
    const int32_t darkStart = source.choose16(1);
    const int32_t pixelCount = source.choose16(1500);
    const int32_t scans = 1 + source.choose(1) % 4;
    const int32_t boxcar = source.choose(1) % 8;
    const bool dark = source.choose(0) & 1;
    setUseDarkPixelCorrection(source.choose(1) & 1);
    source.plugIn(kMakerVendor, productId);
    void* handle = openMakerInstrument(productId);
    if (handle == nullptr) return;
    SpecDeviceRecord& r = currentRecord();
    SpecMW_ApplyModelDefaults(r);
    r.bPresent = 1;
    r.nFirstUsablePixel = firstUsable;
    r.nDarkPixelStart = darkStart;
    r.nPixelCount = pixelCount;
    r.settings.nScansToAverage = scans;
    r.settings.nBoxcarWidth = boxcar;

    std::vector<double> out(static_cast<size_t>(std::max(pixelCount, 1)), -1.0);
    const int status = SpecMW_ReadSpectra(currentRecord(), handle, out.data(), dark);
    if (status == SPEC_SUCCESS) {
        for (int32_t k = 0; k < pixelCount; ++k)
            PRISMORA_FUZZ_CHECK(std::isfinite(out[static_cast<size_t>(k)]));
        PRISMORA_FUZZ_CHECK(std::isfinite(r.fDarkLevel) && r.fDarkLevel >= 0.0 &&
                            r.fDarkLevel <= 5000.0);
    }
}

}  // namespace prismora::fuzz
