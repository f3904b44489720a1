// Calibrated-layer exports (SpecHL_).  The FullParams forms log their own
// name, pack their separate arguments into a parameter block (upper bound of
// the window first) and call the plain export, which logs and locks itself.
#include "PrismoraSDK.h"
#include "8_api/export_frame.h"
#include "6_calibration/calibrated_spectra.h"
#include "6_calibration/collection.h"
#include "2_device/collection_store.h"
#include "6_calibration/one_step_calibration.h"
#include "6_calibration/sample_time_search.h"
#include "6_calibration/samples.h"

using namespace prismora;

namespace {

SpecHLSampleParams packParams(double rangeMax, double rangeMin, int samplesToAverage,
                              int sampleTime, int smoothing) {
    SpecHLSampleParams params{};
    params.nSampleTime = sampleTime;
    params.nWavelengthSmoothing = smoothing;
    params.nSamplesToAverage = samplesToAverage;
    params.fWavelengthRangeMin = rangeMin;
    params.fWavelengthRangeMax = rangeMax;
    return params;
}

void logName(const char* name) {
    guarded(0, [name] {
        SpecLogWrite(name);
        return 0;
    });
}

}  // namespace

extern "C" {

SPEC_API int SpecHL_TakeDarkSample(void* device, const SpecHLSampleParams* params,
                                   bool bCopyToPairedChannel, bool bLampOffForDark) {
    return deviceExport("SpecHL_TakeDarkSample", [&] {
        return SpecMW_TakeDarkSample(currentRecord(), device, params, bCopyToPairedChannel,
                                     bLampOffForDark);
    });
}

SPEC_API int SpecHL_TakeDarkSampleFullParams(void* device, double fWavelengthRangeMax,
                                             double fWavelengthRangeMin, int nSamplesToAverage,
                                             int nSampleTime, int nWavelengthSmoothing,
                                             bool bCopyToPairedChannel, bool bLampOffForDark) {
    logName("SpecHL_TakeDarkSampleFullParams");
    const SpecHLSampleParams params = packParams(fWavelengthRangeMax, fWavelengthRangeMin,
                                                 nSamplesToAverage, nSampleTime,
                                                 nWavelengthSmoothing);
    return SpecHL_TakeDarkSample(device, &params, bCopyToPairedChannel, bLampOffForDark);
}

SPEC_API int SpecHL_SetRefSample(void* device, const SpecHLSampleParams* params,
                                 bool bCopyToPairedChannel) {
    return deviceExport("SpecHL_SetRefSample", [&] {
        return SpecMW_SetRefSample(currentRecord(), device, params, bCopyToPairedChannel);
    });
}

SPEC_API int SpecHL_SetRefSampleFullParams(void* device, double fWavelengthRangeMax,
                                           double fWavelengthRangeMin, int nSamplesToAverage,
                                           int nSampleTime, int nWavelengthSmoothing,
                                           bool bCopyToPairedChannel) {
    logName("SpecHL_SetRefSampleFullParams");
    const SpecHLSampleParams params = packParams(fWavelengthRangeMax, fWavelengthRangeMin,
                                                 nSamplesToAverage, nSampleTime,
                                                 nWavelengthSmoothing);
    return SpecHL_SetRefSample(device, &params, bCopyToPairedChannel);
}

SPEC_API int SpecHL_CalibrateIntensity(void* device) {
    logName("SpecHL_CalibrateIntensity");
    // A lock that cannot be had is reported as 0 here.
    return lockedCall(SpecDeviceLock(), SPEC_SUCCESS,
                      [&] { return SpecMW_CalibrateIntensity(currentRecord(), device); });
}

SPEC_API int SpecHL_ScaleDarkSampleTimeToRef(void* /*device: not used*/) {
    // This export writes no log line of its own.
    return lockedCall(SpecDeviceLock(), SPEC_ERR_LOCK_TIMEOUT,
                      [] { return SpecMW_ScaleDarkSampleTimeToRef(currentRecord()); });
}

SPEC_API int SpecHL_GetCalibratedSpectra(void* device, const SpecHLSampleParams* params,
                                         bool bUseDarkAndReference, int nMode, double* pValues,
                                         int* pnCount) {
    return deviceExport("SpecHL_GetCalibratedSpectra", [&] {
        return CalibrateSpectrum(currentRecord(), device, params, bUseDarkAndReference, nMode,
                                 pValues, pnCount);
    });
}

SPEC_API int SpecHL_GetCalibratedSpectraFullParams(
    void* device, double fWavelengthRangeMax, double fWavelengthRangeMin, int nSamplesToAverage,
    int nSampleTime, int nWavelengthSmoothing, bool bUseDarkAndReference, int nMode,
    double* pValues, int* pnCount) {
    logName("SpecHL_GetCalibratedSpectraFullParams");
    const SpecHLSampleParams params = packParams(fWavelengthRangeMax, fWavelengthRangeMin,
                                                 nSamplesToAverage, nSampleTime,
                                                 nWavelengthSmoothing);
    return deviceExport("SpecHL_GetCalibratedSpectra", [&] {
        return CalibrateSpectrum(currentRecord(), device, &params, bUseDarkAndReference, nMode,
                                 pValues, pnCount);
    });
}

SPEC_API int SpecHL_GetCalibratedSingleValues(void* device, const SpecHLSampleParams* params,
                                              bool bUseDarkAndReference, int nMode,
                                              const double* pRequestedWavelengths,
                                              int nWavelengths, double* pValues) {
    return deviceExport("SpecHL_GetCalibratedSingleValues", [&] {
        return SpecMW_GetCalibratedSingleValues(currentRecord(), device, params,
                                                bUseDarkAndReference, nMode, pRequestedWavelengths,
                                                nWavelengths, pValues);
    });
}

SPEC_API int SpecHL_GetCalibratedSingleValuesFullParams(
    void* device, double fWavelengthRangeMax, double fWavelengthRangeMin, int nSamplesToAverage,
    int nSampleTime, int nWavelengthSmoothing, bool bUseDarkAndReference, int nMode,
    const double* pRequestedWavelengths, int nWavelengths, double* pValues) {
    logName("SpecHL_GetCalibratedSingleValuesFullParams");
    const SpecHLSampleParams params = packParams(fWavelengthRangeMax, fWavelengthRangeMin,
                                                 nSamplesToAverage, nSampleTime,
                                                 nWavelengthSmoothing);
    return SpecHL_GetCalibratedSingleValues(device, &params, bUseDarkAndReference, nMode,
                                            pRequestedWavelengths, nWavelengths, pValues);
}

SPEC_API int SpecHL_FindOptimalSampleTime(void* device, const SpecHLSampleParams* params,
                                          int* pnSampleTime,
                                          SpecHLSampleTimeCallback pfnSampleTimeCallback) {
    return guarded(SPEC_ERR_FAILED, [&] {
        return SpecMW_FindOptimalSampleTime(currentRecord(), device, params, pnSampleTime,
                                            pfnSampleTimeCallback);
    });
}

SPEC_API int SpecHL_FindOptimalSampleTimeFullParams(
    void* device, double fWavelengthRangeMax, double fWavelengthRangeMin, int nSamplesToAverage,
    int nSampleTime, int nWavelengthSmoothing, int* pnSampleTime,
    SpecHLSampleTimeCallback pfnSampleTimeCallback) {
    logName("SpecHL_FindOptimalSampleTimeFullParams");
    const SpecHLSampleParams params = packParams(fWavelengthRangeMax, fWavelengthRangeMin,
                                                 nSamplesToAverage, nSampleTime,
                                                 nWavelengthSmoothing);
    return SpecHL_FindOptimalSampleTime(device, &params, pnSampleTime, pfnSampleTimeCallback);
}

SPEC_API int SpecHL_OneStepCalibration(void* device, SpecHLSampleParams* params,
                                       int* pnSampleTime) {
    logName("SpecHL_OneStepCalibration");
    return guarded(SPEC_ERR_FAILED,
                   [&] { return SpecMW_OneStepCalibration(device, params, pnSampleTime); });
}

SPEC_API int SpecHL_OneStepCalibrationFullParams(void* device, double fWavelengthRangeMax,
                                                 double fWavelengthRangeMin,
                                                 int nSamplesToAverage, int nSampleTime,
                                                 int nWavelengthSmoothing, int* pnSampleTime) {
    logName("SpecHL_OneStepCalibrationFullParams");
    SpecHLSampleParams params = packParams(fWavelengthRangeMax, fWavelengthRangeMin,
                                           nSamplesToAverage, nSampleTime, nWavelengthSmoothing);
    return SpecHL_OneStepCalibration(device, &params, pnSampleTime);
}

SPEC_API int SpecHL_GetCalibratedSpectraThreadFunction(void* device, bool bUseDarkAndReference,
                                                       int* pnCount) {
    return deviceExport("SpecHL_GetCalibratedSpectraThreadFunction", [&] {
        return CollectCalibratedSpectrum(currentRecord(), device, bUseDarkAndReference, pnCount);
    });
}

SPEC_API int SpecHL_GetCalibratedSpectraFromStore(void* /*device: not used*/, double* pValues,
                                                  int* pnCount, int64_t* pnTimestampMs) {
    // No log line and no device lock: store readers never wait for an
    // acquisition.
    return guarded(SPEC_ERR_FAILED, [&] {
        return SpecMW_GetCalibratedSpectraFromStore(currentRecord().spDataStore.get(), pValues,
                                                    pnCount, pnTimestampMs);
    });
}

SPEC_API int SpecExt_GetStoreFirstPixel(void* /*device: not used*/, int* firstPixel) {
    // Read with the store, so neither a log line nor the device lock.
    return guarded(SPEC_ERR_FAILED, [&] {
        return SpecMW_GetStoreFirstPixel(currentRecord().spDataStore.get(), firstPixel);
    });
}

SPEC_API int SpecExt_ReadStoreRecord(void* /*device: not used*/, double* pValues, int capacity,
                                     SpecExtStoreRecord* record) {
    // Read with the store, so neither a log line nor the device lock.
    return guarded(SPEC_ERR_FAILED, [&] {
        return SpecMW_ReadStoreRecord(currentRecord().spDataStore.get(), pValues, capacity,
                                      record);
    });
}

SPEC_API int SpecExt_WaitForStoreRecord(void* /*device: not used*/, int64_t afterSequence,
                                        int timeoutMs) {
    // Waits on the store it found: a termination meanwhile replaces the
    // record's store, and the stop it asks of this one wakes the waiter.
    return guarded(SPEC_ERR_FAILED, [&] {
        return SpecMW_WaitForStoreRecord(currentRecord().spDataStore.get(), afterSequence,
                                         timeoutMs);
    });
}

}  // extern "C"
