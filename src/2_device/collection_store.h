// The collection store: the small shared object through which the background
// collection thread hands the latest calibrated spectrum to the host, and
// through which the lifecycle and the calibrated layer start, pause and stop
// that thread.  Each operation takes the store's mutex for exactly the
// access it makes; the mutex is never held while waiting for anything else.
#pragma once

#include "PrismoraSDK.h"

#include "1_common/clock.h"

#include <condition_variable>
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
    // 1, 2, 3 ... in the order the store received its records; set by the
    // store when the record is put in (a store lives for one initialisation).
    int64_t nSequence = 0;
};

class SpecDataCollectionStore {
public:
    static std::shared_ptr<SpecDataCollectionStore> create();

    int32_t threadState() const;
    void setThreadState(int32_t state);
    int32_t collectionState() const;
    void setCollectionState(int32_t state);

    // Asks the collection to end: nCollectionState 0 and nThreadState 2 in
    // one hold of the mutex, which wakes every waiter.
    void requestStop();

    // For the collection thread at its start: sets nThreadState to 1 and
    // returns true, unless a stop was requested before the thread got this
    // far (the state is no longer 0); it is then set to 3 and false is
    // returned.  A thread that is stopped before it has begun thus ends
    // instead of overwriting the request.
    bool beginRunning();
    // For the collection thread: true while nThreadState is 1; otherwise
    // sets it to 3 (in the same hold of the mutex) and returns false.
    bool keepRunning();

    // Replaces the latest record (the replaced one is freed); the record
    // gets the next sequence number in the same hold of the mutex, and
    // every waiter is woken.  Returns that sequence number.
    int64_t replaceLatest(SpecCollectedSpectrum record);
    // A private copy of the latest record, if there is one.
    std::optional<SpecCollectedSpectrum> copyLatest() const;
    // The latest record's nFirstPixel, if there is a record.
    std::optional<int32_t> latestFirstPixel() const;

    // Waits until the store holds a record with a sequence number above
    // `after`, the collection no longer runs, or `deadline` (a real time
    // point, 1_common/clock.h) passes.  0 for a newer record (also when the
    // collection has stopped since), SPEC_ERR_COLLECTION_STOPPED when the
    // collection failed, SPEC_ERR_NOT_SUPPORTED when no collection thread
    // runs, SPEC_ERR_WAIT_TIMEOUT when the deadline passed first.  A
    // change of either state word wakes every waiter at once.
    int waitForNewer(int64_t after, clock::SteadyClock::time_point deadline) const;

    // Around fork() (the current record's store only; see StoreSlot).  In
    // the child the condition variable is made afresh: the parent's waiters
    // are not there.
    void lockForFork() { mutex.lock(); }
    void unlockAfterFork() { mutex.unlock(); }
    void remakeInChild() {
        std::destroy_at(&changed);
        std::construct_at(&changed);
        mutex.unlock();
    }

private:
    mutable std::mutex mutex;
    mutable std::condition_variable changed;  // a record or a state word changed
    int64_t nLastSequence = 0;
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

// Worker of SpecExt_ReadStoreRecord: the whole latest record of `store`
// (values, count, first pixel, timestamp, sequence) from one copy made
// under the store's mutex, without the device lock.  Null pointers, a
// negative capacity or one below the record's count: -6 and nothing
// written.  No record: 0 with count and sequence 0.  Otherwise the
// statuses of SpecMW_GetCalibratedSpectraFromStore.
int SpecMW_ReadStoreRecord(const std::shared_ptr<SpecDataCollectionStore>& store,
                           double* pValues, int capacity, SpecExtStoreRecord* record);

// Worker of SpecExt_WaitForStoreRecord (see waitForNewer); a negative
// time-out: -6.  No store: SPEC_ERR_NOT_SUPPORTED.
int SpecMW_WaitForStoreRecord(const std::shared_ptr<SpecDataCollectionStore>& store,
                              int64_t afterSequence, int timeoutMs);

}  // namespace prismora
