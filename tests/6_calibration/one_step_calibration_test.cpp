// One-step calibration: the sequence of exports it runs, what it leaves
// behind, and how it reports a failure inside the sequence.
#include "support/log_capture.h"
#include "support/sim_device_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace prismora::test {
namespace {

// Runs the calibration exports against simulated instruments and checks the sequence from outside.
// Captured log lines show which nested exports ran and in what order, the channel state shows the
// dark and reference left behind, and the store's collection state shows whether the search paused
// collection and the reference resumed it. The tests connect without initialising, so no
// collection thread runs beside the sequence. Faults and altered settings go in after connecting,
// so that only the sequence under test meets them.
class OneStep : public SimDeviceTest {
protected:
    // A null handle is passed on for the caller's ASSERT_NE to stop the test. The channel check is
    // an EXPECT because ASSERT macros cannot be used in a function that returns a value; a failed
    // selection is recorded and the handle still returned.
    void* connectOnChannel(uint16_t vendor, uint16_t pid, int channel = 1) {
        void* h = connect(vendor, pid);
        if (h != nullptr) {
            EXPECT_EQ(Spec_SetActiveChannel(h, channel), SPEC_SUCCESS);
        }
        return h;
    }
    static std::shared_ptr<SpecDataCollectionStore> store() {
        return withRecord([](SpecDeviceRecord& r) { return r.spDataStore.get(); });
    }
};

// Index of each expected line in order (each after the one before), or -1
// from the first that is missing.
std::vector<int> positionsInOrder(const std::vector<std::string>& lines,
                                  const std::vector<std::string>& expected) {
    std::vector<int> at;
    int from = 0;
    for (const std::string& line : expected) {
        // Once a line is missing, from stays at -1 and every later entry is -1 too. With lines A,
        // B, A and expected A, A, C, B the result is 0, 2, -1, -1: the second A needs its own
        // match, and B is not looked for after C fails.
        const int i = from < 0 ? -1 : findLine(lines, line, from);
        at.push_back(i);
        from = i < 0 ? -1 : i + 1;
    }
    return at;
}

TEST_F(OneStep, RunsDarkLightSearchAndReferenceInOrder) {
    void* h = connectOnChannel(kSimMakerVendor, 9);
    ASSERT_NE(h, nullptr);
    // Switched off first, so that the On state checked at the end must have been set by the
    // sequence itself.
    store()->setCollectionState(kCollectionOff);
    SpecHLSampleParams p = params(400, 800, 50);
    int ms = -1;
    LogCapture log;
    ASSERT_EQ(SpecHL_OneStepCalibration(h, &p, &ms), SPEC_SUCCESS);
    const auto lines = log.lines();

    // Other lines may stand between these; only the relative order counts. Strobe lines also
    // appear between the dark's entry and its status, because taking the dark switches the strobe
    // off and on again within the two outer Spec_SetStrobeEnable calls.
    const std::vector<std::string> expected = {
        "SpecHL_OneStepCalibration",
        "Spec_SetStrobeEnable",
        "Setting Strobe to 0",
        "Turning lamp off",
        "SpecHL_TakeDarkSample",
        "Setting Strobe to 0",
        "Setting Strobe to 1",
        "Setting the DarkReference sample: Status",
        "Spec_SetStrobeEnable",
        "Setting Strobe to 1",
        "SpecHL_FindOptimalSampleTime",
        "In start of find optimal sample time",
        "SpecHL_SetRefSample",
        "Set our reference sample",
    };
    const std::vector<int> at = positionsInOrder(lines, expected);
    // EXPECT reports every gap, but after the first one the rest are -1 by construction, so the
    // first line reported is the one to look into.
    for (size_t k = 0; k < expected.size(); ++k) EXPECT_GE(at[k], 0) << "missing or out of order: " << expected[k];
    // "Turning lamp off" follows the switch-off call (after its lock is released).
    ASSERT_GE(at[3], 1);
    // rfind with position 0 compares only at the start of the line, so this is a starts-with test.
    // The check before it keeps the index minus one from going below zero.
    EXPECT_EQ(lines[static_cast<size_t>(at[3]) - 1].rfind(" Un Locking Thread ID", 0), 0u);

    EXPECT_GT(ms, 0);
    EXPECT_EQ(p.nSampleTime, ms) << "the found time is written into the parameter block";
    const SpecChannelState ch = channel(1);
    EXPECT_FALSE(ch.vDarkSample.empty());
    EXPECT_FALSE(ch.vReferenceSample.empty());
    // The channel keeps microseconds while the export reports milliseconds: 12 ms would be stored
    // as 12000.
    EXPECT_EQ(ch.nChannelSampleTime, static_cast<uint32_t>(ms) * 1000u) << "reference at the found time";
    EXPECT_TRUE(channel(2).vReferenceSample.empty()) << "no copy to the paired channel";
    EXPECT_EQ(store()->collectionState(), kCollectionOn) << "paused by the search, resumed by the reference";
}

TEST_F(OneStep, FullParamsForwardsAndReportsTheTime) {
    void* h = connectOnChannel(kSimOceanVendor, 0x1002);
    ASSERT_NE(h, nullptr);
    int ms = -1;
    LogCapture log;
    ASSERT_EQ(SpecHL_OneStepCalibrationFullParams(h, 800, 400, 1, 50, 2, &ms), SPEC_SUCCESS);
    const auto lines = log.lines();
    const int full = findLine(lines, "SpecHL_OneStepCalibrationFullParams");
    EXPECT_GE(full, 0);
    // The search starts at the FullParams line itself, so a result of full + 1 shows both that the
    // forwarded call is logged directly after it and that the shorter name does not match the
    // longer one.
    EXPECT_EQ(findLine(lines, "SpecHL_OneStepCalibration", full), full + 1);
    EXPECT_GT(ms, 0);
    EXPECT_EQ(channel(1).nChannelSampleTime, static_cast<uint32_t>(ms) * 1000u);
}

// The dark time expected for a product id, in microseconds.
struct DarkCase {
    uint16_t pid;
    uint32_t darkUs;
};

class OneStepDark : public OneStep, public ::testing::WithParamInterface<DarkCase> {};

TEST_P(OneStepDark, TakesTheDarkAtTheFamilysTime) {
    void* h = connectOnChannel(kSimMakerVendor, GetParam().pid);
    ASSERT_NE(h, nullptr);
    // The requested 33 ms differs from both fixed times in the table, so the result tells the
    // families apart: pids 10 and 15 keep the request as 33000, while 9 gives 70000 and 6 gives
    // 15000 whatever was asked.
    SpecHLSampleParams p = params(400, 800, 33);
    int ms = -1;
    ASSERT_EQ(SpecHL_OneStepCalibration(h, &p, &ms), SPEC_SUCCESS);
    EXPECT_EQ(channel(1).nDarkSampleTime, GetParam().darkUs);
}

// Test names are built from the pid alone, so each case needs a pid of its own; GoogleTest rejects
// duplicate names.
INSTANTIATE_TEST_SUITE_P(Families, OneStepDark,
                         ::testing::Values(DarkCase{10, 33000}, DarkCase{15, 33000},
                                           DarkCase{9, 70000}, DarkCase{6, 15000}),
                         [](const auto& info) { return "pid" + std::to_string(info.param.pid); });

TEST_F(OneStep, FailedSwitchOffIsReturnedBeforeAnythingElse) {
    void* h = connectOnChannel(kSimMakerVendor, 9);
    ASSERT_NE(h, nullptr);
    // Unplugged only after the channel is selected, so the first call to fail is the switch-off
    // inside the sequence.
    ASSERT_EQ(SpecSim_SetFault(simId_, "unplug"), SPEC_SUCCESS);
    SpecHLSampleParams p = params(400, 800, 50);
    int ms = -1;
    LogCapture log;
    EXPECT_NE(SpecHL_OneStepCalibration(h, &p, &ms), SPEC_SUCCESS);
    const auto lines = log.lines();
    EXPECT_GE(findLine(lines, "Turning lamp off"), 0);
    EXPECT_LT(findLine(lines, "SpecHL_TakeDarkSample"), 0);
    // Both outputs keep their starting values, since the sequence returned before the search could
    // write a time.
    EXPECT_EQ(ms, -1);
    EXPECT_EQ(p.nSampleTime, 50);
}

// After a failed search the reference is not taken: the search leaves its
// last trial time in microseconds, which must not be applied as ms.  The
// first failure of the sequence is reported.
TEST_F(OneStep, FailedSearchSkipsTheReferenceAndIsReported) {
    void* h = connectOnChannel(kSimOceanVendor, 0x1012);
    ASSERT_NE(h, nullptr);
    // A first trial time beyond the HR4000's 65 s limit: the search fails in
    // its first iteration, while the dark and the light switch succeed.
    withRecord([](SpecDeviceRecord& r) { r.settings.nSampleTimeSearchSpan = 70000000; });
    // The expected first trial is the span plus the model's minimum time: with a minimum of 10 it
    // would be 70000010 µs, about 70 s. It is read from the record so that the test does not
    // depend on the model's value.
    const int start = 70000000 + withRecord([](SpecDeviceRecord& r) { return r.settings.nMinSampleTime; });
    SpecHLSampleParams p = params(400, 800, 50);
    int ms = -1;
    LogCapture log;
    EXPECT_EQ(SpecHL_OneStepCalibration(h, &p, &ms), SPEC_ERR_INVALID_ARGUMENT);
    const auto lines = log.lines();
    // Shows that the search was reached, so the error came from there and not from the dark or the
    // light switch before it.
    EXPECT_GE(findLine(lines, "SpecHL_FindOptimalSampleTime"), 0);
    EXPECT_LT(findLine(lines, "SpecHL_SetRefSample"), 0) << "no reference after a failed search";
    EXPECT_EQ(ms, start) << "the search's microseconds";
    EXPECT_EQ(p.nSampleTime, 50) << "not replaced by a failed search's result";
    const SpecChannelState ch = channel(1);
    EXPECT_FALSE(ch.vDarkSample.empty()) << "the dark was taken";
    EXPECT_TRUE(ch.vReferenceSample.empty());
    EXPECT_EQ(store()->collectionState(), kCollectionPaused) << "no reference resumed the collection";
}

}  // namespace
}  // namespace prismora::test
