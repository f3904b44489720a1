#include "6_calibration/collection.h"

#include "PrismoraSDK.h"
#include "5_acquisition/spectrum_acquisition.h"
#include "1_common/guard.h"
#include "1_common/log.h"
#include "1_common/olx_mutex.h"
#include "1_common/wait_cancel.h"
#include "6_calibration/calibrated_spectra.h"
#include "6_calibration/calibrated_values.h"
#include "1_common/clock.h"
#include "2_device/device_record.h"
#include "2_device/model_tables.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace prismora {
namespace {

// The acquisition buffer holds every pixel of the largest model.
constexpr size_t kMinimumCollectionBuffer = 2000;

}  // namespace

int CollectCalibratedSpectrum(SpecDeviceRecord& record, void* device, bool useDarkAndReference,
                              int* pnCount) {
    const SpecChannelState* channel = record.activeChannel();
    if (channel == nullptr || channel->bCalibrated == 0) return SPEC_SUCCESS;

    int status = SpecMW_RefreshWavelengths(record, device);
    if (status != SPEC_SUCCESS) return status;
    const CalibrationPlan plan = planForChannel(record, useDarkAndReference, kModeRaw);
    if (record.settings.nScansToAverage < 1) record.settings.nScansToAverage = 1;

    int32_t pixels = 0;
    SpecMW_GetNumberOfPixels(record, device, &pixels);
    int localCount = 0;
    int& count = pnCount ? *pnCount : localCount;
    count = pixels;

    const size_t n = static_cast<size_t>(std::max(pixels, 0));
    std::vector<double> work(std::max(kMinimumCollectionBuffer, n));
    const int64_t start = clock::nominalTicks();
    status = SpecMW_ReadSpectra(record, device, work.data(), false);
    logSpectraTime(start, clock::nominalTicks());
    if (status != SPEC_SUCCESS) {
        count = 0;
        if (triggerWaitStatus(status)) return status;
        SpecLogWrite("GOT MAJOR ERROR DEVICE GONE");
        record.bPresent = 0;
        return status;
    }

    // The collection window of the settings, in whole nanometres.
    const double lo = std::trunc(record.settings.fWavelengthWindowMin);
    const double hi = std::trunc(record.settings.fWavelengthWindowMax);
    const size_t m = std::min(n, record.vWavelengths.size());
    int inWindowCount = 0;
    const int calibration =
        calibratePixels(plan, std::span<const double>(record.vWavelengths.data(), m), lo, hi,
                        std::span<double>(work.data(), m), &inWindowCount);
    count = inWindowCount;

    // The record holds the in-window values in pixel order, wherever the
    // window starts, and the index of the first of those pixels, so that a
    // reader can pair value k with wavelength nFirstPixel + k (the wavelength
    // tables increase, so the in-window pixels follow one another).
    SpecCollectedSpectrum collected;
    collected.pValues.reserve(static_cast<size_t>(inWindowCount));
    for (size_t i = 0; i < m && static_cast<int>(collected.pValues.size()) < inWindowCount; ++i) {
        if (!inWindow(record.vWavelengths[i], lo, hi)) continue;
        if (collected.pValues.empty()) collected.nFirstPixel = static_cast<int32_t>(i);
        collected.pValues.push_back(work[i]);
    }
    collected.nCount = static_cast<int32_t>(collected.pValues.size());
    collected.nTimestamp = clock::systemTicks();
    if (auto store = record.spDataStore.get()) store->replaceLatest(std::move(collected));
    return calibration;
}

void CollectionThreadMain(SpecDeviceRecord& record, void* device,
                          const std::shared_ptr<SpecDataCollectionStore>& store) {
    if (device == nullptr || !store) return;
    // Termination (or a repeated initialisation) may have asked this thread
    // to stop before it got here; that request must not be overwritten, or
    // the join waiting for this thread would never end.
    if (!store->beginRunning()) return;
    // A wait for a trigger ends as soon as an export waits for the lock.
    const waits::GiveWayScope giveWay;
    for (;;) {
        if (!store->keepRunning()) break;
        if (store->collectionState() != kCollectionOn) {
            clock::sleepMs(kCollectionPollMs);
            continue;
        }
        int status = SPEC_SUCCESS;
        // In a trigger mode the next request goes out at once after a
        // record, so that the next trigger finds it waiting.
        bool nextAtOnce = false;
        if (SpecDeviceLock().TryLock(kCollectionLockLimitMs)) {
            LockRelease release(SpecDeviceLock());
            // Asked again now that the lock is held: a sample time search
            // that ran meanwhile has paused collection, and its pause must
            // not be followed by a record.
            if (store->collectionState() == kCollectionOn) {
                int count = 0;
                status = guarded(SPEC_ERR_FAILED, [&] {
                    return CollectCalibratedSpectrum(record, device, true, &count);
                });
                const SpecChannelState* channel = record.activeChannel();
                nextAtOnce = status == SPEC_SUCCESS && record.nTriggerMode != SPEC_TRIGGER_NORMAL &&
                             channel != nullptr && channel->bCalibrated != 0;
            }
        }
        if (!nextAtOnce) clock::sleepMs(kCollectionPollMs);
        // In a trigger mode a round without a trigger adds no record and
        // the collection waits again.
        if (status != SPEC_SUCCESS && !triggerWaitStatus(status)) {
            store->setCollectionState(kCollectionFailed);
            store->setThreadState(kThreadEnded);
            break;
        }
    }
}

}  // namespace prismora
