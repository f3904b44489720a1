// Fault campaign: for every simulated model, each simulator fault is
// injected just before each step of the connection lifecycle (discovery,
// initialisation, acquisition, sample time search, reference sample,
// background collection, termination).  Whatever the fault, the step ends
// (a watchdog turns a hang into a failure), reports a status the library
// documents (a definite failure where the fault leaves nothing to succeed
// with), and leaves the library in a state from which terminate + discover
// works again once the fault is cleared.  Leaks are caught by the
// sanitizer build's leak checker.
#include "reliability/reliability_support.h"

#include "PrismoraSim.h"
#include "support/sim_scope.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace prismora::reliability {
namespace {

// A nominal millisecond lasts 5 µs.  The 20 s limit of the device lock is
// then 100 ms of real time: fine for a call that has the lock to itself
// (or meets only collection steps of an uncalibrated channel, which return
// at once), not for one that may wait behind a collection step in a
// sanitizer build on a busy machine.  Such calls run at this scale, where
// the limit is 2 s of real time.
constexpr double kTimeScale = 0.005;
constexpr double kContentionTimeScale = 0.1;

enum class Step { Discovery, Initialisation, Acquisition, Search, Reference, Collection, Termination };

struct StepInfo {
    Step step;
    const char* name;
};

constexpr StepInfo kSteps[] = {
    {Step::Discovery, "Discovery"},     {Step::Initialisation, "Initialisation"},
    {Step::Acquisition, "Acquisition"}, {Step::Search, "Search"},
    {Step::Reference, "Reference"},     {Step::Collection, "Collection"},
    {Step::Termination, "Termination"},
};

constexpr const char* kFaults[] = {"unplug",  "no-reply",  "short-reply",   "stall",
                                   "garbage", "leftovers", "serial-busy 40"};

// What the step must report under a fault.
enum class Expect {
    Any,      // any documented status
    Success,  // 0
    Failure,  // not 0: the fault leaves nothing to succeed with
    Offline,  // SPEC_ERR_DEVICE_OFFLINE
};

bool is(const std::string& fault, const char* name) { return fault == name; }

bool breaksEverything(const std::string& fault) {
    return is(fault, "unplug") || is(fault, "no-reply") || is(fault, "stall");
}

// Faults whose replies still arrive whole (of the right length).
bool repliesStayWhole(const std::string& fault) {
    return is(fault, "garbage") || is(fault, "serial-busy 40");
}

Expect expectation(Step step, const std::string& fault, const Model& m) {
    if (!m.acquires() && step != Step::Discovery && step != Step::Termination) return Expect::Any;
    switch (step) {
        case Step::Discovery:
        case Step::Termination: return Expect::Success;
        case Step::Initialisation: return m.maker() ? Expect::Success : Expect::Any;
        case Step::Acquisition:
            if (is(fault, "unplug")) return Expect::Offline;
            [[fallthrough]];
        case Step::Search:
        case Step::Reference:
        case Step::Collection:
            if (breaksEverything(fault)) return Expect::Failure;
            // A HID reply cut short is an error; an Ocean Optics transfer
            // that moved fewer bytes is not checked.
            if (is(fault, "short-reply")) return m.maker() ? Expect::Failure : Expect::Any;
            if (repliesStayWhole(fault)) return Expect::Success;
            // Leftovers wait for the next open on a HID instrument; on an
            // open Ocean Optics instrument they are read as replies.
            return m.maker() ? Expect::Success : Expect::Any;
    }
    return Expect::Any;
}

int checkStatus(int status, Expect expect) {
    EXPECT_TRUE(isLibraryStatus(status)) << status;
    switch (expect) {
        case Expect::Any: break;
        case Expect::Success: EXPECT_EQ(status, SPEC_SUCCESS); break;
        case Expect::Failure: EXPECT_NE(status, SPEC_SUCCESS); break;
        case Expect::Offline: EXPECT_EQ(status, SPEC_ERR_DEVICE_OFFLINE); break;
    }
    return status;
}

SpecHLSampleParams sampleParams() {
    SpecHLSampleParams p{};
    p.nSampleTime = 30;
    p.nWavelengthSmoothing = 1;
    p.nSamplesToAverage = 1;
    p.fWavelengthRangeMin = 300.0;
    p.fWavelengthRangeMax = 1000.0;
    return p;
}

// The store's latest record: status and count.
std::pair<int, int> readStore(int pixels) {
    std::vector<double> values(static_cast<size_t>(std::max(pixels, 1)));
    int count = -1;
    int64_t timestamp = 0;
    const int status = SpecHL_GetCalibratedSpectraFromStore(nullptr, values.data(), &count,
                                                            &timestamp);
    return {status, count};
}

// Polls until `condition` holds; false after `limit` of real time.
template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

class FaultCampaign : public ::testing::TestWithParam<std::tuple<Model, StepInfo>> {
protected:
    // Runs one fault at this step; the step's status goes to *status.
    void runFault(const Model& m, Step step, const std::string& fault, int cleanPixels,
                  int* status);
};

void FaultCampaign::runFault(const Model& m, Step step, const std::string& fault,
                             int cleanPixels, int* stepStatus) {
    test::SimScope sim(kTimeScale);
    const int id = sim.attach(m.vendorId, m.productId);
    const SpecHLSampleParams params = sampleParams();
    const Expect expect = expectation(step, fault, m);

    // Bring the connection up to the step.
    void* device = nullptr;
    if (step != Step::Discovery) {
        device = test::discoverDevice(kAccessCode);
        ASSERT_NE(device, nullptr) << "discovery without a fault";
        // One scan per spectrum keeps every hold of the device lock short.
        ASSERT_EQ(Spec_SetScansToAverage(device, 1), SPEC_SUCCESS);
    }
    const bool initialise = step == Step::Search || step == Step::Reference ||
                            step == Step::Collection || step == Step::Termination;
    if (initialise) {
        ASSERT_EQ(Spec_InitializeDevice(device), SPEC_SUCCESS);
    }
    if (step == Step::Reference) {
        ASSERT_EQ(Spec_SetActiveChannel(device, 1), SPEC_SUCCESS);
    }
    if (step == Step::Collection) {
        // Channel 0 (raw counts) collects once it is marked calibrated.
        ASSERT_EQ(Spec_SetActiveChannelCalibrationState(device, 1), SPEC_SUCCESS);
        if (m.acquires()) {
            ASSERT_TRUE(eventually([&] {
                const auto [status, count] = readStore(cleanPixels);
                return status == SPEC_SUCCESS && count > 0;
            })) << "no collected spectrum without a fault";
        }
    }

    ASSERT_EQ(SpecSim_SetFault(id, fault.c_str()), SPEC_SUCCESS);
    {
        Watchdog watchdog(std::string(m.name) + " " + fault);
        switch (step) {
            case Step::Discovery: {
                void* handles[1] = {nullptr};
                int count = 1;
                const int status = Spec_GetDevices(kAccessCode, nullptr, 0, handles, &count);
                *stepStatus = checkStatus(status, Expect::Any);
                EXPECT_TRUE(count == 0 || count == 1);
                EXPECT_EQ(count == 1, handles[0] != nullptr);
                if (count == 1) {
                    EXPECT_EQ(status, SPEC_SUCCESS);
                }
                // Nothing to find, or nothing answers: no handle.
                if (breaksEverything(fault) || (m.maker() && is(fault, "short-reply"))) {
                    EXPECT_EQ(count, 0);
                }
                if (is(fault, "leftovers") || is(fault, "serial-busy 40")) {
                    EXPECT_EQ(count, 1);
                }
                break;
            }
            case Step::Initialisation:
                *stepStatus = checkStatus(Spec_InitializeDevice(device), expect);
                break;
            case Step::Acquisition: {
                std::vector<double> spectrum(static_cast<size_t>(std::max(cleanPixels, 1)));
                *stepStatus = checkStatus(Spec_GetSpectra(device, spectrum.data()), expect);
                break;
            }
            case Step::Search: {
                int sampleTime = 0;
                *stepStatus = checkStatus(
                    SpecHL_FindOptimalSampleTime(device, &params, &sampleTime, nullptr), expect);
                break;
            }
            case Step::Reference:
                *stepStatus = checkStatus(SpecHL_SetRefSample(device, &params, true), expect);
                break;
            case Step::Collection: {
                if (expect == Expect::Failure) {
                    // The failed step ends the collection; the last record
                    // stays readable and says so.
                    EXPECT_TRUE(eventually([&] {
                        return readStore(cleanPixels).first == SPEC_ERR_COLLECTION_STOPPED;
                    })) << "collection did not stop";
                    *stepStatus = readStore(cleanPixels).first;
                } else {
                    // A few collection periods later the store still answers.
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    const auto [status, count] = readStore(cleanPixels);
                    *stepStatus = checkStatus(status, Expect::Any);
                    if (expect == Expect::Success) {
                        EXPECT_EQ(status, SPEC_SUCCESS);
                    }
                    EXPECT_GE(count, 0);
                    EXPECT_LE(count, cleanPixels);
                }
                break;
            }
            case Step::Termination:
                *stepStatus = checkStatus(Spec_TerminateDevice(device), expect);
                break;
        }
    }

    // Recovery: clear the fault, end whatever is current, connect again.
    // The collection thread may still be collecting: termination then waits
    // for the device lock behind one collection step, so it runs at a time
    // scale where the lock's limit is seconds of real time.
    ASSERT_EQ(SpecSim_SetFault(id, "none"), SPEC_SUCCESS);
    Watchdog watchdog(std::string(m.name) + " " + fault + ": recovery");
    ASSERT_EQ(SpecSim_SetTimeScale(kContentionTimeScale), SPEC_SUCCESS);
    EXPECT_EQ(SpecExt_TerminateCurrentDevice(), SPEC_SUCCESS);
    ASSERT_EQ(SpecSim_SetTimeScale(kTimeScale), SPEC_SUCCESS);
    void* again = test::discoverDevice(kAccessCode);
    ASSERT_NE(again, nullptr) << "terminate + discover after the fault";
    EXPECT_EQ(pixelsOf(again), cleanPixels);
    if (m.acquires()) {
        std::vector<double> spectrum(static_cast<size_t>(std::max(cleanPixels, 1)));
        EXPECT_EQ(Spec_GetSpectra(again, spectrum.data()), SPEC_SUCCESS);
    }
    EXPECT_EQ(Spec_TerminateDevice(again), SPEC_SUCCESS);
}

TEST_P(FaultCampaign, EveryFaultEndsWithAStatusAndTheConnectionRecovers) {
    const auto& [m, step] = GetParam();
    QuietLog quiet;
    int cleanPixels = -1;
    {
        test::SimScope sim(kTimeScale);
        sim.attach(m.vendorId, m.productId);
        void* device = test::discoverDevice(kAccessCode);
        ASSERT_NE(device, nullptr);
        cleanPixels = pixelsOf(device);
        ASSERT_GE(cleanPixels, 0);
    }
    std::string statuses;
    for (const char* fault : kFaults) {
        SCOPED_TRACE(testing::Message() << m.name << ", " << step.name << ", fault " << fault);
        int status = 0;
        runFault(m, step.step, fault, cleanPixels, &status);
        statuses += std::string(statuses.empty() ? "" : ", ") + fault + " " + std::to_string(status);
    }
    std::fprintf(stderr, "campaign %s %s: %s\n", m.name, step.name, statuses.c_str());
}

std::string campaignName(const ::testing::TestParamInfo<std::tuple<Model, StepInfo>>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

// The campaign runs on every model the library serves, no more.
TEST(FaultCampaignModels, AreTheModelsTheLibraryLists) {
    int count = 0;
    ASSERT_EQ(SpecExt_GetModels(nullptr, 0, &count), SPEC_SUCCESS);
    std::vector<SpecExtModel> listed(static_cast<size_t>(count));
    ASSERT_EQ(SpecExt_GetModels(listed.data(), count, &count), SPEC_SUCCESS);
    std::vector<std::pair<int, int>> library, campaign;
    for (const SpecExtModel& m : listed) library.emplace_back(m.nVendorId, m.nProductId);
    for (const Model& m : kModels) campaign.emplace_back(m.vendorId, m.productId);
    std::sort(library.begin(), library.end());
    std::sort(campaign.begin(), campaign.end());
    EXPECT_EQ(campaign, library);
}

INSTANTIATE_TEST_SUITE_P(AllModelsAllSteps, FaultCampaign,
                         ::testing::Combine(::testing::ValuesIn(kModels), ::testing::ValuesIn(kSteps)),
                         campaignName);

}  // namespace
}  // namespace prismora::reliability
