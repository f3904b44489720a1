// Initialisation of a discovered instrument: the fresh store, the presence
// and initialised flags, the collection thread (never two), and the Ocean
// Optics start-up with its hot-pixel list.
#include "2_device/collection_store.h"
#include "4_sim/sim_ocean_instrument.h"
#include "4_sim/sim_registry.h"
#include "support/log_capture.h"
#include "support/sim_device_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#endif

namespace prismora::test {
namespace {

// Threads of this process.  A sanitizer may add a thread of its own when
// the first thread is started, so counts are compared with a count taken
// while a collection thread runs.
#ifdef _WIN32
int processThreads() {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    int n = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++n;
    ::CloseHandle(snapshot);
    return n;
}
#else
int processThreads() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}
#endif

struct RecordView {
    uint8_t bPresent = 0, bInitialized = 0;
    std::shared_ptr<SpecDataCollectionStore> store;
    std::shared_ptr<BackgroundCollection> thread;
    std::vector<uint16_t> hotPixels;
};

class Initialisation : public SimDeviceTest {
protected:
    static RecordView view() {
        return withRecord([](SpecDeviceRecord& r) {
            RecordView v;
            v.bPresent = r.bPresent;
            v.bInitialized = r.bInitialized;
            v.store = r.spDataStore.get();
            v.thread = r.pCollectionThread;
            for (int i = 0; i < r.nHotPixelCount; ++i) v.hotPixels.push_back(r.pHotPixels[static_cast<size_t>(i)]);
            return v;
        });
    }
    // Bulk writes of the instrument whose bytes begin with `bytes` (trace
    // lines "W <endpoint> <bytes...>").
    int writesStartingWith(const std::string& bytes) {
        std::vector<char> buffer(1 << 22);
        const int n = SpecSim_GetTrace(simId_, buffer.data(), static_cast<int>(buffer.size()));
        EXPECT_GE(n, 0);
        std::istringstream in(std::string(buffer.data(), static_cast<size_t>(std::max(n, 0))));
        int count = 0;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("W ", 0) == 0 && line.size() > 5 && line.compare(5, bytes.size(), bytes) == 0)
                ++count;
        return count;
    }
};

TEST_F(Initialisation, NullHandleChangesNothing) {
    void* h = connect(kSimMakerVendor, 9);
    ASSERT_NE(h, nullptr);
    const RecordView before = view();
    EXPECT_EQ(Spec_InitializeDevice(nullptr), SPEC_ERR_FAILED);
    const RecordView after = view();
    EXPECT_EQ(after.bInitialized, 0);
    EXPECT_EQ(after.bPresent, before.bPresent);
    EXPECT_EQ(after.store, before.store);
    EXPECT_EQ(after.thread, nullptr);

    ASSERT_EQ(Spec_InitializeDevice(h), SPEC_SUCCESS);
    const RecordView initialised = view();
    EXPECT_EQ(Spec_InitializeDevice(nullptr), SPEC_ERR_FAILED);
    const RecordView again = view();
    EXPECT_EQ(again.store, initialised.store);
    EXPECT_EQ(again.thread, initialised.thread);
    EXPECT_NE(again.store->threadState(), kThreadEnded) << "the thread keeps running";
}

TEST_F(Initialisation, MakesTheDevicePresentWithAFreshStoreAndOneThread) {
    void* h = connect(kSimMakerVendor, 9);
    ASSERT_NE(h, nullptr);
    const RecordView before = view();

    LogCapture log;
    ASSERT_EQ(Spec_InitializeDevice(h), SPEC_SUCCESS);
    const auto lines = log.lines();
    const int name = findLine(lines, "Spec_InitializeDevice");
    EXPECT_GE(name, 0);
    EXPECT_GT(findLine(lines, "Setting presence to true in InitializeDevice", name), name);

    const RecordView after = view();
    EXPECT_EQ(after.bPresent, 1);
    EXPECT_EQ(after.bInitialized, 1);
    ASSERT_TRUE(after.store);
    EXPECT_NE(after.store, before.store) << "a fresh store";
    EXPECT_EQ(after.store->collectionState(), kCollectionOn);
    EXPECT_TRUE(waitFor([&] { return after.store->threadState() == kThreadRunning; }, 2000));
    ASSERT_TRUE(after.thread);
    EXPECT_EQ(after.thread->state(), BackgroundCollection::State::Running);
    EXPECT_EQ(after.thread->store(), after.store) << "the unit collects into the record's store";

    unsigned char state = 7;
    EXPECT_EQ(Spec_GetConnectionState(h, &state), SPEC_SUCCESS);
    EXPECT_EQ(state, 1);
}

