#include "PrismoraSDK.h"
#include "2_device/collection_store.h"
#include "2_device/device_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace prismora {
namespace {

class StoreRead : public ::testing::Test {
protected:
    void SetUp() override {
        SpecMW_ResetDeviceRecord(currentRecord());
        store = currentRecord().spDataStore.get();
    }
    int read() {
        count = -1;
        timestampMs = -1;
        return SpecHL_GetCalibratedSpectraFromStore(nullptr, values, &count, &timestampMs);
    }
    void putRecord(std::vector<double> v, int64_t ticks, int32_t firstPixel = 0) {
        SpecCollectedSpectrum rec;
        rec.nCount = static_cast<int32_t>(v.size());
        rec.pValues = std::move(v);
        rec.nTimestamp = ticks;
        rec.nFirstPixel = firstPixel;
        store->replaceLatest(std::move(rec));
    }
    std::shared_ptr<SpecDataCollectionStore> store;
    double values[8] = {};
    int count = -1;
    int64_t timestampMs = -1;
};

TEST_F(StoreRead, FreshStoreReadsAsSuccessWithNothing) {
    EXPECT_EQ(read(), SPEC_SUCCESS);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(timestampMs, -1) << "the timestamp is written only when a record exists";
}

TEST_F(StoreRead, CollectionFailedBeforeItsFirstRecordReadsAsMinusEight) {
    store->setCollectionState(kCollectionFailed);
    store->setThreadState(kThreadEnded);
    EXPECT_EQ(read(), SPEC_ERR_COLLECTION_STOPPED);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(timestampMs, -1) << "no record, no timestamp";
}

TEST_F(StoreRead, FirstPixelIsTheLatestRecords) {
    int first = -5;
    EXPECT_EQ(SpecExt_GetStoreFirstPixel(nullptr, &first), SPEC_ERR_FAILED) << "no record yet";
    EXPECT_EQ(first, 0);
    EXPECT_EQ(SpecExt_GetStoreFirstPixel(nullptr, nullptr), SPEC_ERR_INVALID_ARGUMENT);
    putRecord({1.0, 2.0}, 10'000, 37);
    EXPECT_EQ(SpecExt_GetStoreFirstPixel(nullptr, &first), SPEC_SUCCESS);
    EXPECT_EQ(first, 37);
    putRecord({3.0}, 20'000, 0);
    EXPECT_EQ(SpecExt_GetStoreFirstPixel(nullptr, &first), SPEC_SUCCESS);
    EXPECT_EQ(first, 0) << "the record that replaced it";
}

struct StatusCase {
    int32_t threadState;
    int32_t collectionState;
    int expected;
};

class StoreStatus : public StoreRead, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StoreStatus, ReportsTheStateOfTheCollectionWithTheLastRecord) {
    const StatusCase c = GetParam();
    putRecord({1.5, 2.5, 3.5}, 17'000'000'000'000'000);
    store->setThreadState(c.threadState);
    store->setCollectionState(c.collectionState);
    EXPECT_EQ(read(), c.expected);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(timestampMs, 1'700'000'000'000);
    EXPECT_EQ(values[2], 3.5);
    // The whole-record read reports the same state with the same record.
    double whole[3] = {};
    SpecExtStoreRecord rec{};
    EXPECT_EQ(SpecExt_ReadStoreRecord(nullptr, whole, 3, &rec), c.expected);
    EXPECT_EQ(rec.nCount, 3);
    EXPECT_EQ(rec.nTimestampMs, 1'700'000'000'000);
    EXPECT_EQ(whole[2], 3.5);
}

INSTANTIATE_TEST_SUITE_P(
    States, StoreStatus,
    ::testing::Values(StatusCase{kThreadRunning, kCollectionOn, SPEC_SUCCESS},
                      StatusCase{kThreadRunning, kCollectionPaused, SPEC_SUCCESS},
                      StatusCase{kThreadRunning, kCollectionFailed, SPEC_ERR_COLLECTION_STOPPED},
                      StatusCase{kThreadEnded, kCollectionFailed, SPEC_ERR_COLLECTION_STOPPED},
                      StatusCase{kThreadNone, kCollectionOn, SPEC_ERR_NOT_SUPPORTED},
                      StatusCase{kThreadStopRequested, kCollectionOff, SPEC_ERR_NOT_SUPPORTED},
                      StatusCase{kThreadEnded, kCollectionOn, SPEC_ERR_NOT_SUPPORTED}),
    [](const auto& info) {
        return "thread" + std::to_string(info.param.threadState) + "_collection" +
               std::to_string(info.param.collectionState);
    });

TEST_F(StoreRead, TimestampDropsTheRemainderAndReadsDoNotConsume) {
    putRecord({4.0}, 12'345'678);
    store->setThreadState(kThreadRunning);
    EXPECT_EQ(read(), SPEC_SUCCESS);
    EXPECT_EQ(timestampMs, 1234);
    const double first = values[0];
    EXPECT_EQ(read(), SPEC_SUCCESS);
    EXPECT_EQ(values[0], first);
    EXPECT_EQ(timestampMs, 1234);
    putRecord({5.0, 6.0}, 20'000);
    EXPECT_EQ(read(), SPEC_SUCCESS);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(values[1], 6.0);
    EXPECT_EQ(timestampMs, 2);
}

TEST_F(StoreRead, NullPointersAreRefused) {
    int64_t ts = 0;
    int n = 0;
    EXPECT_EQ(SpecHL_GetCalibratedSpectraFromStore(nullptr, nullptr, &n, &ts),
              SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SpecHL_GetCalibratedSpectraFromStore(nullptr, values, nullptr, &ts),
              SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SpecHL_GetCalibratedSpectraFromStore(nullptr, values, &n, nullptr),
              SPEC_ERR_INVALID_ARGUMENT);
}

TEST_F(StoreRead, WholeRecordCarriesTheSequenceTheStoreGaveIt) {
    SpecExtStoreRecord rec{};
    rec.nSequence = -1;
    EXPECT_EQ(SpecExt_ReadStoreRecord(nullptr, values, 8, &rec), SPEC_SUCCESS);
    EXPECT_EQ(rec.nSequence, 0) << "no record yet";
    EXPECT_EQ(rec.nCount, 0);
    store->setThreadState(kThreadRunning);
    for (int64_t k = 1; k <= 3; ++k) {
        putRecord(std::vector<double>(static_cast<size_t>(k), 0.5 * static_cast<double>(k)),
                  k * 10'000'123, static_cast<int32_t>(10 + k));
        ASSERT_EQ(SpecExt_ReadStoreRecord(nullptr, values, 8, &rec), SPEC_SUCCESS);
        EXPECT_EQ(rec.nSequence, k);
        EXPECT_EQ(rec.nCount, k);
        EXPECT_EQ(rec.nFirstPixel, 10 + k);
        EXPECT_EQ(rec.nTimestampTicks, k * 10'000'123);
        EXPECT_EQ(rec.nTimestampMs, k * 1000);
        EXPECT_EQ(values[k - 1], 0.5 * static_cast<double>(k));
    }
    // A fresh store (a new initialisation) numbers from 1 again.
    SpecMW_ResetDeviceRecord(currentRecord());
    store = currentRecord().spDataStore.get();
    putRecord({1.0}, 1);
    ASSERT_EQ(SpecExt_ReadStoreRecord(nullptr, values, 8, &rec), SPEC_ERR_NOT_SUPPORTED);
    EXPECT_EQ(rec.nSequence, 1);
}

TEST_F(StoreRead, WholeRecordReadRefusesBadArgumentsAndWritesNothing) {
    putRecord({1.0, 2.0, 3.0}, 10'000, 4);
    struct Case {
        bool values;
        int capacity;
        bool record;
    };
    for (const Case c : {Case{false, 8, true}, Case{true, 8, false}, Case{true, -1, true},
                         Case{true, 2, true}, Case{true, 0, true}}) {
        double v[8] = {9, 9, 9, 9, 9, 9, 9, 9};
        SpecExtStoreRecord rec{};
        rec.nSequence = rec.nCount = rec.nFirstPixel = 77;
        EXPECT_EQ(SpecExt_ReadStoreRecord(nullptr, c.values ? v : nullptr, c.capacity,
                                          c.record ? &rec : nullptr),
                  SPEC_ERR_INVALID_ARGUMENT)
            << "capacity " << c.capacity;
        EXPECT_EQ(v[0], 9.0);
        EXPECT_EQ(rec.nSequence, 77);
        EXPECT_EQ(rec.nCount, 77);
    }
    double v[3];
    SpecExtStoreRecord rec{};
    EXPECT_EQ(SpecExt_ReadStoreRecord(nullptr, v, 3, &rec), SPEC_ERR_NOT_SUPPORTED)
        << "an exact fit is enough";
    EXPECT_EQ(rec.nCount, 3);
}

struct WaitCase {
    int32_t threadState;
    int32_t collectionState;
    int64_t after;  // wait for a record newer than this (the store holds sequence 1 or none)
    bool record;
    int expected;
};

class StoreWait : public StoreRead, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(StoreWait, AnswersAtOnceOrAfterTheTimeOut) {
    const WaitCase c = GetParam();
    if (c.record) putRecord({1.0}, 1);
    store->setThreadState(c.threadState);
    store->setCollectionState(c.collectionState);
    EXPECT_EQ(SpecExt_WaitForStoreRecord(nullptr, c.after, 0), c.expected);
    EXPECT_EQ(SpecExt_WaitForStoreRecord(nullptr, c.after, 20), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    States, StoreWait,
    ::testing::Values(
        WaitCase{kThreadRunning, kCollectionOn, 0, true, SPEC_SUCCESS},
        WaitCase{kThreadRunning, kCollectionOn, 1, true, SPEC_ERR_WAIT_TIMEOUT},
        WaitCase{kThreadRunning, kCollectionOn, 0, false, SPEC_ERR_WAIT_TIMEOUT},
        WaitCase{kThreadRunning, kCollectionPaused, 1, true, SPEC_ERR_WAIT_TIMEOUT},
        WaitCase{kThreadNone, kCollectionOn, 0, false, SPEC_ERR_WAIT_TIMEOUT},
        WaitCase{kThreadNone, kCollectionOff, 0, false, SPEC_ERR_NOT_SUPPORTED},
        WaitCase{kThreadStopRequested, kCollectionOff, 1, true, SPEC_ERR_NOT_SUPPORTED},
        WaitCase{kThreadEnded, kCollectionOn, 0, false, SPEC_ERR_NOT_SUPPORTED},
        WaitCase{kThreadEnded, kCollectionFailed, 1, true, SPEC_ERR_COLLECTION_STOPPED},
        WaitCase{kThreadEnded, kCollectionFailed, 0, true, SPEC_SUCCESS}),
    [](const auto& info) {
        return "case" + std::to_string(info.index);
    });

TEST_F(StoreRead, WaitRefusesANegativeTimeOut) {
    store->setThreadState(kThreadRunning);
    EXPECT_EQ(SpecExt_WaitForStoreRecord(nullptr, 0, -1), SPEC_ERR_INVALID_ARGUMENT);
}

TEST_F(StoreRead, EveryWaiterIsReleasedByARecordOrByTheEndOfTheCollection) {
    // Waiters with a time-out far beyond the test's run: each must be woken,
    // never left to its time-out.
    constexpr int kLong = 600'000;
    struct Case {
        void (*release)(SpecDataCollectionStore&);
        int expected;
    };
    const Case cases[] = {
        {[](SpecDataCollectionStore& s) {
             SpecCollectedSpectrum r;
             r.pValues = {1.0};
             r.nCount = 1;
             s.replaceLatest(std::move(r));
         },
         SPEC_SUCCESS},
        {[](SpecDataCollectionStore& s) {
             s.setCollectionState(kCollectionOff);
             s.setThreadState(kThreadStopRequested);
         },
         SPEC_ERR_NOT_SUPPORTED},
        {[](SpecDataCollectionStore& s) {
             s.setCollectionState(kCollectionFailed);
             s.setThreadState(kThreadEnded);
         },
         SPEC_ERR_COLLECTION_STOPPED},
    };
    for (const Case& c : cases) {
        SpecMW_ResetDeviceRecord(currentRecord());
        store = currentRecord().spDataStore.get();
        store->setCollectionState(kCollectionOn);
        store->setThreadState(kThreadRunning);
        std::atomic<int> waiting{0};
        std::vector<int> results(4, 99);
        std::vector<std::thread> waiters;
        for (int& result : results)
            waiters.emplace_back([&] {
                ++waiting;
                result = SpecExt_WaitForStoreRecord(nullptr, 0, kLong);
            });
        while (waiting.load() < 4) std::this_thread::yield();
        c.release(*store);
        for (auto& t : waiters) t.join();
        for (int result : results) EXPECT_EQ(result, c.expected);
    }
    SpecMW_ResetDeviceRecord(currentRecord());
}

TEST(CollectionStore, ReadsWithoutAnyStoreBeforeTheFirstReset) {
    double v[1];
    int n = -1;
    int64_t ts = -1;
    EXPECT_EQ(SpecHL_GetCalibratedSpectraFromStore(nullptr, v, &n, &ts), SPEC_SUCCESS);
    EXPECT_EQ(n, 0);
    int first = -5;
    EXPECT_EQ(SpecExt_GetStoreFirstPixel(nullptr, &first), SPEC_ERR_FAILED);
    EXPECT_EQ(first, 0);
}

TEST(CollectionStore, ReaderKeepsTheStoreAliveWhileTheRecordReplacesIt) {
    // A writer replacing records and the record's store while readers copy:
    // the store outlives the record's reference (run under the thread
    // sanitizer in CI).
    SpecMW_ResetDeviceRecord(currentRecord());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            auto store = currentRecord().spDataStore.get();
            SpecCollectedSpectrum rec;
            rec.pValues.assign(4, static_cast<double>(i));
            rec.nCount = 4;
            rec.nTimestamp = i;
            store->replaceLatest(std::move(rec));
            store->setThreadState(kThreadRunning);
            if (i % 100 == 0) currentRecord().spDataStore.set(SpecDataCollectionStore::create());
        }
        stop = true;
    });
    int reads = 0;
    do {
        double v[4];
        int n = 0;
        int64_t ts = 0;
        const int status = SpecHL_GetCalibratedSpectraFromStore(nullptr, v, &n, &ts);
        ASSERT_TRUE(status == SPEC_SUCCESS || status == SPEC_ERR_NOT_SUPPORTED);
        if (n == 4) {
            ASSERT_EQ(v[0], v[3]) << "a record is copied whole";
        }
        ++reads;
    } while (!stop);
    writer.join();
    EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace prismora
