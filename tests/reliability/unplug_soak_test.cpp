// Unplug/replug soak: cycles of discover -> initialise -> collect -> unplug
// -> terminate -> replug.  The store must never serve a spectrum of the old
// connection as fresh: after termination and after the next discovery it is
// empty, the first record of a new connection is younger than that
// connection and shows what the instrument sees now (an absorption band
// that is put into and taken out of the light path on alternate cycles),
// and once the instrument is gone the last record is reported as stopped.
//
// 100 cycles per model run in the normal suite; PRISMORA_SOAK_CYCLES sets
// another number (docs/reliability.md has the figures of 1 000).
#include "reliability/reliability_support.h"

#include "PrismoraSim.h"
#include "support/sim_scope.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

namespace prismora::reliability {
namespace {

constexpr double kTimeScale = 0.001;
constexpr int kDefaultCycles = 100;
constexpr double kBandNm = 550.0;

struct StoreRead {
    int status = 0;
    int count = 0;
    int64_t timestampMs = 0;
    std::vector<double> values;
};

StoreRead readStore(int pixels) {
    StoreRead r;
    r.values.assign(static_cast<size_t>(std::max(pixels, 1)), 0.0);
    r.count = -1;
    r.status = SpecHL_GetCalibratedSpectraFromStore(nullptr, r.values.data(), &r.count,
                                                    &r.timestampMs);
    return r;
}

int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

template <typename Condition>
bool eventually(Condition condition) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Value at the band centre relative to the values 40 nm either side (the
// band is 20 nm wide, so they see the lamp alone).  The record holds the
// in-window pixels in pixel order; `wavelengths` are those pixels'.
double bandDepth(const StoreRead& r, const std::vector<double>& wavelengths, double offset) {
    auto at = [&](double nm) {
        size_t best = 0;
        for (size_t i = 1; i < wavelengths.size(); ++i)
            if (std::fabs(wavelengths[i] - nm) < std::fabs(wavelengths[best] - nm)) best = i;
        return r.values[best] - offset;
    };
    const double sides = 0.5 * (at(kBandNm - 40.0) + at(kBandNm + 40.0));
    return sides > 0.0 ? at(kBandNm) / sides : 0.0;
}

class UnplugSoak : public ::testing::TestWithParam<Model> {};

TEST_P(UnplugSoak, TheStoreNeverServesTheOldConnectionAsFresh) {
    const Model m = GetParam();
    const int cycles = envCount("PRISMORA_SOAK_CYCLES", kDefaultCycles);
    QuietLog quiet;
    test::SimScope sim(kTimeScale);
    const int id = sim.attach(m.vendorId, m.productId);
    // The dark-pixel offset of the maker's 16-bit models.
    const double offset = m.maker() && m.productId != 6 ? 1000.0 : 0.0;
    int records = 0;
    const auto start = std::chrono::steady_clock::now();

    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE(testing::Message() << m.name << " cycle " << cycle);
        Watchdog watchdog(std::string(m.name) + " soak cycle " + std::to_string(cycle));
        const bool band = cycle % 2 == 0;
        ASSERT_EQ(SpecSim_SetSample(id, kBandNm, 20.0, band ? 2.0 : 0.0), SPEC_SUCCESS);
        const int64_t connected = nowMs();

        void* device = test::discoverDevice(kAccessCode);
        ASSERT_NE(device, nullptr);
        const int pixels = pixelsOf(device);
        ASSERT_GT(pixels, 0);
        ASSERT_EQ(readStore(pixels).count, 0) << "a new connection starts with an empty store";
        std::vector<double> all(static_cast<size_t>(pixels));
        ASSERT_EQ(Spec_GetWavelengths(device, all.data()), SPEC_SUCCESS);
        SpecDeviceSettings settings{};
        ASSERT_EQ(Spec_GetDeviceSettings(device, &settings), SPEC_SUCCESS);
        std::free(settings.vLedWavelengths.pBegin);
        std::vector<double> inWindow;
        for (double w : all)
            if (w >= std::trunc(settings.fWavelengthWindowMin) &&
                w <= std::trunc(settings.fWavelengthWindowMax))
                inWindow.push_back(w);

        ASSERT_EQ(Spec_InitializeDevice(device), SPEC_SUCCESS);
        ASSERT_EQ(Spec_SetActiveChannelCalibrationState(device, 1), SPEC_SUCCESS);
        StoreRead first;
        ASSERT_TRUE(eventually([&] {
            first = readStore(pixels);
            return first.status == SPEC_SUCCESS && first.count > 0;
        })) << "no record from the new connection";
        ++records;
        EXPECT_GE(first.timestampMs, connected) << "older than the connection";
        ASSERT_EQ(static_cast<size_t>(first.count), inWindow.size());
        const double depth = bandDepth(first, inWindow, offset);
        if (band)
            EXPECT_LT(depth, 0.5) << "the band in the light path must show";
        else
            EXPECT_GT(depth, 0.8) << "a record showing the band is from the old connection";

        ASSERT_EQ(SpecSim_SetFault(id, "unplug"), SPEC_SUCCESS);
        EXPECT_TRUE(eventually(
            [&] { return readStore(pixels).status == SPEC_ERR_COLLECTION_STOPPED; }))
            << "the last record is not reported as stopped";
        ASSERT_EQ(Spec_TerminateDevice(device), SPEC_SUCCESS);
        EXPECT_EQ(readStore(pixels).count, 0) << "terminated, yet the store serves a record";
        ASSERT_EQ(SpecSim_SetFault(id, "none"), SPEC_SUCCESS);
        if (HasFatalFailure()) return;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "soak %s: %d cycles, %d first records checked, %.1f s\n", m.name, cycles,
                 records, seconds);
}

constexpr Model kSoakModels[] = {
    {kMaker, 9, "PrismoraPlus"},
    {kOcean, 0x1022, "USB4000"},
};

INSTANTIATE_TEST_SUITE_P(HidAndOcean, UnplugSoak, ::testing::ValuesIn(kSoakModels), modelName);

}  // namespace
}  // namespace prismora::reliability
