#include "7_connection/initialisation.h"

#include "PrismoraSDK.h"
#include "1_common/log.h"
#include "6_calibration/collection.h"
#include "2_device/device_record.h"
#include "7_connection/termination.h"
#include "4_protocol/ocean_protocol.h"
#include "5_acquisition/device_controls.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <system_error>

namespace prismora {
namespace {

constexpr uint16_t kHotPixelLimit = 2048;

bool readAcceptableList(const SpecDeviceRecord& record, void* handle,
                        uint16_t (&list)[kOceanHotPixelListSize], int32_t* count) {
    const int status = SpecMW_ReadHotPixelList(record, handle, list, count);
    return status == SPEC_SUCCESS && *count > 0 && list[0] < kHotPixelLimit;
}

void loadHotPixels(SpecDeviceRecord& record, void* handle) {
    record.pHotPixels.reset();
    record.nHotPixelCount = 0;
    uint16_t list[kOceanHotPixelListSize] = {};
    int32_t count = 0;
    const int status = SpecMW_ReadHotPixelList(record, handle, list, &count);
    if (status != SPEC_SUCCESS || count <= 0) return;
    if (list[0] >= kHotPixelLimit && !readAcceptableList(record, handle, list, &count)) return;
    count = std::min<int32_t>(count, kOceanHotPixelListSize);
    record.pHotPixels = std::make_shared<uint16_t[]>(static_cast<size_t>(count));
    std::copy_n(list, count, record.pHotPixels.get());
    record.nHotPixelCount = count;
}

}  // namespace

int InitializeDevice(void* handle) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    // Only the current connection is initialised: a stale handle would start
    // a collection on an instrument that is no longer open, whose first
    // failing step marks the current one gone.
    if (!isCurrentHandle(handle)) return SPEC_ERR_FAILED;
    SpecDeviceRecord& record = currentRecord();
    int status = SPEC_SUCCESS;
    if (record.bInitialized == 1) {
        status = SPEC_ERR_ALREADY_INITIALIZED;
    } else if (record.nVendorId != kMakerVendorId) {
        // The initialise command returns the instrument to normal mode.
        record.nTriggerMode = SPEC_TRIGGER_NORMAL;
        status = OOInitializeDevice(record, handle);
        loadHotPixels(record, handle);
        // The initialise command puts the instrument back to its own
        // integration time; the active channel's time, which the record
        // reports and the spectra are read at, is sent again.  The result
        // stays the start-up's own: an instrument that fails this command
        // fails the next spectrum request too, which reports it.
        if (const SpecChannelState* active = record.activeChannel(); active && record.bPresent) {
            (void)SpecMW_SendIntegrationTime(record, handle, active->nChannelSampleTime);
        }
    }

    // Never two collection threads on one instrument: an earlier one that
    // still runs is stopped and joined first.
    stopCollectionThread();

    const auto store = SpecDataCollectionStore::create();
    record.spDataStore.set(store);
    record.bPresent = 1;
    record.bInitialized = 1;
    SpecLogWrite("Setting presence to true in InitializeDevice");
    try {
        // Collection on, then the thread on that store.
        record.pCollectionThread = BackgroundCollection::start(
            store, [&record, handle](const std::shared_ptr<SpecDataCollectionStore>& followed) {
                CollectionThreadMain(record, handle, followed);
            });
    } catch (const std::system_error&) {
        return SPEC_ERR_FAILED;
    }
    return status;
}

}  // namespace prismora
