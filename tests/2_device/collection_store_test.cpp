#include "PrismoraSDK.h"
#include "2_device/collection_store.h"
#include "2_device/device_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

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
