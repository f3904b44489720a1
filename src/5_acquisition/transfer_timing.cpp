#include "5_acquisition/transfer_timing.h"

#include "PrismoraSDK.h"
#include "5_acquisition/device_controls.h"
#include "5_acquisition/spectrum_acquisition.h"
#include "1_common/log.h"
#include "1_common/clock.h"
#include "2_device/device_record.h"

#include <algorithm>
#include <vector>

namespace prismora {
namespace {

constexpr uint32_t kFirstTimeUs = 40000;
constexpr uint32_t kSecondTimeUs = 90000;
constexpr double kTimeDifferenceMs = 50.0;
constexpr double kFirstTimeMs = 40.0;
constexpr size_t kMinimumBuffer = 2000;

// Duration of one single-scan acquisition in whole milliseconds.  Measured
// in the instrument's nominal time, so the model is the same at any time
// scale.
double timedAcquisition(SpecDeviceRecord& record, void* handle, std::vector<double>& buffer,
                        int* status) {
    const int64_t start = clock::nominalTicks();
    *status = SpecMW_ReadSpectra(record, handle, buffer.data(), false);
    const int64_t end = clock::nominalTicks();
    return static_cast<double>((end - start) / 10000);
}

}  // namespace

int MeasureTransferTiming(SpecDeviceRecord& record) {
    void* handle = record.hDevice;
    const SpecChannelState* active = record.activeChannel();
    const uint32_t rememberedTime = active ? active->nChannelSampleTime : 0;
    const int32_t rememberedScans = record.settings.nScansToAverage;
    // One value per pixel: at least the usual 2000, more for the larger models.
    std::vector<double> buffer(
        std::max<size_t>(kMinimumBuffer, static_cast<size_t>(std::max(record.nPixelCount, 0))));

    SpecMW_SetIntegrationTime(record, handle, kFirstTimeUs);
    record.settings.nScansToAverage = 1;
    int status = SPEC_SUCCESS;
    const double t1 = timedAcquisition(record, handle, buffer, &status);
    SpecLogf(" Spectra Time 1 was: %f", t1 / 1000.0);

    SpecMW_SetIntegrationTime(record, handle, kSecondTimeUs);
    const double t2 = timedAcquisition(record, handle, buffer, &status);
    SpecLogf(" Spectra Time  2 was: %f", t2 / 1000.0);

    const double scale = (t2 - t1) / kTimeDifferenceMs;
    const double overhead = t1 - kFirstTimeMs * scale;
    record.settings.fSpecOverhead = scale;
    record.settings.fTransportTime = overhead;
    SpecLogf("Scalefactor is %f Overhaed is %f", scale, overhead);

    SpecMW_SetIntegrationTime(record, handle, rememberedTime);
    record.settings.nScansToAverage = std::max(rememberedScans, 1);
    return status;
}

}  // namespace prismora
