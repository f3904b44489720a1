// Regression (seen under ThreadSanitizer in the collection stress test):
// termination asked the collection thread to stop twice, once through the
// record's store and once through the store the thread follows, which are
// normally the same store.  A thread that saw the first request ended at
// once and wrote "ended"; the second request then overwrote that with
// "stop requested", and as nothing was left to answer it the state stayed
// so after the join.  The same happened to a thread that had ended on its
// own before termination came.  Termination now asks each store once and
// marks the followed store ended once the thread is joined; the stop is
// written once, in the collection unit (2_device/background_collection.h).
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
    // Ends at once, as after a failed collection step.
    r.pCollectionThread =
        BackgroundCollection::start(store, [](const std::shared_ptr<SpecDataCollectionStore>& s) {
            ASSERT_TRUE(s->beginRunning());
            s->setCollectionState(kCollectionFailed);
            s->setThreadState(kThreadEnded);
        });
    while (store->threadState() != kThreadEnded) std::this_thread::yield();

    stopCollectionThread();
    EXPECT_EQ(r.pCollectionThread, nullptr);
    EXPECT_EQ(store->threadState(), kThreadEnded);
    EXPECT_EQ(store->collectionState(), kCollectionOff);
    SpecMW_ResetDeviceRecord(r);
}

TEST(TerminationStopRegression, AReplacedStoreIsAskedToo) {
    // The thread follows the store it started with, not the record's newer one.
    SpecDeviceRecord& r = currentRecord();
    SpecMW_ResetDeviceRecord(r);
    const auto followed = SpecDataCollectionStore::create();
    // Ends as soon as it sees the request, as the collection thread does.
    r.pCollectionThread = BackgroundCollection::start(
        followed, [](const std::shared_ptr<SpecDataCollectionStore>& s) {
            if (!s->beginRunning()) return;
            while (s->keepRunning()) std::this_thread::yield();
        });
    const auto newer = SpecDataCollectionStore::create();
    r.spDataStore.set(newer);

    stopCollectionThread();
    EXPECT_EQ(followed->threadState(), kThreadEnded);
    EXPECT_EQ(newer->threadState(), kThreadStopRequested);
    EXPECT_EQ(newer->collectionState(), kCollectionOff);
    SpecMW_ResetDeviceRecord(r);
}

TEST(TerminationStopRegression, StoppingTwiceAsksAndJoinsOnce) {
    // Termination, a repeated initialisation and the unit's destructor all
    // stop through the one unit; a second stop must not ask again (the
    // request would stand unanswered) nor join a thread that is gone.
    const auto store = SpecDataCollectionStore::create();
    auto unit = BackgroundCollection::start(store, [](const std::shared_ptr<SpecDataCollectionStore>& s) {
        if (!s->beginRunning()) return;
        while (s->keepRunning()) std::this_thread::yield();
    });
    EXPECT_EQ(store->collectionState(), kCollectionOn) << "collection on before the thread runs";
    EXPECT_EQ(unit->state(), BackgroundCollection::State::Running);
    unit->stop();
    EXPECT_EQ(unit->state(), BackgroundCollection::State::Ended);
    EXPECT_EQ(store->threadState(), kThreadEnded);
    unit->stop();
    EXPECT_EQ(store->threadState(), kThreadEnded) << "not asked again";
    unit.reset();  // the destructor finds it ended
    EXPECT_EQ(store->threadState(), kThreadEnded);
}

}  // namespace
}  // namespace prismora
