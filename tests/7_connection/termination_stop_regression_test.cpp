// Regression (seen under ThreadSanitizer in the collection stress test):
// termination asked the collection thread to stop twice, once through the
// record's store and once through the store the thread follows, which are
// normally the same store.  A thread that saw the first request ended at
// once and wrote "ended"; the second request then overwrote that with
// "stop requested", and as nothing was left to answer it the state stayed
// so after the join.  The same happened to a thread that had ended on its
// own before termination came.  Termination now asks each store once and
// marks the followed store ended once the thread is joined.
#include "2_device/collection_store.h"
#include "2_device/device_record.h"
#include "7_connection/termination.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace prismora {
namespace {

TEST(TerminationStopRegression, AThreadThatEndedOnItsOwnIsReportedEnded) {
    SpecDeviceRecord& r = currentRecord();
    SpecMW_ResetDeviceRecord(r);
    const auto store = SpecDataCollectionStore::create();
    r.spDataStore.set(store);
    ASSERT_TRUE(store->beginRunning());
    auto thread = std::make_shared<CollectionThread>();
    thread->store = store;
    // Ends at once, as after a failed collection step.
    thread->thread = std::thread([store] {
        store->setCollectionState(kCollectionFailed);
        store->setThreadState(kThreadEnded);
    });
    thread->thread.join();
    thread->thread = std::thread([] {});  // joinable, already done
    r.pCollectionThread = std::move(thread);

    stopCollectionThread();
    EXPECT_EQ(store->threadState(), kThreadEnded);
    EXPECT_EQ(store->collectionState(), kCollectionOff);
    SpecMW_ResetDeviceRecord(r);
}

TEST(TerminationStopRegression, AReplacedStoreIsAskedToo) {
    // The thread follows the store it started with, not the record's newer one.
    SpecDeviceRecord& r = currentRecord();
    SpecMW_ResetDeviceRecord(r);
    const auto followed = SpecDataCollectionStore::create();
    ASSERT_TRUE(followed->beginRunning());
    auto thread = std::make_shared<CollectionThread>();
    thread->store = followed;
    // Ends as soon as it sees the request, as the collection thread does.
    thread->thread = std::thread([followed] {
        while (followed->keepRunning()) std::this_thread::yield();
    });
    r.pCollectionThread = std::move(thread);
    const auto newer = SpecDataCollectionStore::create();
    r.spDataStore.set(newer);

    stopCollectionThread();
    EXPECT_EQ(followed->threadState(), kThreadEnded);
    EXPECT_EQ(newer->threadState(), kThreadStopRequested);
    EXPECT_EQ(newer->collectionState(), kCollectionOff);
    SpecMW_ResetDeviceRecord(r);
}

}  // namespace
}  // namespace prismora
