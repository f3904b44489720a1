#include "6_calibration/calibrated_spectra.h"

#include "5_acquisition/device_controls.h"
#include "5_acquisition/spectrum_acquisition.h"
#include "1_common/log.h"
#include "6_calibration/calibrated_values.h"
#include "1_common/clock.h"
#include "2_device/device_record.h"
#include "2_device/model_tables.h"
#include "2_device/settings_access.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace prismora {

void logSpectraTime(int64_t startTicks, int64_t endTicks) {
    const int64_t wholeMs = (endTicks - startTicks) / 10000;
    SpecLogf(" SpectraTime was: %f", static_cast<double>(wholeMs) / 1000.0);
}

int CalibrateSpectrum(SpecDeviceRecord& record, void* device, const SpecHLSampleParams* params,
                      bool useDarkAndReference, int mode, double* pValues, int* pnCount) {
    if (pValues == nullptr || pnCount == nullptr || params == nullptr)
        return SPEC_ERR_INVALID_ARGUMENT;
    int32_t pixels = 0;
    if (device != nullptr) SpecMW_GetNumberOfPixels(record, device, &pixels);
    if (*pnCount < pixels) return SPEC_ERR_INVALID_ARGUMENT;

    int status = SpecMW_RefreshWavelengths(record, device);
    if (status != SPEC_SUCCESS) return status;
    const CalibrationPlan plan = planForChannel(record, useDarkAndReference, mode);

    if (record.settings.nScansToAverage < 1) record.settings.nScansToAverage = 1;
    storeBoxcarWidth(record, params->nWavelengthSmoothing);
    const SpecChannelState* channel = record.activeChannel();
    if (channel == nullptr) return SPEC_ERR_INVALID_ARGUMENT;
    // Samples taken with other detector corrections than a spectrum read now
    // would get belong to another measurement: refused, never mixed.
    if (plan.correctionsDiffer) return SPEC_ERR_CORRECTIONS_DIFFER;
    status = SpecMW_SetIntegrationTime(record, device, channel->nChannelSampleTime);
    if (status != SPEC_SUCCESS) return status;

    SpecMW_GetNumberOfPixels(record, device, &pixels);
    *pnCount = pixels;
    const int64_t start = clock::nominalTicks();
    status = SpecMW_ReadSpectra(record, device, pValues, false);
    logSpectraTime(start, clock::nominalTicks());
    if (status != SPEC_SUCCESS) {
        *pnCount = 0;
        if (triggerWaitStatus(status)) return status;
        SpecLogWrite("GOT MAJOR ERROR DEVICE GONE");
        record.bPresent = 0;
        return status;
    }

    const size_t n = std::min(static_cast<size_t>(std::max(pixels, 0)), record.vWavelengths.size());
    int inWindow = 0;
    status = calibratePixels(plan, std::span<const double>(record.vWavelengths.data(), n),
                             params->fWavelengthRangeMin, params->fWavelengthRangeMax,
                             std::span<double>(pValues, n), &inWindow);
    *pnCount = inWindow;
    return status;
}

double singleValueAt(std::span<const double> wavelengths, std::span<const double> values,
                     double windowMin, double windowMax, double w) {
    const size_t n = std::min(wavelengths.size(), values.size());
    std::vector<size_t> in;
    in.reserve(n);
    for (size_t i = 0; i < n; ++i)
        if (inWindow(wavelengths[i], windowMin, windowMax)) in.push_back(i);
    if (in.empty()) return std::numeric_limits<double>::quiet_NaN();

    double result = values[in.back()];
    for (size_t j = 0; j + 1 < in.size(); ++j) {
        const size_t i = in[j];
        const size_t k = in[j + 1];
        if (wavelengths[i] == w) return values[i];
        if (wavelengths[i] < w && w < wavelengths[k])
            return values[i] + (values[k] - values[i]) * (w - wavelengths[i]) /
                                   (wavelengths[k] - wavelengths[i]);
    }
    return result;
}

int SpecMW_GetCalibratedSingleValues(SpecDeviceRecord& record, void* device,
                                     const SpecHLSampleParams* params, bool useDarkAndReference,
                                     int mode, const double* requested, int count, double* out) {
    if (params == nullptr || count < 0 || (count > 0 && (requested == nullptr || out == nullptr)))
        return SPEC_ERR_INVALID_ARGUMENT;
    int status = SpecMW_RefreshWavelengths(record, device);
    if (status != SPEC_SUCCESS) return status;
    int32_t pixels = 0;
    SpecMW_GetNumberOfPixels(record, device, &pixels);
    std::vector<double> work(static_cast<size_t>(std::max(pixels, 0)));
    int inWindowCount = pixels;
    status = CalibrateSpectrum(record, device, params, useDarkAndReference, mode, work.data(),
                               &inWindowCount);
    if (status != SPEC_SUCCESS) return status;
    const std::vector<double>& wl = record.vWavelengths;
    for (int k = 0; k < count; ++k)
        out[k] = singleValueAt(wl, work, params->fWavelengthRangeMin, params->fWavelengthRangeMax,
                               requested[k]);
    return SPEC_SUCCESS;
}

}  // namespace prismora
