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
    {
        std::lock_guard<std::mutex> lock(mutex);
        nThreadState = state;
    }
    changed.notify_all();
}

int32_t SpecDataCollectionStore::collectionState() const {
    std::lock_guard<std::mutex> lock(mutex);
    return nCollectionState;
}

void SpecDataCollectionStore::setCollectionState(int32_t state) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        nCollectionState = state;
    }
    changed.notify_all();
}

void SpecDataCollectionStore::requestStop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        nCollectionState = kCollectionOff;
        nThreadState = kThreadStopRequested;
    }
    changed.notify_all();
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
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (nThreadState == kThreadRunning) return true;
        nThreadState = kThreadEnded;
    }
    changed.notify_all();
    return false;
}

int64_t SpecDataCollectionStore::replaceLatest(SpecCollectedSpectrum record) {
    auto next = std::make_unique<SpecCollectedSpectrum>(std::move(record));
    int64_t sequence = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        next->nSequence = sequence = ++nLastSequence;
        pLatest.swap(next);
    }
    changed.notify_all();
    // the replaced record is freed here, outside the mutex
    return sequence;
}

int SpecDataCollectionStore::waitForNewer(int64_t after,
                                          clock::SteadyClock::time_point deadline) const {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (pLatest && pLatest->nSequence > after) return SPEC_SUCCESS;
        if (nCollectionState == kCollectionFailed) return SPEC_ERR_COLLECTION_STOPPED;
        // No thread will put a record in: it was asked to stop or has ended,
        // or none was ever started (a store that initialisation made has
        // collection on before its thread begins; that one is waited for).
        const bool noThread = nThreadState == kThreadStopRequested ||
                              nThreadState == kThreadEnded ||
                              (nThreadState == kThreadNone && nCollectionState == kCollectionOff);
        if (noThread) return SPEC_ERR_NOT_SUPPORTED;
        if (clock::SteadyClock::now() >= deadline) return SPEC_ERR_WAIT_TIMEOUT;
        changed.wait_until(lock, deadline);
    }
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

namespace prismora {

int SpecMW_ReadStoreRecord(const std::shared_ptr<SpecDataCollectionStore>& store,
                           double* pValues, int capacity, SpecExtStoreRecord* record) {
    if (pValues == nullptr || record == nullptr || capacity < 0) return SPEC_ERR_INVALID_ARGUMENT;

    // One copy under the store's mutex: values, count, first pixel,
    // timestamp and sequence all belong to the same record.
    std::optional<SpecCollectedSpectrum> latest;
    if (store) latest = store->copyLatest();
    const int32_t count =
        latest ? std::max<int32_t>(0, std::min<int32_t>(latest->nCount,
                                                         static_cast<int32_t>(latest->pValues.size())))
               : 0;
    if (count > capacity) return SPEC_ERR_INVALID_ARGUMENT;

    SpecExtStoreRecord out{};
    if (latest) {
        out.nSequence = latest->nSequence;
        out.nTimestampMs = latest->nTimestamp / 10000;
        out.nTimestampTicks = latest->nTimestamp;
        out.nCount = count;
        out.nFirstPixel = latest->nFirstPixel;
        std::copy_n(latest->pValues.begin(), count, pValues);
    }
    *record = out;
    if (!latest)
        return store && store->collectionState() == kCollectionFailed ? SPEC_ERR_COLLECTION_STOPPED
                                                                       : SPEC_SUCCESS;
    if (store->collectionState() == kCollectionFailed) return SPEC_ERR_COLLECTION_STOPPED;
    return store->threadState() == kThreadRunning ? SPEC_SUCCESS : SPEC_ERR_NOT_SUPPORTED;
}

int SpecMW_WaitForStoreRecord(const std::shared_ptr<SpecDataCollectionStore>& store,
                              int64_t afterSequence, int timeoutMs) {
    if (timeoutMs < 0) return SPEC_ERR_INVALID_ARGUMENT;
    if (!store) return SPEC_ERR_NOT_SUPPORTED;
    return store->waitForNewer(afterSequence, clock::deadlineAfter(timeoutMs));
}

}  // namespace prismora
