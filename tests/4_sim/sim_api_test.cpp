// The control API of PrismoraSim.h: attach and detach, enabling, time
// scale, properties, samples, the trace format, and the environment
// variables that turn the simulator on at load time.
#include "support/sim_helpers.h"

#include "4_sim/sim_backends.h"
#include "1_common/clock.h"
#include "4_sim/sim_env.h"
#include "4_sim/sim_registry.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

namespace prismora::simtest {
namespace {

class SimApiTest : public SimFixture {};

TEST_F(SimApiTest, AttachChecksModelAndSerial) {
    EXPECT_EQ(SpecSim_Attach(kMaker, 7, nullptr), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SpecSim_Attach(kOcean, 0x1C6B, nullptr), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SpecSim_Attach(0x1234, 9, nullptr), SPEC_ERR_INVALID_ARGUMENT);
    for (const char* bad : {"", "abc", "12a", "16777216", "123456789", "-5"})
        EXPECT_EQ(SpecSim_Attach(kMaker, 9, bad), SPEC_ERR_INVALID_ARGUMENT) << bad;
    for (const char* bad : {"", "HAS BLANK", "SIXTEEN_CHARS_XX", "tab\there"})
        EXPECT_EQ(SpecSim_Attach(kOcean, 0x1022, bad), SPEC_ERR_INVALID_ARGUMENT) << bad;
    EXPECT_EQ(sim::Registry::instance().size(), 0u);

    const int a = attach(kMaker, 9, "16777215");
    const int b = attach(kOcean, 0x1022, "FIFTEEN_CHARS_X");
    const int c = attach(kMaker, 6);
    EXPECT_GE(a, 1);
    EXPECT_GT(b, a);
    EXPECT_GT(c, b);
    EXPECT_EQ(hidInstrument(a)->serial(), "16777215");
    EXPECT_FALSE(hidInstrument(c)->serial().empty());
    EXPECT_EQ(SpecSim_Detach(b), 0);
    EXPECT_EQ(SpecSim_Detach(b), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SpecSim_Detach(0), SPEC_ERR_INVALID_ARGUMENT);
    // Ids are not reused, so a path never names two instruments.
    const int d = attach(kMaker, 9);
    EXPECT_GT(d, c);
}

TEST_F(SimApiTest, EnableChoosesTheActiveTransports) {
    ASSERT_EQ(SpecSim_Enable(1), 0);
    EXPECT_EQ(&transport::hid(), &sim::simulatedHid());
    EXPECT_EQ(&transport::usb(), &sim::simulatedUsb());
    EXPECT_STREQ(transport::hid().name(), "simulated");
    ASSERT_EQ(SpecSim_Enable(0), 0);
    EXPECT_EQ(&transport::hid(), &transport::platformHid());
    EXPECT_EQ(&transport::usb(), &transport::platformUsb());
}

TEST_F(SimApiTest, TimeScaleIsSharedWithTheClockAndResetRestoresIt) {
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::infinity()})
        EXPECT_EQ(SpecSim_SetTimeScale(bad), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_DOUBLE_EQ(clock::timeScale(), 0.001);
    ASSERT_EQ(SpecSim_SetTimeScale(0.02), 0);
    EXPECT_DOUBLE_EQ(clock::timeScale(), 0.02);
    // A simulated 100 ms integration takes about 2 ms of real time.
    const int id = attach(kMaker, 9);
    HidLink link(hidPath(id));
    link.set(0x04, 100, 0);
    link.request(0x40, 3584);
    const auto start = clock::SteadyClock::now();
    link.request(0x40, 3584);
    const double realMs =
        std::chrono::duration<double, std::milli>(clock::SteadyClock::now() - start).count();
    EXPECT_GE(realMs, (100.0 + 56.0) * 0.02 * 0.99);
    ASSERT_EQ(SpecSim_Reset(), 0);
    EXPECT_DOUBLE_EQ(clock::timeScale(), 1.0);
    EXPECT_EQ(sim::Registry::instance().size(), 0u);
}

// The simulator's time scale reaches the clock only while simulation is
// on: with the platform transports every pause, time-out and lock limit is
// real time, whatever scale was asked for.
TEST_F(SimApiTest, TimeScaleAppliesOnlyWhileSimulationIsEnabled) {
    ASSERT_EQ(SpecSim_SetTimeScale(0.01), 0);
    EXPECT_DOUBLE_EQ(clock::timeScale(), 0.01);
    ASSERT_EQ(SpecSim_Enable(0), 0);
    EXPECT_DOUBLE_EQ(clock::timeScale(), 1.0);
    EXPECT_EQ(clock::scaled(200.0), std::chrono::milliseconds(200));
    // Asked for while simulation is off: kept for later, not applied.
    ASSERT_EQ(SpecSim_SetTimeScale(50.0), 0);
    EXPECT_DOUBLE_EQ(clock::timeScale(), 1.0);
    EXPECT_EQ(clock::scaled(20000.0), std::chrono::milliseconds(20000));
    ASSERT_EQ(SpecSim_Enable(1), 0);
    EXPECT_DOUBLE_EQ(clock::timeScale(), 50.0);
    ASSERT_EQ(SpecSim_Enable(0), 0);
    EXPECT_DOUBLE_EQ(clock::timeScale(), 1.0);
}

TEST_F(SimApiTest, TimeScalesOutsideTheRangeAreRefused) {
    ASSERT_EQ(SpecSim_SetTimeScale(0.5), 0);
    for (double bad : {1e308, 1e-308, 0.0009999, 100.001, 1e6, -0.5})
        EXPECT_EQ(SpecSim_SetTimeScale(bad), SPEC_ERR_INVALID_ARGUMENT) << bad;
    EXPECT_DOUBLE_EQ(clock::timeScale(), 0.5);
    EXPECT_DOUBLE_EQ(transport::simulationTimeScale(), 0.5);
    for (double edge : {transport::kMinSimulationTimeScale, transport::kMaxSimulationTimeScale}) {
        EXPECT_EQ(SpecSim_SetTimeScale(edge), 0) << edge;
        EXPECT_DOUBLE_EQ(clock::timeScale(), edge);
    }
}

TEST_F(SimApiTest, PropertiesAreCheckedPerModel) {
    const int hid = attach(kMaker, 9);
    const int ocean = attach(kOcean, 0x1014);
    const int hr = attach(kOcean, 0x1012);
    struct Case {
        int id;
        const char* key;
        const char* value;
        bool ok;
    };
    const Case cases[] = {
        {hid, "firmware", "2.05", true},
        {hid, "firmware", "2", false},
        {hid, "firmware", "2.123", false},
        {hid, "firmware", "256.1", false},
        {hid, "firmware", "a.b", false},
        {hid, "wavelength-max", "950", true},
        {hid, "wavelength-max", "0", true},
        {hid, "wavelength-max", "70000", false},
        {hid, "wavelength-max", "9x", false},
        {hid, "wavelength-table", "decreasing-at 5", true},
        {hid, "wavelength-table", "decreasing-at 0", false},
        {hid, "wavelength-table", "decreasing-at 1792", false},
        {hid, "wavelength-table", "decreasing", false},
        {hid, "wavelength-table", "normal", true},
        {hid, "coefficients", "1,2,3,4", false},
        {hid, "hot-pixels", "1", false},
        {hid, "usb-speed", "full", false},
        {hid, "colour", "blue", false},
        {hid, "serial", "16777215", true},
        {hid, "serial", "0", true},
        {hid, "serial", "16777216", false},
        {hid, "serial", "", false},
        {hid, "serial", "12a", false},
        {ocean, "firmware", "1.2", true},
        {ocean, "coefficients", "340, 0.33, -2e-6, 0", true},
        {ocean, "coefficients", "340, 0.33, -2e-6", false},
        {ocean, "coefficients", "340, 0.33, x, 0", false},
        {ocean, "coefficients", "340, 0.33, inf, 0", false},
        {ocean, "hot-pixels", "5, 6, 7", true},
        {ocean, "wavelength-max", "900", false},
        {ocean, "wavelength-table", "normal", false},
        {ocean, "usb-speed", "high", false},
        {ocean, "usb-speed", "full", true},
        {hr, "hot-pixels", "5", false},
        {hr, "usb-speed", "high", true},
        {hr, "usb-speed", "fast", false},
        {hr, "serial", "", true},
        {hr, "serial", "  \x01\x7f\xff", true},
        {hr, "serial", "123456789012345", true},
        {hr, "serial", "1234567890123456", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SpecSim_SetProperty(c.id, c.key, c.value), c.ok ? 0 : SPEC_ERR_INVALID_ARGUMENT)
            << c.key << " = " << c.value;
    }
    EXPECT_EQ(SpecSim_SetProperty(hid, nullptr, "1"), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SpecSim_SetProperty(hid, "firmware", nullptr), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SpecSim_SetProperty(999, "firmware", "1.0"), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(oceanInstrument(ocean)->hotPixels(), (std::vector<uint16_t>{5, 6, 7}));
    EXPECT_EQ(hidInstrument(hid)->serial(), "0");
    EXPECT_EQ(oceanInstrument(hr)->serial(), "123456789012345");
}

TEST_F(SimApiTest, SampleArgumentsAreChecked) {
    const int id = attach(kMaker, 9);
    EXPECT_EQ(SpecSim_SetSample(id, 500.0, 20.0, 1.0), 0);
    EXPECT_EQ(SpecSim_SetSample(id, 500.0, 0.0, 1.0), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SpecSim_SetSample(id, 500.0, 20.0, -1.0), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SpecSim_SetSample(id, std::nan(""), 20.0, 1.0), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SpecSim_SetSample(id, 0.0, 0.0, 0.0), 0);
    EXPECT_EQ(SpecSim_SetSample(id + 1, 500.0, 20.0, 1.0), SPEC_ERR_INVALID_ARGUMENT);
}

TEST_F(SimApiTest, HidTraceListsReportsAndReads) {
    const int id = attach(kMaker, 26);
    HidLink link(hidPath(id));
    ASSERT_EQ(link.set(0x04, 0x1e, 0), 0x04);
    std::vector<uint8_t> report;
    ASSERT_EQ(link.readReport(&report, 1), SPEC_ERR_TIMEOUT);
    EXPECT_EQ(trace(id), "W 00 04 1e 00 00 00 00 00 00\nR 9\nR 0\n");
    ASSERT_EQ(SpecSim_ClearTrace(id), 0);
    EXPECT_EQ(trace(id), "");

    const int big = attach(kMaker, 9);
    HidLink wide(hidPath(big));
    ASSERT_EQ(wide.set(0x41, 1, 0), 0x41);
    std::string expected = "W 00 41 01 00";
    for (int i = 4; i < 65; ++i) expected += " 00";
    EXPECT_EQ(trace(big), expected + "\nR 65\n");
}

TEST_F(SimApiTest, OceanTraceListsEndpointsAndByteCounts) {
    const int id = attach(kOcean, 0x1022);
    OceanLink link(0);
    ASSERT_TRUE(link.write(0x01, {0x02, 0x40, 0x9c, 0x00, 0x00}));
    ASSERT_TRUE(link.write(0x01, {0x09}));
    EXPECT_EQ(link.read(0x86, 2048).size(), 2048u);
    EXPECT_EQ(link.read(0x82, 5633).size(), 5633u);
    bool ok = true;
    link.read(0x81, 16, &ok, 1);
    EXPECT_FALSE(ok);
    const std::string expected = "W 01 02 40 9c 00 00\nW 01 09\nR 86 2048\nR 82 5633\nR 81 0\n";
    EXPECT_EQ(trace(id), expected);

    // The buffer must hold the text and its terminator.
    const int n = static_cast<int>(expected.size());
    std::vector<char> buffer(expected.size() + 1, 'x');
    EXPECT_EQ(SpecSim_GetTrace(id, buffer.data(), n), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SpecSim_GetTrace(id, buffer.data(), n + 1), n);
    EXPECT_EQ(std::string(buffer.data()), expected);
    EXPECT_EQ(SpecSim_GetTrace(id, nullptr, 100), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SpecSim_GetTrace(id + 1, buffer.data(), n + 1), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SpecSim_ClearTrace(id + 1), SPEC_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(SpecSim_ClearTrace(id), 0);
    char one[1] = {'x'};
    EXPECT_EQ(SpecSim_GetTrace(id, one, 1), 0);
    EXPECT_EQ(one[0], '\0');
}

TEST_F(SimApiTest, ControlCallsAndEnumerationRunBesideTransfers) {
    const int id = attach(kMaker, 9);
    const int ocean = attach(kOcean, 0x1022);
    std::atomic<bool> done{false};
    std::thread control([&] {
        std::vector<char> buffer(1 << 16);
        int round = 0;
        while (!done.load()) {
            sim::simulatedHid().enumerate(kMaker, 9);
            sim::simulatedHid().installationPending();
            SpecSim_SetSample(id, 500.0 + round % 50, 20.0, (round % 3) * 0.2);
            SpecSim_SetProperty(ocean, "usb-speed", round % 2 ? "full" : "high");
            SpecSim_GetTrace(id, buffer.data(), static_cast<int>(buffer.size()));
            SpecSim_ClearTrace(id);
            ++round;
        }
    });
    HidLink link(hidPath(id));
    OceanLink usb(0);
    int complete = 0;
    for (int i = 0; i < 20; ++i) {
        std::vector<uint8_t> bytes;
        ASSERT_EQ(link.command(0x40), 0);
        if (link.collect(3584, &bytes) == 0 && bytes.size() == 3584) ++complete;
        ASSERT_TRUE(usb.write(0x01, {0xFE, 0x00, 0x00}));
        EXPECT_EQ(usb.read(0x81, 16).size(), 16u);
    }
    done.store(true);
    control.join();
    EXPECT_EQ(complete, 20);
}

// --- environment variables ---------------------------------------------------

TEST(SimEnvironmentParser, AcceptsListsOfKnownInstruments) {
    struct Case {
        const char* text;
        std::vector<sim::EnvInstrument> expected;
    };
    const Case cases[] = {
        {"1c6b:0009", {{0x1C6B, 9, false, ""}}},
        {"1c6b:0009,2457:1022@HR4C1234",
         {{0x1C6B, 9, false, ""}, {0x2457, 0x1022, true, "HR4C1234"}}},
        {" 1C6B:1a @ 123 , 0x2457:0x101e ",
         {{0x1C6B, 26, true, "123"}, {0x2457, 0x101E, false, ""}}},
        {"", {}},
        {"   ", {}},
    };
    for (const Case& c : cases) {
        std::vector<sim::EnvInstrument> got{{1, 1, false, "stale"}};
        std::string error;
        ASSERT_TRUE(sim::parseSimulateList(c.text, &got, &error)) << c.text << ": " << error;
        ASSERT_EQ(got.size(), c.expected.size()) << c.text;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].vendorId, c.expected[i].vendorId);
            EXPECT_EQ(got[i].productId, c.expected[i].productId);
            EXPECT_EQ(got[i].hasSerial, c.expected[i].hasSerial);
            EXPECT_EQ(got[i].serial, c.expected[i].serial);
        }
    }
}

