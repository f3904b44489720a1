// A blank belongs to the settings it was taken at: the rule on its own, and
// the tool's instrument refusing calibrated values once a setting changed
// (simulated instruments, in this process).
#include "prismora/device/calibration_state.h"
#include "prismora/device/instrument.h"
#include "prismora/system/console.h"
#include "prismora/system/status.h"

#include "PrismoraSim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace prismora::cli {
namespace {

using S = CalibrationSetting;

TEST(CalibrationState, FollowsTheSettingsOfTheBlank) {
    const struct {
        const char* name;
        std::vector<std::pair<S, int>> set;  // applied after a blank at 63000 us, 6 scans, boxcar 1, channel 1
        const char* message;
    } cases[] = {
        {"nothing set", {}, ""},
        {"the same values again", {{S::IntegrationTime, 63000}, {S::Scans, 6}, {S::Boxcar, 1}, {S::Channel, 1}}, ""},
        {"the %T channel shares the blank", {{S::Channel, 2}}, ""},
        {"a longer time", {{S::IntegrationTime, 150000}}, "Integration time changed since the blank: calibrate again"},
        {"changed and set back", {{S::IntegrationTime, 150000}, {S::IntegrationTime, 63000}}, ""},
        {"scans", {{S::Scans, 7}}, "Scans changed since the blank: calibrate again"},
        {"boxcar", {{S::Boxcar, 0}}, "Boxcar changed since the blank: calibrate again"},
        {"raw channel", {{S::Channel, 0}}, "Channel changed since the blank: calibrate again"},
        {"two", {{S::Boxcar, 3}, {S::IntegrationTime, 1000}},
         "Integration time and boxcar changed since the blank: calibrate again"},
        {"all", {{S::Channel, 3}, {S::Boxcar, 3}, {S::Scans, 1}, {S::IntegrationTime, 1000}},
         "Integration time, scans, boxcar and channel changed since the blank: calibrate again"},
        {"a correction on", {{S::NonlinearityCorrection, 1}},
         "Nonlinearity correction changed since the blank: calibrate again"},
        {"both corrections", {{S::StrayLightCorrection, 1}, {S::NonlinearityCorrection, 1}},
         "Nonlinearity correction and stray-light correction changed since the blank: calibrate again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CalibrationState state;
        for (const auto& [setting, value] : c.set) state.set(setting, value);  // before: no blank
        EXPECT_FALSE(state.held());
        EXPECT_FALSE(state.stale());
        state.taken(63000, 6, 1, 1);
        for (const auto& [setting, value] : c.set) state.set(setting, value);
        EXPECT_EQ(state.message(), c.message);
        EXPECT_EQ(state.stale(), *c.message != '\0');
        state.taken(63000, 6, 1, 1);  // a new blank at the blank's settings
        if (!c.set.empty()) {
            state.taken(0, 0, 0, 0);
            for (const auto& [setting, value] : c.set) state.set(setting, value);
            state.taken(63000, 6, 1, 1);
        }
        EXPECT_FALSE(state.stale());
        state.clear();
        state.set(S::Scans, 99);
        EXPECT_TRUE(state.changes().empty());  // no blank, nothing to go stale
    }
    CalibrationState state;
    state.taken(63000, 6, 1, 1);
    state.set(S::IntegrationTime, 150000);
    const auto changes = state.changes();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].setting, S::IntegrationTime);
    EXPECT_EQ(changes[0].then, 63000);
    EXPECT_EQ(changes[0].now, 150000);
}