TEST_F(Initialisation, RepeatedInitialisationReplacesTheThreadAndNeverRunsTwo) {
    void* h = connect(kSimMakerVendor, 9);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(Spec_InitializeDevice(h), SPEC_SUCCESS);
    const RecordView first = view();
    ASSERT_TRUE(waitFor([&] { return first.store->threadState() == kThreadRunning; }, 2000));
    const int threads = processThreads();  // one collection thread among them

    // Lost in between: the repeated initialisation makes it present again.
    withRecord([](SpecDeviceRecord& r) { r.bPresent = 0; });
    EXPECT_EQ(Spec_InitializeDevice(h), SPEC_ERR_ALREADY_INITIALIZED);
    const RecordView second = view();
    EXPECT_EQ(second.bPresent, 1);
    EXPECT_EQ(second.bInitialized, 1);
    EXPECT_NE(second.store, first.store);
    EXPECT_NE(second.thread, first.thread);
    EXPECT_EQ(first.store->threadState(), kThreadEnded) << "stopped and joined first";
    EXPECT_EQ(first.thread->state(), BackgroundCollection::State::Ended);
    EXPECT_EQ(second.store->collectionState(), kCollectionOn);
    EXPECT_TRUE(waitFor([&] { return second.store->threadState() == kThreadRunning; }, 2000));
    EXPECT_EQ(processThreads(), threads);

    // Back to back, before the thread has even begun: each one is stopped.
    for (int i = 0; i < 25; ++i) ASSERT_EQ(Spec_InitializeDevice(h), SPEC_ERR_ALREADY_INITIALIZED);
    EXPECT_EQ(processThreads(), threads);
}

TEST_F(Initialisation, AfterTheThreadEndedAnInitialisationStartsANewOne) {
    void* h = connect(kSimMakerVendor, 9);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(Spec_InitializeDevice(h), SPEC_SUCCESS);
    const RecordView first = view();
    // Channel 1 marked calibrated without samples: the first step fails.
    ASSERT_EQ(Spec_SetActiveChannel(h, 1), SPEC_SUCCESS);
    ASSERT_EQ(Spec_SetActiveChannelCalibrationState(h, 1), SPEC_SUCCESS);
    ASSERT_TRUE(waitFor([&] { return first.store->threadState() == kThreadEnded; }, 20000));
    EXPECT_EQ(first.store->collectionState(), kCollectionFailed);

    ASSERT_EQ(Spec_SetActiveChannelCalibrationState(h, 0), SPEC_SUCCESS);
    EXPECT_EQ(Spec_InitializeDevice(h), SPEC_ERR_ALREADY_INITIALIZED);
    const RecordView second = view();
    EXPECT_NE(second.thread, first.thread);
    EXPECT_TRUE(waitFor([&] { return second.store->threadState() == kThreadRunning; }, 2000));
    std::vector<double> values(static_cast<size_t>(pixelCount()));
    int count = -1;
    int64_t ts = 0;
    EXPECT_EQ(SpecHL_GetCalibratedSpectraFromStore(h, values.data(), &count, &ts), SPEC_SUCCESS);
    EXPECT_EQ(count, 0) << "the fresh store holds no record";
}

// --- Ocean Optics start-up -------------------------------------------------------------------

struct HotPixelCase {
    uint16_t pid;
    const char* property;  // nullptr: the instrument's default list
    std::vector<uint16_t> expected;
    int countQueries;  // hot-pixel count queries during initialisation
};

class HotPixels : public Initialisation, public ::testing::WithParamInterface<HotPixelCase> {};

std::vector<uint16_t> sequence(uint16_t from, uint16_t n) {
    std::vector<uint16_t> v;
    for (uint16_t i = 0; i < n; ++i) v.push_back(static_cast<uint16_t>(from + i));
    return v;
}