TEST(SimEnvironmentParser, RefusesAnythingElseWithAReason) {
    for (const char* text : {"1", "yes", "1c6b", "1c6b:", ":9", "1c6b:0007", "2457:1c6b",
                             "1c6b:9,,2457:1022", "1c6b:9,", "1c6b:0009@", "1c6b:9@abc",
                             "2457:1022@TWO WORDS", "12345:9", "1c6b:0009x"}) {
        std::vector<sim::EnvInstrument> got{{1, 1, false, "stale"}};
        std::string error;
        EXPECT_FALSE(sim::parseSimulateList(text, &got, &error)) << text;
        EXPECT_TRUE(got.empty()) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    double scale = 0.0;
    EXPECT_TRUE(sim::parseTimeScale("0.01", &scale));
    EXPECT_DOUBLE_EQ(scale, 0.01);
    for (const char* text : {"", "0", "-1", "fast", "1e999", "0.5x", "nan"})
        EXPECT_FALSE(sim::parseTimeScale(text, &scale)) << text;
}

class SimEnvironmentApply : public SimFixture {
protected:
    std::string run(const char* simulate, const char* timeScale, int* result) {
        std::FILE* messages = std::tmpfile();
        EXPECT_NE(messages, nullptr);
        *result = sim::applyEnvironment(simulate, timeScale, messages);
        std::rewind(messages);
        std::string text;
        char buf[512];
        while (std::fgets(buf, sizeof buf, messages)) text += buf;
        std::fclose(messages);
        return text;
    }
};

TEST_F(SimEnvironmentApply, AttachesTheListedInstrumentsAndEnablesSimulation) {
    ASSERT_EQ(SpecSim_Enable(0), 0);
    int result = 0;
    EXPECT_EQ(run("1c6b:0009,2457:1022@HR4C1234", "0.05", &result), "");
    EXPECT_EQ(result, 2);
    EXPECT_TRUE(transport::simulationEnabled());
    EXPECT_DOUBLE_EQ(clock::timeScale(), 0.05);
    EXPECT_EQ(sim::simulatedHid().enumerate(kMaker, 9).size(), 1u);
    OceanLink link(0);
    ASSERT_TRUE(link.open());
    ASSERT_TRUE(link.write(0x01, {0x05, 0x00}));
    EXPECT_EQ(slotText(link.read(0x81, 17)), "HR4C1234");
}

TEST_F(SimEnvironmentApply, UnknownTextAttachesNothingAndSaysWhy) {
    ASSERT_EQ(SpecSim_Enable(0), 0);
    int result = 0;
    const std::string message = run("1c6b:0009,1c6b:0007", "fast", &result);
    EXPECT_EQ(result, -1);
    EXPECT_NE(message.find("PRISMORA_SIMULATE"), std::string::npos) << message;
    EXPECT_NE(message.find("1c6b:0007"), std::string::npos) << message;
    EXPECT_NE(message.find("PRISMORA_SIM_TIME_SCALE"), std::string::npos) << message;
    EXPECT_EQ(sim::Registry::instance().size(), 0u);
    EXPECT_TRUE(transport::simulationEnabled());
    EXPECT_DOUBLE_EQ(clock::timeScale(), 0.001);
    // A number outside the range is ignored with a message.
    for (const char* text : {"1e308", "1e-308", "0.0001", "250"}) {
        const std::string refused = run(nullptr, text, &result);
        EXPECT_EQ(result, -1) << text;
        EXPECT_NE(refused.find("PRISMORA_SIM_TIME_SCALE"), std::string::npos) << refused;
        EXPECT_NE(refused.find("0.001 to 100"), std::string::npos) << refused;
        EXPECT_DOUBLE_EQ(clock::timeScale(), 0.001) << text;
    }
    // Variables that are not set change nothing.
    ASSERT_EQ(SpecSim_Enable(0), 0);
    EXPECT_EQ(run(nullptr, nullptr, &result), "");
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(transport::simulationEnabled());
}

}  // namespace
}  // namespace prismora::simtest
