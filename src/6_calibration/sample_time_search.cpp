#include "6_calibration/sample_time_search.h"

#include "5_acquisition/device_controls.h"
#include "5_acquisition/spectrum_acquisition.h"
#include "1_common/guard.h"
#include "1_common/log.h"
#include "6_calibration/calibrated_values.h"
#include "6_calibration/samples.h"
#include "2_device/device_record.h"
#include "2_device/model_tables.h"
#include "2_device/settings_access.h"
#include "4_protocol/instrument_protocol.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace prismora {
namespace {

constexpr double kUpperFraction = 0.95;

// Lower end of the target band: higher for the models whose spectra keep
// the dark offset (the maker's 16-bit models).
double lowerFraction(const SpecDeviceRecord& record) {
    return protocolOf(record).keepsDarkOffset(record) ? 0.9 : 0.85;
}

// Largest in-window value, ignoring NaN, starting from 0.
double windowPeak(const std::vector<double>& values, const std::vector<double>& wavelengths,
                  double lo, double hi) {
    double peak = 0.0;
    const size_t n = std::min(values.size(), wavelengths.size());
    for (size_t i = 0; i < n; ++i)
        if (inWindow(wavelengths[i], lo, hi)) peak = std::fmax(peak, values[i]);
    return peak;
}

int search(SpecDeviceRecord& record, void* device, const SpecHLSampleParams& params,
           int* pnSampleTime, SpecHLSampleTimeCallback callback) {
    // Collection pauses until the next reference sample.
    const auto store = record.spDataStore.get();
    if (store) store->setCollectionState(kCollectionPaused);

    int status = SpecMW_RefreshWavelengths(record, device);
    if (status != SPEC_SUCCESS) return status;

    const double lower = lowerFraction(record);
    if (lower == 0.9) SpecLogWrite("found one of our specs");
    const DeviceSettings& s = record.settings;
    int step = initialSearchStep(s.nSampleTimeSearchSpan);
    int t = s.nSampleTimeSearchSpan + s.nMinSampleTime;
    *pnSampleTime = t;
    int32_t pixels = 0;
    SpecMW_GetNumberOfPixels(record, device, &pixels);
    std::vector<double> work(static_cast<size_t>(std::max(pixels, 0)));
    SpecLogf("Starting search for optimal time with starting Time of: %d", t);
    const int rememberedScans = record.settings.nScansToAverage;
    record.settings.nScansToAverage = 1;

    status = SPEC_SUCCESS;
    for (;;) {
        if (callback) callback(static_cast<int>(t / 1000.0));
        storeBoxcarWidth(record, params.nWavelengthSmoothing);
        status = SpecMW_SetIntegrationTime(record, device, static_cast<uint32_t>(t));
        if (status != SPEC_SUCCESS) break;
        SpecLogf("set integration time%d", t);
        status = SpecMW_ReadSpectra(record, device, work.data(), false);
        if (status != SPEC_SUCCESS) break;

        const double range = static_cast<double>(record.nMaxIntensity) - record.fDarkLevel;
        const double low = range * lower;
        const double high = range * kUpperFraction;
        const double peak = windowPeak(work, record.vWavelengths, params.fWavelengthRangeMin,
                                       params.fWavelengthRangeMax);
        double next = 0.0;
        if (peak < low)
            next = std::min(static_cast<double>(t) + step, static_cast<double>(s.nMaxSampleTime));
        else if (peak > high)
            next = std::max(static_cast<double>(t) - step, static_cast<double>(s.nMinSampleTime));
        else
            break;  // in the band: t is the result
        t = static_cast<int>(next);
        *pnSampleTime = t;
        SpecLogf("New Sample Time of: %d", t);
        if (step < 1) break;
        step /= 2;
    }
    restoreScans(record, rememberedScans);
    if (status == SPEC_SUCCESS) *pnSampleTime = static_cast<int>(t / 1000.0);
    return status;
}

}  // namespace

int initialSearchStep(int span) {
    const int half = span / 2;
    if (half <= 1) return 1;
    int step = 1;
    while (step < half && step <= (1 << 29)) step <<= 1;
    return step;
}

int SpecMW_FindOptimalSampleTime(SpecDeviceRecord& record, void* device,
                                 const SpecHLSampleParams* params, int* pnSampleTime,
                                 SpecHLSampleTimeCallback callback) {
    SpecLogWrite("SpecHL_FindOptimalSampleTime");
    SpecLogWrite("In start of find optimal sample time");
    if (params != nullptr) {
        SpecLogf("Params: \n\tnSampleTime: %d", params->nSampleTime);
        SpecLogf("\tnWavelengthSmoothing: %d", params->nWavelengthSmoothing);
        SpecLogf("\tnSamplesToAverage: %d", params->nSamplesToAverage);
        SpecLogf("\tfWavelengthRangeMin: %f", params->fWavelengthRangeMin);
        SpecLogf("\tfWavelengthRangeMax: %f", params->fWavelengthRangeMax);
    }
    return lockedCall(SpecDeviceLock(), SPEC_ERR_LOCK_TIMEOUT, [&] {
        if (params == nullptr || pnSampleTime == nullptr) return SPEC_ERR_INVALID_ARGUMENT;
        return search(record, device, *params, pnSampleTime, callback);
    });
}

}  // namespace prismora
