#include "7_connection/initialisation.h"

#include "PrismoraSDK.h"
#include "1_common/log.h"
#include "6_calibration/collection.h"
#include "2_device/device_record.h"
#include "7_connection/termination.h"
#include "4_protocol/ocean_protocol.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace prismora {
namespace {

constexpr uint16_t kHotPixelLimit = 2048;

bool readAcceptableList(void* handle, uint16_t (&list)[kOceanHotPixelListSize], int32_t* count) {
    const int status = SpecMW_ReadHotPixelList(handle, list, count);
    return status == SPEC_SUCCESS && *count > 0 && list[0] < kHotPixelLimit;
}

void loadHotPixels(void* handle) {
    SpecDeviceRecord& r = currentRecord();
    r.pHotPixels.reset();
    r.nHotPixelCount = 0;
    uint16_t list[kOceanHotPixelListSize] = {};
    int32_t count = 0;
    const int status = SpecMW_ReadHotPixelList(handle, list, &count);
    if (status != SPEC_SUCCESS || count <= 0) return;
    if (list[0] >= kHotPixelLimit && !readAcceptableList(handle, list, &count)) return;
    count = std::min<int32_t>(count, kOceanHotPixelListSize);
    r.pHotPixels = std::make_shared<uint16_t[]>(static_cast<size_t>(count));
    std::copy_n(list, count, r.pHotPixels.get());
    r.nHotPixelCount = count;
}

}  // namespace

int InitializeDevice(void* handle) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    // Only the current connection is initialised: a stale handle would start
    // a collection on an instrument that is no longer open, whose first
    // failing step marks the current one gone.
    if (!isCurrentHandle(handle)) return SPEC_ERR_FAILED;
    SpecDeviceRecord& r = currentRecord();
    int status = SPEC_SUCCESS;
    if (r.bInitialized == 1) {
        status = SPEC_ERR_ALREADY_INITIALIZED;
    } else if (r.nVendorId != kMakerVendorId) {
        status = OOInitializeDevice(handle);
        loadHotPixels(handle);
    }

    // Never two collection threads on one instrument: an earlier one that
    // still runs is stopped and joined first.
    stopCollectionThread();

    const auto store = SpecDataCollectionStore::create();
    r.spDataStore.set(store);
    r.bPresent = 1;
    r.bInitialized = 1;
    SpecLogWrite("Setting presence to true in InitializeDevice");
    store->setCollectionState(kCollectionOn);

    try {
        auto thread = std::make_shared<CollectionThread>();
        thread->store = store;
        thread->thread = std::thread(CollectionThreadMain, handle);
        thread->id = thread->thread.get_id();
        r.pCollectionThread = std::move(thread);
    } catch (const std::system_error&) {
        return SPEC_ERR_FAILED;
    }
    return status;
}

}  // namespace prismora
