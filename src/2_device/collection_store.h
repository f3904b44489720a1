// The collection store: the small shared object through which the background
// collection thread hands the latest calibrated spectrum to the host, and
// through which the lifecycle and the calibrated layer start, pause and stop
// that thread.  Each operation takes the store's mutex for exactly the
// access it makes; the mutex is never held while waiting for anything else.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace prismora {

// nThreadState values
inline constexpr int32_t kThreadNone = 0;
inline constexpr int32_t kThreadRunning = 1;
inline constexpr int32_t kThreadStopRequested = 2;
inline constexpr int32_t kThreadEnded = 3;
// nCollectionState values
inline constexpr int32_t kCollectionOff = 0;
inline constexpr int32_t kCollectionOn = 1;
inline constexpr int32_t kCollectionPaused = 2;
inline constexpr int32_t kCollectionFailed = 3;

struct SpecCollectedSpectrum {
    std::vector<double> pValues;  // nCount calibrated values
    int64_t nTimestamp = 0;       // 100-ns ticks since 1970-01-01 00:00 UTC
    int32_t nCount = 0;
    // Index, in the wavelength table, of the pixel whose value is
    // pValues[0]; value k belongs to pixel nFirstPixel + k.
    int32_t nFirstPixel = 0;
};

class SpecDataCollectionStore {
public:
    static std::shared_ptr<SpecDataCollectionStore> create();

    int32_t threadState() const;
    void setThreadState(int32_t state);
    int32_t collectionState() const;
    void setCollectionState(int32_t state);

    // For the collection thread at its start: sets nThreadState to 1 and
    // returns true, unless a stop was requested before the thread got this
    // far (the state is no longer 0); it is then set to 3 and false is
    // returned.  A thread that is stopped before it has begun thus ends
    // instead of overwriting the request.
    bool beginRunning();
    // For the collection thread: true while nThreadState is 1; otherwise
    // sets it to 3 (in the same hold of the mutex) and returns false.
    bool keepRunning();

    // Replaces the latest record (the replaced one is freed).
    void replaceLatest(SpecCollectedSpectrum record);
    // A private copy of the latest record, if there is one.
    std::optional<SpecCollectedSpectrum> copyLatest() const;
    // The latest record's nFirstPixel, if there is a record.
    std::optional<int32_t> latestFirstPixel() const;

    // Around fork() (the current record's store only; see StoreSlot).
    void lockForFork() { mutex.lock(); }
    void unlockAfterFork() { mutex.unlock(); }

private:
    mutable std::mutex mutex;
    int32_t nThreadState = kThreadNone;
    int32_t nCollectionState = kCollectionOff;
    std::unique_ptr<SpecCollectedSpectrum> pLatest;
};

// Worker of SpecHL_GetCalibratedSpectraFromStore: reads `store` (the
// current record's, taken from its slot) without the device lock.
int SpecMW_GetCalibratedSpectraFromStore(const std::shared_ptr<SpecDataCollectionStore>& store,
                                         double* pValues, int* pnCount, int64_t* pnTimestampMs);

// Worker of SpecExt_GetStoreFirstPixel: the first pixel of the latest
// record of `store`, without the device lock.  0; SPEC_ERR_INVALID_ARGUMENT
// for a null pointer; SPEC_ERR_FAILED (with *firstPixel 0) when there is no
// record (or no store).
int SpecMW_GetStoreFirstPixel(const std::shared_ptr<SpecDataCollectionStore>& store,
                              int* firstPixel);

}  // namespace prismora