std::string listText(const std::vector<uint16_t>& v) {
    std::string s;
    for (uint16_t x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
    return s;
}

TEST_P(HotPixels, ListAcceptedByItsFirstIndex) {
    const HotPixelCase c = GetParam();
    void* h = connect(kSimOceanVendor, c.pid);
    ASSERT_NE(h, nullptr);
    if (c.property != nullptr) {
        ASSERT_EQ(SpecSim_SetProperty(simId_, "hot-pixels", c.property), SPEC_SUCCESS);
    }
    ASSERT_EQ(SpecSim_ClearTrace(simId_), SPEC_SUCCESS);
    ASSERT_EQ(Spec_InitializeDevice(h), SPEC_SUCCESS);
    EXPECT_EQ(view().hotPixels, c.expected);
    // Information query (0x05) of the hot-pixel count slot (0x11).
    EXPECT_EQ(writesStartingWith("05 11"), c.countQueries);
    EXPECT_EQ(writesStartingWith("01"), 1) << "the initialise command";
}

const std::string kLongList = listText(sequence(1, 200));

INSTANTIATE_TEST_SUITE_P(
    Lists, HotPixels,
    ::testing::Values(
        HotPixelCase{0x1014, nullptr, {400, 1207, 1208}, 1},
        HotPixelCase{0x1014, "5,2100", {5, 2100}, 1},
        // first index 2048 or more: asked once more, and refused again
        HotPixelCase{0x1014, "2048,7", {}, 2},
        HotPixelCase{0x1014, "60000", {}, 2},
        HotPixelCase{0x1014, "2047", {2047}, 1},
        HotPixelCase{0x1014, "", {}, 1},
        // more than the 128 entries the list can hold
        HotPixelCase{0x1014, kLongList.c_str(), sequence(1, 128), 1},
        HotPixelCase{0x1024, "3,9", {3, 9}, 1},
        // no hot-pixel list on the other models
        HotPixelCase{0x1002, nullptr, {}, 0}, HotPixelCase{0x1012, nullptr, {}, 0},
        HotPixelCase{0x1022, nullptr, {}, 0}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The initialise command puts an Ocean Optics instrument back to its own
// integration time (10 ms); the time the library reports is what it then
// integrates at, on every model.
TEST_F(Initialisation, OceanInstrumentsIntegrateAtTheReportedTimeAfterwards) {
    for (const uint16_t pid : {0x1002, 0x1012, 0x1014, 0x1022, 0x1024}) {
        SCOPED_TRACE(pid);
        void* h = connect(kSimOceanVendor, pid);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(Spec_SetIntegrationTime(h, 40000), SPEC_SUCCESS);
        ASSERT_EQ(Spec_InitializeDevice(h), SPEC_SUCCESS);
        int reported = 0;
        ASSERT_EQ(Spec_GetIntegrationTime(h, &reported), SPEC_SUCCESS);
        EXPECT_EQ(reported, 40000);
        const auto instrument =
            std::dynamic_pointer_cast<sim::OceanInstrument>(sim::Registry::instance().find(simId_));
        ASSERT_TRUE(instrument);
        EXPECT_DOUBLE_EQ(instrument->integrationMs(), 40.0);
        ASSERT_EQ(Spec_TerminateDevice(h), SPEC_SUCCESS);
        SpecSim_Detach(simId_);
    }
}

TEST_F(Initialisation, OceanStartUpFailureIsReportedButTheDeviceIsInitialised) {
    void* h = connect(kSimOceanVendor, 0x1002);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(SpecSim_SetFault(simId_, "no-reply"), SPEC_SUCCESS);
    EXPECT_EQ(Spec_InitializeDevice(h), SPEC_ERR_USB_TRANSFER) << "the flush read never came";
    const RecordView v = view();
    EXPECT_EQ(v.bInitialized, 1);
    EXPECT_EQ(v.bPresent, 1);
    ASSERT_TRUE(v.thread);
    EXPECT_EQ(v.store->collectionState(), kCollectionOn);
    EXPECT_TRUE(v.hotPixels.empty());
}

TEST_F(Initialisation, TerminationJoinsTheThreadWithTheDeviceLockHeld) {
    void* h = connect(kSimMakerVendor, 9);
    ASSERT_NE(h, nullptr);
    std::vector<double> values(static_cast<size_t>(pixelCount()));
    ASSERT_EQ(Spec_InitializeDevice(h), SPEC_SUCCESS);
    const RecordView v = view();
    // Collecting (channel 3 is calibrated once active), so the thread is
    // contending for the device lock when termination takes it.
    ASSERT_EQ(SpecSim_SetTimeScale(kContentionTimeScale), SPEC_SUCCESS);
    ASSERT_EQ(Spec_SetActiveChannel(h, 3), SPEC_SUCCESS);
    int64_t ts = 0;
    int count = 0;
    ASSERT_TRUE(waitFor([&] {
        return SpecHL_GetCalibratedSpectraFromStore(h, values.data(), &count, &ts) == 0 && count > 0;
    }, 20000));
    const int threads = processThreads();
    EXPECT_EQ(Spec_TerminateDevice(h), SPEC_SUCCESS);
    device_ = nullptr;
    EXPECT_EQ(v.store->threadState(), kThreadEnded);
    EXPECT_EQ(v.store->collectionState(), kCollectionOff);
    EXPECT_EQ(processThreads(), threads - 1) << "the collection thread is gone";
}

}  // namespace
}  // namespace prismora::test
