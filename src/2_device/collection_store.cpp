#include "2_device/collection_store.h"

#include "PrismoraSDK.h"
#include "2_device/device_record.h"

#include <algorithm>

namespace prismora {

std::shared_ptr<SpecDataCollectionStore> SpecDataCollectionStore::create() {
    return std::make_shared<SpecDataCollectionStore>();
}

int32_t SpecDataCollectionStore::threadState() const {
    std::lock_guard<std::mutex> lock(mutex);
    return nThreadState;
}

void SpecDataCollectionStore::setThreadState(int32_t state) {
    std::lock_guard<std::mutex> lock(mutex);
    nThreadState = state;
}

int32_t SpecDataCollectionStore::collectionState() const {
    std::lock_guard<std::mutex> lock(mutex);
    return nCollectionState;
}

void SpecDataCollectionStore::setCollectionState(int32_t state) {
    std::lock_guard<std::mutex> lock(mutex);
    nCollectionState = state;
}

bool SpecDataCollectionStore::beginRunning() {
    std::lock_guard<std::mutex> lock(mutex);
    if (nThreadState == kThreadNone) {
        nThreadState = kThreadRunning;
        return true;
    }
    nThreadState = kThreadEnded;
    return false;
}

bool SpecDataCollectionStore::keepRunning() {
    std::lock_guard<std::mutex> lock(mutex);
    if (nThreadState == kThreadRunning) return true;
    nThreadState = kThreadEnded;
    return false;
}

void SpecDataCollectionStore::replaceLatest(SpecCollectedSpectrum record) {
    auto next = std::make_unique<SpecCollectedSpectrum>(std::move(record));
    {
        std::lock_guard<std::mutex> lock(mutex);
        pLatest.swap(next);
    }
    // the replaced record is freed here, outside the mutex
}

std::optional<SpecCollectedSpectrum> SpecDataCollectionStore::copyLatest() const {
    std::lock_guard<std::mutex> lock(mutex);
    if (!pLatest) return std::nullopt;
    return *pLatest;
}

std::optional<int32_t> SpecDataCollectionStore::latestFirstPixel() const {
    std::lock_guard<std::mutex> lock(mutex);
    if (!pLatest) return std::nullopt;
    return pLatest->nFirstPixel;
}

int SpecMW_GetCalibratedSpectraFromStore(const std::shared_ptr<SpecDataCollectionStore>& store,
                                         double* pValues, int* pnCount, int64_t* pnTimestampMs) {
    if (pValues == nullptr || pnCount == nullptr || pnTimestampMs == nullptr)
        return SPEC_ERR_INVALID_ARGUMENT;

    // Copy under the store's mutex; write the caller's memory afterwards.
    std::optional<SpecCollectedSpectrum> latest;
    if (store) latest = store->copyLatest();

    *pnCount = 0;
    // A collection that failed before its first record is reported as
    // failed, not as "nothing yet" (which it would then stay for ever).
    if (!latest)
        return store && store->collectionState() == kCollectionFailed ? SPEC_ERR_COLLECTION_STOPPED
                                                                       : SPEC_SUCCESS;

    const int32_t count = std::max<int32_t>(
        0, std::min<int32_t>(latest->nCount, static_cast<int32_t>(latest->pValues.size())));
    *pnCount = count;
    *pnTimestampMs = latest->nTimestamp / 10000;
    std::copy_n(latest->pValues.begin(), count, pValues);

    if (store->collectionState() == kCollectionFailed) return SPEC_ERR_COLLECTION_STOPPED;
    return store->threadState() == kThreadRunning ? SPEC_SUCCESS : SPEC_ERR_NOT_SUPPORTED;
}

int SpecMW_GetStoreFirstPixel(const std::shared_ptr<SpecDataCollectionStore>& store,
                              int* firstPixel) {
    if (firstPixel == nullptr) return SPEC_ERR_INVALID_ARGUMENT;
    *firstPixel = 0;
    const std::optional<int32_t> first = store ? store->latestFirstPixel() : std::nullopt;
    if (!first) return SPEC_ERR_FAILED;
    *firstPixel = *first;
    return SPEC_SUCCESS;
}

}  // namespace prismora
