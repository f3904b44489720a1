// Background collection on simulated instruments: the thread keeps the
// latest calibrated spectrum in the store, pauses for a sample time search,
// ends on a failed step, and a record holds exactly the collection window's
// values.
#include "1_common/clock.h"
#include "6_calibration/collection.h"
#include "support/log_capture.h"
#include "support/sim_device_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace prismora::test {
namespace {

constexpr double kSentinel = -12345.0;

struct StoreRead {
    int status = -100;
    int count = -1;
    int64_t timestampMs = -1;
    std::vector<double> values;
};

double bandAbsorbance(double nm) {
    const double d = nm - 520.0;
    return std::exp(-4.0 * std::log(2.0) * d * d / (40.0 * 40.0));
}

class Collection : public SimDeviceTest {
protected:
    StoreRead readStore() {
        StoreRead r;
        r.values.assign(static_cast<size_t>(pixels_), kSentinel);
        r.status = SpecHL_GetCalibratedSpectraFromStore(device_, r.values.data(), &r.count,
                                                        &r.timestampMs);
        return r;
    }
    void* start(uint16_t vendor = kSimMakerVendor, uint16_t pid = 9) {
        void* h = connectAndInitialise(vendor, pid);
        if (h == nullptr) return nullptr;
        pixels_ = pixelCount();
        const auto s = store();
        EXPECT_TRUE(waitFor([&] { return s->threadState() == kThreadRunning; }, 2000))
            << "the collection thread has begun";
        return h;
    }
    // Dark and reference of channel 1 at the searched time, then channel 1
    // marked calibrated so that the thread collects it.
    void calibrateChannelOne() {
        ASSERT_EQ(Spec_SetActiveChannel(device_, 1), SPEC_SUCCESS);
        params_ = params(400, 800);
        int ms = 0;
        ASSERT_EQ(SpecHL_OneStepCalibration(device_, &params_, &ms), SPEC_SUCCESS);
        ASSERT_EQ(Spec_SetActiveChannelCalibrationState(device_, 1), SPEC_SUCCESS);
    }
    // Waits until the store holds a record newer than `afterMs`.
    bool waitForRecordAfter(int64_t afterMs, double nominalMs = 20000) {
        return waitFor([&] { return readStore().timestampMs > afterMs; }, nominalMs);
    }
    static void sleepNominal(double ms) {
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms * clock::timeScale()));
    }
    static std::shared_ptr<SpecDataCollectionStore> store() {
        return withRecord([](SpecDeviceRecord& r) { return r.spDataStore.get(); });
    }
    // Pixels inside the settings' collection window, bounds truncated.
    std::vector<size_t> collectionWindowPixels() {
        const auto [lo, hi] = withRecord([](SpecDeviceRecord& r) {
            return std::pair(std::trunc(r.settings.fWavelengthWindowMin),
                             std::trunc(r.settings.fWavelengthWindowMax));
        });
        std::vector<size_t> in;
        const std::vector<double> wl = wavelengths();
        for (size_t i = 0; i < wl.size(); ++i)
            if (wl[i] >= lo && wl[i] <= hi) in.push_back(i);
        return in;
    }

    int pixels_ = 0;
    SpecHLSampleParams params_{};
};