// The tool's instrument: after a blank, a setting changed refuses the
// calibrated values (exit code 20), raw spectra go on, the setting set back
// or a new blank gives values again.
TEST(CalibrationState, TheInstrumentGivesNoStaleCalibratedValues) {
    const struct {
        const char* name;
        std::function<void(Instrument&)> change, restore;
    } changes[] = {
        {"integration time", [](Instrument& d) { d.setIntegrationTimeUs(d.integrationTimeUs() + 5000); },
         [](Instrument& d) { d.setIntegrationTimeUs(d.integrationTimeUs() - 5000); }},
        {"scans", [](Instrument& d) { d.setScans(d.scans() + 1); }, [](Instrument& d) { d.setScans(d.scans() - 1); }},
        {"boxcar", [](Instrument& d) { d.setBoxcar(d.boxcar() + 1); }, [](Instrument& d) { d.setBoxcar(d.boxcar() - 1); }},
        {"channel", [](Instrument& d) { d.setChannel(kChannelRaw); },
         [](Instrument& d) { d.setChannel(kChannelTransmittance); }},
    };
    Console::routeLibraryLog("");  // the library's log lines dropped
    for (const char* ids : {"1c6b:0009", "2457:1014"}) {
        SCOPED_TRACE(ids);
        Simulation::Entry entry;
        ASSERT_TRUE(Simulation::parseIds(ids, &entry.vendorId, &entry.productId));
        Simulation sim({entry});
        ASSERT_EQ(SpecSim_SetTimeScale(0.05), SPEC_SUCCESS);
        auto dev = Instrument::open();
        dev->setChannel(kChannelAbsorbance);
        CalibrationParams params;
        const Identity id = dev->identity();
        params.rangeMin = id.wavelengthMin;
        params.rangeMax = id.wavelengthMax;
        params.smoothing = dev->boxcar();
        params.sampleTimeMs = std::max(1, dev->integrationTimeUs() / 1000);
        dev->calibrate(params, {});
        ASSERT_FALSE(dev->calibration().stale());
        const int blankTimeUs = dev->integrationTimeUs();
        for (const auto& c : changes) {
            SCOPED_TRACE(c.name);
            c.change(*dev);
            try {
                dev->calibrated(params, SPEC_MODE_ABSORBANCE);
                ADD_FAILURE() << "calibrated values after the " << c.name << " changed";
            } catch (const CliError& e) {
                EXPECT_EQ(e.exitCode(), kExitCalibrationStale);
                std::string expected = std::string(c.name) + " changed since the blank: calibrate again";
                // Each channel keeps its own integration time, which the
                // device takes on with it: raw's is not the blank's.
                if (std::string(c.name) == "channel" && dev->integrationTimeUs() != blankTimeUs)
                    expected = "integration time and " + expected;
                expected[0] = static_cast<char>(std::toupper(expected[0]));
                EXPECT_EQ(e.what(), expected);
            }
            EXPECT_EQ(dev->spectrum(false).size(), static_cast<size_t>(id.pixels));  // raw goes on
            c.restore(*dev);
            const auto values = dev->calibrated(params, SPEC_MODE_ABSORBANCE);
            size_t finite = 0;
            for (double v : values) finite += std::isfinite(v) ? 1 : 0;
            EXPECT_GT(finite, values.size() / 2);
        }
        // The detector corrections: a blank holds for those it was taken
        // with; the maker's instruments have none and refuse them.
        if (isOceanProduct(id.productId)) {
            for (const bool nonlinearity : {true, false}) {
                SCOPED_TRACE(nonlinearity ? "nonlinearity" : "stray light");
                auto set = [&](bool on) {
                    nonlinearity ? dev->setNonlinearityCorrection(on) : dev->setStrayLightCorrection(on);
                };
                set(true);
                try {
                    dev->calibrated(params, SPEC_MODE_ABSORBANCE);
                    ADD_FAILURE() << "calibrated values after a correction was switched on";
                } catch (const CliError& e) {
                    EXPECT_EQ(e.exitCode(), kExitCalibrationStale);
                    EXPECT_EQ(e.what(), std::string(nonlinearity ? "Nonlinearity" : "Stray-light") +
                                            " correction changed since the blank: calibrate again");
                }
                set(false);
                EXPECT_NO_THROW(dev->calibrated(params, SPEC_MODE_ABSORBANCE));
            }
            // A blank taken with a correction on holds while it stays on.
            dev->setNonlinearityCorrection(true);
            dev->calibrate(params, {});
            EXPECT_NO_THROW(dev->calibrated(params, SPEC_MODE_ABSORBANCE));
            dev->setNonlinearityCorrection(false);
            EXPECT_THROW(dev->calibrated(params, SPEC_MODE_ABSORBANCE), CliError);
            dev->setNonlinearityCorrection(true);
        } else {
            try {
                dev->setNonlinearityCorrection(true);
                ADD_FAILURE() << "a nonlinearity correction on the maker's instrument";
            } catch (const CliError& e) {
                EXPECT_EQ(e.exitCode(), kExitNotSupported);
            }
            EXPECT_FALSE(dev->nonlinearityCorrection());
            EXPECT_FALSE(dev->calibration().stale());
        }
        // A change, then a new blank at the new setting.
        dev->setScans(dev->scans() + 1);
        EXPECT_THROW(dev->calibrated(params, SPEC_MODE_TRANSMITTANCE), CliError);
        dev->calibrate(params, {});
        EXPECT_FALSE(dev->calibration().stale());
        EXPECT_NO_THROW(dev->calibrated(params, SPEC_MODE_TRANSMITTANCE));
    }
}

}  // namespace
}  // namespace prismora::cli
