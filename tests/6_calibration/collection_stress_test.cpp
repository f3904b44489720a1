// Many host threads calling exports while the collection thread runs, then
// termination, over and over: no deadlock, no lock time-out on a healthy
// instrument, no data race (this suite also runs under ThreadSanitizer).
// While threads contend for the device lock, the time scale leaves its 20 s
// limit seconds of real time, so a busy machine cannot make it run out;
// discovery, with nothing else running, stays fast.
#include "support/sim_device_fixture.h"
#include "support/sim_scope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace prismora::test {
namespace {

constexpr int kRounds = 50;
constexpr int kHostThreads = 4;
constexpr int kCallsPerThread = 5;

class CollectionStress : public SimDeviceTest {
protected:
    // One host thread's mix of exports; every status is recorded.  `pixels`
    // is the instrument's pixel count, the size of every spectrum array.
    void hostCalls(int seed, int pixels) {
        std::vector<double> values(static_cast<size_t>(pixels));
        const SpecHLSampleParams p = params(400, 800);
        for (int k = 0; k < kCallsPerThread; ++k) {
            int status = SPEC_SUCCESS;
            int n = pixels;
            int64_t ts = 0;
            switch ((seed + k) % 6) {
                case 0: status = Spec_GetSpectra(device_, values.data()); break;
                case 1: status = SpecHL_GetCalibratedSpectra(device_, &p, true, 0, values.data(), &n); break;
                case 2: status = SpecHL_GetCalibratedSpectraFromStore(device_, values.data(), &n, &ts); break;
                case 3: status = SpecHL_GetCalibratedSpectraThreadFunction(device_, true, &n); break;
                case 4: {
                    int time = 0;
                    status = Spec_GetIntegrationTime(device_, &time);
                    if (status == SPEC_SUCCESS) status = Spec_SetScansToAverage(device_, 1 + k % 2);
                    break;
                }
                default: {
                    unsigned char state = 0;
                    status = Spec_GetConnectionState(device_, &state);
                    if (status == SPEC_SUCCESS && state != 1) status = -1000;  // reported as lost
                    break;
                }
            }
            std::lock_guard<std::mutex> lock(mutex_);
            statuses_.push_back(status);
        }
    }

    std::mutex mutex_;
    std::vector<int> statuses_;
};

TEST_F(CollectionStress, HostThreadsWhileCollectingThenTerminate) {
    PRISMORA_SKIP_AT_KERNEL_LEVEL("its 2 s lock limits (time scale 0.1) are no margin for emulated transfers under contention");
    // Channel 3 is calibrated once active and needs no samples, so the
    // collection thread acquires throughout.
    ASSERT_NE(connect(kSimMakerVendor, 9), nullptr);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            ASSERT_EQ(SpecSim_SetTimeScale(kTimeScale), SPEC_SUCCESS);
            ASSERT_NE(discover(), nullptr);
        }
        const int pixels = pixelCount();  // before the collection thread runs
        ASSERT_GT(pixels, 0);
        ASSERT_EQ(SpecSim_SetTimeScale(kContentionTimeScale), SPEC_SUCCESS);
        ASSERT_EQ(Spec_InitializeDevice(device_), SPEC_SUCCESS);
        ASSERT_EQ(Spec_SetActiveChannel(device_, 3), SPEC_SUCCESS);
        const auto store = withRecord([](SpecDeviceRecord& r) { return r.spDataStore.get(); });
        // Until the thread has begun, a record is reported with -11.
        ASSERT_TRUE(waitFor([&] { return store->threadState() == kThreadRunning; }, 2000));

        statuses_.clear();
        std::vector<std::thread> hosts;
        for (int t = 0; t < kHostThreads; ++t)
            hosts.emplace_back([this, t, round, pixels] { hostCalls(t + round, pixels); });
        for (std::thread& t : hosts) t.join();

        EXPECT_EQ(std::count(statuses_.begin(), statuses_.end(), SPEC_ERR_LOCK_TIMEOUT), 0);
        for (int status : statuses_) EXPECT_EQ(status, SPEC_SUCCESS);
        EXPECT_EQ(store->collectionState(), kCollectionOn) << "collection never failed";

        ASSERT_EQ(Spec_TerminateDevice(device_), SPEC_SUCCESS);
        device_ = nullptr;
        EXPECT_EQ(store->threadState(), kThreadEnded) << "joined";
        if (HasFailure()) break;
    }
}

TEST_F(CollectionStress, TerminateOrInitialiseAgainRightAfterInitialising) {
    ASSERT_NE(connect(kSimMakerVendor, 9), nullptr);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            ASSERT_NE(discover(), nullptr);
        }
        ASSERT_EQ(Spec_InitializeDevice(device_), SPEC_SUCCESS);
        if (round % 2 == 1) {
            ASSERT_EQ(Spec_InitializeDevice(device_), SPEC_ERR_ALREADY_INITIALIZED);
        }
        // The thread may not have begun; termination must still end it.
        ASSERT_EQ(Spec_TerminateDevice(device_), SPEC_SUCCESS);
        device_ = nullptr;
    }
}

}  // namespace
}  // namespace prismora::test