TEST_F(Collection, FreshRecordsAboutEveryTwoHundredMilliseconds) {
    ASSERT_NE(start(), nullptr);
    calibrateChannelOne();
    const size_t expectedCount = collectionWindowPixels().size();
    // Close to real time, so that the host's own work (logging, decoding, a
    // sanitizer's checks on a busy machine) stays small beside the
    // instrument's time: the upper bound below leaves a second of real time
    // for it in every period.
    constexpr double kScale = 0.5;
    ASSERT_EQ(SpecSim_SetTimeScale(kScale), SPEC_SUCCESS);
    ASSERT_EQ(Spec_SetScansToAverage(device_, 1), SPEC_SUCCESS);  // one scan per record

    // Another thread polls the store and notes when each new record appears.
    constexpr int kRecords = 8;
    std::vector<StoreRead> seen;
    std::vector<std::chrono::steady_clock::time_point> when;
    std::atomic<bool> failed{false};
    std::thread reader([&] {
        int64_t last = -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (static_cast<int>(seen.size()) < kRecords && std::chrono::steady_clock::now() < deadline) {
            StoreRead r = readStore();
            if (r.status != SPEC_SUCCESS) failed = true;
            if (r.count > 0 && r.timestampMs != last) {
                last = r.timestampMs;
                when.push_back(std::chrono::steady_clock::now());
                seen.push_back(std::move(r));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    reader.join();
    EXPECT_FALSE(failed) << "every read while the thread collects returns 0";
    ASSERT_EQ(static_cast<int>(seen.size()), kRecords);

    const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    for (size_t k = 0; k < seen.size(); ++k) {
        EXPECT_EQ(seen[k].count, static_cast<int>(expectedCount));
        if (k > 0) {
            EXPECT_GT(seen[k].timestampMs, seen[k - 1].timestampMs);
        }
        EXPECT_NEAR(static_cast<double>(seen[k].timestampMs), static_cast<double>(nowMs), 60000.0)
            << "milliseconds since 1970";
        double sum = 0;
        for (int i = 0; i < seen[k].count; ++i) sum += std::fabs(seen[k].values[static_cast<size_t>(i)]);
        EXPECT_LT(sum / seen[k].count, 0.05) << "a blank reads as absorbance 0";
    }
    // In the instrument's time: one 100 ms pause and one single-scan
    // acquisition (about 60 ms integration and 56 ms transfer), so a little
    // over 200 ms; the bounds are generous.
    const double nominalPeriod =
        std::chrono::duration<double, std::milli>(when.back() - when.front()).count() / kScale /
        (kRecords - 1);
    EXPECT_GT(nominalPeriod, 150.0);
    EXPECT_LT(nominalPeriod, 2000.0);
}

TEST_F(Collection, SampleTimeSearchPausesRecordsUntilAReference) {
    ASSERT_NE(start(), nullptr);
    // The host's calls meet collection steps at the device lock.
    ASSERT_EQ(SpecSim_SetTimeScale(kContentionTimeScale), SPEC_SUCCESS);
    calibrateChannelOne();
    ASSERT_TRUE(waitForRecordAfter(0));

    int ms = 0;
    ASSERT_EQ(SpecHL_FindOptimalSampleTime(device_, &params_, &ms, nullptr), SPEC_SUCCESS);
    EXPECT_EQ(store()->collectionState(), kCollectionPaused);
    // A step that had already read the collection state before the pause
    // may still store one record; give it time to finish (half a second of
    // real time: a step takes milliseconds, even on a busy machine).
    sleepNominal(5000);
    const StoreRead before = readStore();
    ASSERT_GT(before.count, 0);
    sleepNominal(2000);  // some seven collection periods
    const StoreRead during = readStore();
    EXPECT_EQ(during.status, SPEC_SUCCESS) << "the thread still runs";
    EXPECT_EQ(during.timestampMs, before.timestampMs) << "no new record while paused";
    EXPECT_EQ(during.values, before.values);

    params_.nSampleTime = ms;
    ASSERT_EQ(SpecHL_SetRefSample(device_, &params_, false), SPEC_SUCCESS);
    EXPECT_TRUE(waitForRecordAfter(before.timestampMs)) << "collecting again after the reference";
}

TEST_F(Collection, AStepThatWaitedForTheLockWhileCollectionWasPausedStoresNothing) {
    ASSERT_NE(start(), nullptr);
    ASSERT_EQ(Spec_SetActiveChannel(device_, 3), SPEC_SUCCESS);  // calibrated once active
    ASSERT_TRUE(waitForRecordAfter(0));
    const auto s = store();
    // Real time, so that the thread waits its whole 100 ms for the lock
    // while this test acts.
    ASSERT_EQ(SpecSim_SetTimeScale(1.0), SPEC_SUCCESS);

    // The thread has seen collection on and queues for the lock; meanwhile
    // collection is paused, as a search does under the lock.
    ASSERT_TRUE(SpecDeviceLock().TryLock(kExportLockLimitMs));
    const bool queued = waitFor([] { return SpecDeviceLock().waiting() == 1; }, 5000);
    const StoreRead before = readStore();
    s->setCollectionState(kCollectionPaused);
    SpecDeviceLock().Unlock();  // handed to the waiting collection thread
    ASSERT_TRUE(queued) << "the collection thread waited for the lock";
    // Taken back once the thread's turn is over.
    ASSERT_TRUE(SpecDeviceLock().TryLock(kExportLockLimitMs));
    SpecDeviceLock().Unlock();
    const StoreRead after = readStore();
    EXPECT_EQ(after.timestampMs, before.timestampMs) << "no record after the pause";
    EXPECT_EQ(after.status, SPEC_SUCCESS) << "the thread still runs";
}

TEST_F(Collection, MissingReferenceEndsTheThreadWithMinusEight) {
    ASSERT_NE(start(), nullptr);
    ASSERT_EQ(Spec_SetActiveChannel(device_, 1), SPEC_SUCCESS);
    ASSERT_EQ(Spec_SetActiveChannelCalibrationState(device_, 1), SPEC_SUCCESS);  // no samples
    ASSERT_TRUE(waitFor([&] { return readStore().status == SPEC_ERR_COLLECTION_STOPPED; }, 20000));
    const StoreRead r = readStore();
    EXPECT_EQ(r.count, 1) << "the record of the failed step";
    EXPECT_GT(r.values[0], 3.0) << "the first in-window pixel, uncalibrated";
    EXPECT_EQ(r.values[1], kSentinel);
    const auto s = store();
    EXPECT_EQ(s->collectionState(), kCollectionFailed);
    EXPECT_TRUE(waitFor([&] { return s->threadState() == kThreadEnded; }, 2000));
}

TEST_F(Collection, UncalibratedChannelStoresNothing) {
    ASSERT_NE(start(), nullptr);
    ASSERT_EQ(Spec_SetActiveChannel(device_, 1), SPEC_SUCCESS);  // not calibrated
    sleepNominal(1500);
    const StoreRead r = readStore();
    EXPECT_EQ(r.status, SPEC_SUCCESS);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.timestampMs, -1) << "not written without a record";
    EXPECT_EQ(store()->threadState(), kThreadRunning);

    // The same thread collects as soon as the channel is calibrated
    // (channel 3 is, once active).
    ASSERT_EQ(Spec_SetActiveChannel(device_, 3), SPEC_SUCCESS);
    EXPECT_TRUE(waitForRecordAfter(0));
    EXPECT_EQ(readStore().status, SPEC_SUCCESS);
}

// A dark and reference taken before a detector correction was switched on
// would give wrong values under it: the records carry none (NaN) while the
// thread goes on, and have them again once the corrections match.
TEST_F(Collection, RecordsUnderOtherCorrectionsThanTheSamplesCarryNoValues) {
    ASSERT_NE(start(kSimOceanVendor, 0x1012), nullptr);
    calibrateChannelOne();
    // The next record after the latest one now: its count and how many of
    // its values are numbers.
    std::vector<double> values(static_cast<size_t>(pixels_));
    auto next = [&](int* finite) {
        SpecExtStoreRecord r{};
        EXPECT_EQ(SpecExt_ReadStoreRecord(nullptr, values.data(), pixels_, &r), SPEC_SUCCESS);
        EXPECT_EQ(SpecExt_WaitForStoreRecord(nullptr, r.nSequence, 20000), SPEC_SUCCESS);
        EXPECT_EQ(SpecExt_ReadStoreRecord(nullptr, values.data(), pixels_, &r), SPEC_SUCCESS);
        *finite = 0;
        for (int i = 0; i < r.nCount; ++i) *finite += std::isfinite(values[static_cast<size_t>(i)]);
        return r.nCount;
    };
    int finite = -1;
    const int count = next(&finite);
    ASSERT_GT(count, 0);
    EXPECT_EQ(finite, count);

    ASSERT_EQ(SpecExt_SetNonlinearityCorrection(device_, 1), SPEC_SUCCESS);
    EXPECT_EQ(next(&finite), count);
    EXPECT_EQ(finite, 0);
    EXPECT_EQ(store()->threadState(), kThreadRunning);

    ASSERT_EQ(SpecExt_SetNonlinearityCorrection(device_, 0), SPEC_SUCCESS);
    EXPECT_EQ(next(&finite), count);
    EXPECT_EQ(finite, count);
}

TEST_F(Collection, OneOffStepWithoutAThreadIsReadWithMinusEleven) {
    ASSERT_NE(connect(kSimMakerVendor, 9), nullptr);  // not initialised: no thread
    pixels_ = pixelCount();
    const size_t expected = collectionWindowPixels().size();

    ASSERT_EQ(Spec_SetActiveChannel(device_, 1), SPEC_SUCCESS);
    int count = -5;
    EXPECT_EQ(SpecHL_GetCalibratedSpectraThreadFunction(device_, true, &count), SPEC_SUCCESS);
    EXPECT_EQ(count, -5) << "uncalibrated: nothing collected, the count not written";
    EXPECT_EQ(readStore().count, 0);

    ASSERT_EQ(Spec_SetActiveChannel(device_, 3), SPEC_SUCCESS);
    LogCapture log;
    EXPECT_EQ(SpecHL_GetCalibratedSpectraThreadFunction(device_, true, &count), SPEC_SUCCESS);
    const auto lines = log.lines();
    EXPECT_GE(findLine(lines, "SpecHL_GetCalibratedSpectraThreadFunction"), 0);
    EXPECT_EQ(count, static_cast<int>(expected));
    const StoreRead r = readStore();
    EXPECT_EQ(r.status, SPEC_ERR_NOT_SUPPORTED) << "a record, but no thread running";
    EXPECT_EQ(r.count, static_cast<int>(expected));
    for (int i = 0; i < r.count; ++i) {
        ASSERT_GE(r.values[static_cast<size_t>(i)], -0.1);
        ASSERT_LE(r.values[static_cast<size_t>(i)], 1.1) << "relative intensity";
    }

    // Missing samples: a record of one value, -6.
    ASSERT_EQ(Spec_SetActiveChannel(device_, 1), SPEC_SUCCESS);
    ASSERT_EQ(Spec_SetActiveChannelCalibrationState(device_, 1), SPEC_SUCCESS);
    EXPECT_EQ(SpecHL_GetCalibratedSpectraThreadFunction(device_, true, &count),
              SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(count, 1);
    const StoreRead one = readStore();
    EXPECT_EQ(one.status, SPEC_ERR_NOT_SUPPORTED);
    EXPECT_EQ(one.count, 1);

    ASSERT_TRUE(SpecDeviceLock().TryLock(kExportLockLimitMs));
    EXPECT_EQ(SpecHL_GetCalibratedSpectraThreadFunction(device_, true, &count),
              SPEC_ERR_LOCK_TIMEOUT);
    SpecDeviceLock().Unlock();
}

TEST_F(Collection, UnplugDuringCollectionEndsItCleanly) {
    ASSERT_NE(start(), nullptr);
    ASSERT_EQ(Spec_SetActiveChannel(device_, 3), SPEC_SUCCESS);
    ASSERT_TRUE(waitForRecordAfter(0));
    const StoreRead before = readStore();

    LogCapture log;
    ASSERT_EQ(SpecSim_SetFault(simId_, "unplug"), SPEC_SUCCESS);
    ASSERT_TRUE(waitFor([&] { return readStore().status == SPEC_ERR_COLLECTION_STOPPED; }, 20000));
    EXPECT_GE(findLine(log.lines(), "GOT MAJOR ERROR DEVICE GONE"), 0);
    const auto s = store();
    EXPECT_TRUE(waitFor([&] { return s->threadState() == kThreadEnded; }, 2000));
    const StoreRead after = readStore();
    EXPECT_GT(after.count, 0) << "the last good record stays readable";
    EXPECT_GE(after.timestampMs, before.timestampMs);
    EXPECT_EQ(withRecord([](SpecDeviceRecord& r) { return r.bPresent; }), 0);
    // Termination (in the teardown) joins the ended thread without waiting.
}

// --- readers and waiters of the store ---------------------------------------------------

// How one reader ended, and what it saw on the way.
struct ReaderLog {
    int endStatus = 99;
    int records = 0;
    std::string fault;  // empty while every record was whole and in order
};

// Waits record after record, reads each whole and checks it: a higher
// sequence than the last one, the count the collection window gives, the
// values finite and nothing written past them, a second read of the same
// record identical.  Ends on the first wait that is not 0.
ReaderLog followStore(int pixels, int expectedCount, std::atomic<int>& begun) {
    ReaderLog log;
    // Far beyond the round's length: a waiter that is not woken by the end
    // of the collection comes back with the time-out and fails the case.
    constexpr int kLongWaitMs = 2'000'000;
    int64_t last = 0;
    std::vector<double> a(static_cast<size_t>(pixels) + 1), b(a.size());
    for (;;) {
        const int status = SpecExt_WaitForStoreRecord(nullptr, last, kLongWaitMs);
        if (status != SPEC_SUCCESS) {
            log.endStatus = status;
            return log;
        }
        std::fill(a.begin(), a.end(), kSentinel);
        SpecExtStoreRecord first{}, again{};
        const int readStatus = SpecExt_ReadStoreRecord(nullptr, a.data(), pixels, &first);
        if (readStatus != SPEC_SUCCESS && readStatus != SPEC_ERR_COLLECTION_STOPPED &&
            readStatus != SPEC_ERR_NOT_SUPPORTED) {
            log.fault = "read status " + std::to_string(readStatus);
            return log;
        }
        if (first.nSequence == 0) continue;  // the store was replaced: a new one, empty
        if (first.nSequence <= last && last != 0) {
            // A termination gave the record a fresh store that a new
            // collection (another round) has not reached yet: not this
            // reader's concern; any other step back is a fault.
            log.fault = "sequence " + std::to_string(first.nSequence) + " after " +
                        std::to_string(last);
            return log;
        }
        if (first.nCount != expectedCount) log.fault = "count " + std::to_string(first.nCount);
        for (int i = 0; i < first.nCount; ++i)
            if (!std::isfinite(a[static_cast<size_t>(i)])) log.fault = "value not finite";
        if (a[static_cast<size_t>(pixels)] != kSentinel) log.fault = "written past the capacity";
        if (SpecExt_ReadStoreRecord(nullptr, b.data(), pixels, &again) >= SPEC_ERR_NOT_SUPPORTED &&
            again.nSequence == first.nSequence &&
            (again.nTimestampTicks != first.nTimestampTicks ||
             !std::equal(a.begin(), a.begin() + first.nCount, b.begin())))
            log.fault = "one record read twice differs";
        if (!log.fault.empty()) return log;
        last = first.nSequence;
        if (log.records++ == 0) ++begun;
    }
}

// Several readers wait on the store while the collection thread stores
// records, and the collection ends at a random moment: by termination or by
// a failing instrument.  Every waiter must come back at once with the
// status of the end (a lost wake-up leaves one waiting into its time-out),
// and every record it read must be whole.
TEST_F(Collection, WaitersFollowEveryRecordAndAreReleasedByTheEnd) {
    std::mt19937 random(std::random_device{}());
    struct Round {
        bool terminate;  // else the instrument is unplugged
        int expected;
    };
    const Round rounds[] = {{true, SPEC_ERR_NOT_SUPPORTED}, {false, SPEC_ERR_COLLECTION_STOPPED},
                            {true, SPEC_ERR_NOT_SUPPORTED}, {false, SPEC_ERR_COLLECTION_STOPPED}};
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.terminate ? "terminated" : "unplugged");
        ASSERT_NE(start(), nullptr);
        ASSERT_EQ(Spec_SetActiveChannel(device_, 3), SPEC_SUCCESS);
        ASSERT_EQ(Spec_SetScansToAverage(device_, 1), SPEC_SUCCESS);
        const int expectedCount = static_cast<int>(collectionWindowPixels().size());
        constexpr int kReaders = 4;
        std::vector<ReaderLog> logs(kReaders);
        std::vector<std::thread> readers;
        std::atomic<int> begun{0};
        for (ReaderLog& log : logs)
            readers.emplace_back(
                [&, pixels = pixels_] { log = followStore(pixels, expectedCount, begun); });
        // Every reader has its first record; then the collection ends at a
        // random moment.
        const bool allBegun = waitFor([&] { return begun.load() == kReaders; }, 20000);
        sleepNominal(std::uniform_int_distribution<int>(0, 900)(random));
        if (round.terminate) {
            EXPECT_EQ(Spec_TerminateDevice(device_), SPEC_SUCCESS);
        } else {
            EXPECT_EQ(SpecSim_SetFault(simId_, "unplug"), SPEC_SUCCESS);
        }
        for (auto& t : readers) t.join();
        EXPECT_TRUE(allBegun);
        for (const ReaderLog& log : logs) {
            EXPECT_EQ(log.fault, "");
            EXPECT_EQ(log.endStatus, round.expected);
            EXPECT_GE(log.records, 1) << "every reader saw the first record";
        }
        if (!round.terminate) {
            EXPECT_EQ(Spec_TerminateDevice(device_), SPEC_SUCCESS);
        }
        SpecSim_Detach(simId_);
        simId_ = 0;
        device_ = nullptr;
    }
}

// --- what a record holds ------------------------------------------------------------------

struct WindowCase {
    uint16_t vendor, pid;
    int channel;
    double lo, hi;  // collection window; NAN keeps the model's
};

class CollectionWindow : public Collection, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(CollectionWindow, RecordHoldsExactlyTheInWindowValuesInPixelOrder) {
    const WindowCase c = GetParam();
    ASSERT_NE(connect(c.vendor, c.pid), nullptr);
    pixels_ = pixelCount();
    ASSERT_EQ(Spec_SetActiveChannel(device_, c.channel), SPEC_SUCCESS);
    if (c.channel == 0) {
        ASSERT_EQ(Spec_SetActiveChannelCalibrationState(device_, 1), SPEC_SUCCESS);
    }
    if (c.channel == 1) {
        params_ = params(300, 1100);
        int ms = 0;
        ASSERT_EQ(SpecHL_OneStepCalibration(device_, &params_, &ms), SPEC_SUCCESS);
        ASSERT_EQ(Spec_SetActiveChannelCalibrationState(device_, 1), SPEC_SUCCESS);
        ASSERT_EQ(SpecSim_SetSample(simId_, 520, 40, 1.0), SPEC_SUCCESS);
    }
    if (!std::isnan(c.lo)) {
        withRecord([&](SpecDeviceRecord& r) {
            r.settings.fWavelengthWindowMin = c.lo;
            r.settings.fWavelengthWindowMax = c.hi;
        });
    }
    const std::vector<size_t> in = collectionWindowPixels();
    ASSERT_FALSE(in.empty());
    const std::vector<double> wl = wavelengths();
    int maxIntensity = 0;
    ASSERT_EQ(Spec_GetMaximumIntensity(device_, &maxIntensity), SPEC_SUCCESS);

    int count = 0;
    ASSERT_EQ(SpecHL_GetCalibratedSpectraThreadFunction(device_, true, &count), SPEC_SUCCESS);
    EXPECT_EQ(count, static_cast<int>(in.size()));
    const StoreRead r = readStore();
    ASSERT_EQ(r.count, static_cast<int>(in.size()));
    for (size_t j = 0; j < in.size(); ++j) {
        const double v = r.values[j];
        ASSERT_FALSE(std::isnan(v)) << "value " << j << " at " << wl[in[j]] << " nm";
        if (c.channel == 1)
            ASSERT_NEAR(v, bandAbsorbance(wl[in[j]]), 0.05) << "value " << j << " at " << wl[in[j]] << " nm";
        else if (c.channel == 3)
            ASSERT_TRUE(v >= -0.1 && v <= 1.1) << "relative intensity " << v;
        else
            ASSERT_LE(v, maxIntensity) << "counts";
    }
    if (in.size() < r.values.size()) {
        EXPECT_EQ(r.values[in.size()], kSentinel) << "nothing beyond the count";
    }

    // Which wavelengths the record covers: value j is pixel first + j.
    int first = -1;
    ASSERT_EQ(SpecExt_GetStoreFirstPixel(device_, &first), SPEC_SUCCESS);
    ASSERT_EQ(first, static_cast<int>(in.front()));
    EXPECT_EQ(in.back() - in.front() + 1, in.size()) << "the in-window pixels follow one another";
    if (std::isnan(c.lo) && c.vendor == kSimOceanVendor) {
        EXPECT_GT(first, 0) << "these models' windows start above their first pixel";
    }
    if (c.channel == 1) {
        size_t top = 0;
        for (size_t j = 1; j < in.size(); ++j)
            if (r.values[j] > r.values[top]) top = j;
        EXPECT_NEAR(wl[static_cast<size_t>(first) + top], 520.0, 2.0) << "the band's peak";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, CollectionWindow,
    ::testing::Values(
        // bounds truncated to whole nm; the window starts well past the first pixel
        WindowCase{kSimMakerVendor, 9, 1, 500.7, 560.9},
        WindowCase{kSimMakerVendor, 9, 1, 470.2, 600.0},
        WindowCase{kSimMakerVendor, 9, 1, NAN, NAN},  // the model's window: every pixel
        WindowCase{kSimOceanVendor, 0x1002, 1, 505.5, 540.5},
        // the models' own windows, which start above their first pixel
        WindowCase{kSimOceanVendor, 0x1022, 1, NAN, NAN},
        WindowCase{kSimOceanVendor, 0x1014, 1, NAN, NAN},
        // more pixels than 2000: the whole detector of a 3840-pixel model
        WindowCase{kSimOceanVendor, 0x1012, 3, 0.0, 5000.0},
        WindowCase{kSimOceanVendor, 0x1022, 0, 0.0, 5000.0}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
}  // namespace prismora::test
