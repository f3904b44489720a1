// Fault injection on both instrument kinds: unplug (also in the middle of a
// reply and while a read waits), no reply, short reply, write stall,
// garbage and the busy serial number; detaching and plugging back in.
#include "support/sim_helpers.h"

#include "4_sim/sim_backends.h"
#include "1_common/clock.h"

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace prismora::simtest {
namespace {

// What an unplugged instrument's transfers fail with: the system's own
// error for a device that is gone, never a C library number on Windows.
#ifdef _WIN32
constexpr int kDeviceGone = ERROR_DEVICE_NOT_CONNECTED;
#else
constexpr int kDeviceGone = ENODEV;
#endif

class HidFaultTest : public SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        id_ = attach(kMaker, 26, "4242");  // 9-byte reports: replies span many reports
        link_ = std::make_unique<HidLink>(hidPath(id_));
        ASSERT_TRUE(link_->open());
    }
    int id_ = 0;
    std::unique_ptr<HidLink> link_;
};

TEST_F(HidFaultTest, UnplugFailsIoAndHidesTheInstrumentUntilPluggedBackIn) {
    auto& hid = sim::simulatedHid();
    ASSERT_EQ(SpecSim_SetFault(id_, "unplug"), 0);
    EXPECT_TRUE(hid.enumerate(kMaker, 26).empty());
    EXPECT_EQ(link_->command(0x01), kDeviceGone);
    std::vector<uint8_t> report;
    EXPECT_EQ(link_->readReport(&report, 10), kDeviceGone);
    EXPECT_TRUE(report.empty());
    HidLink refused(hidPath(id_));
    EXPECT_FALSE(refused.open());

    ASSERT_EQ(SpecSim_SetFault(id_, "none"), 0);
    ASSERT_EQ(hid.enumerate(kMaker, 26).size(), 1u);
    // The handle from before the unplug stays dead; a new one works.
    EXPECT_EQ(link_->command(0x01), kDeviceGone);
    HidLink fresh(hidPath(id_));
    ASSERT_TRUE(fresh.open());
    EXPECT_EQ(fresh.request(0x01, 16)[3], 4242 & 0xFF);
}

TEST_F(HidFaultTest, UnplugInTheMiddleOfAReplyGivesErrorsNeverStaleBytes) {
    ASSERT_EQ(link_->command(0x40), 0);
    std::vector<uint8_t> part;
    ASSERT_EQ(link_->collect(80, &part), 0);  // ten of 448 reports
    ASSERT_EQ(SpecSim_SetFault(id_, "unplug"), 0);
    std::vector<uint8_t> report;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(link_->readReport(&report, 10), kDeviceGone);
    ASSERT_EQ(SpecSim_SetFault(id_, "none"), 0);
    HidLink fresh(hidPath(id_));
    ASSERT_TRUE(fresh.open());
    EXPECT_EQ(fresh.readReport(&report, 20), SPEC_ERR_TIMEOUT);  // nothing left over
}

TEST_F(HidFaultTest, UnplugWakesAReadThatIsWaiting) {
    ASSERT_EQ(SpecSim_SetTimeScale(0.01), 0);
    auto waiting = std::async(std::launch::async, [&] {
        std::vector<uint8_t> report;
        return link_->readReport(&report, 1000000);  // ten seconds of real time
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(SpecSim_Detach(id_), 0);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), kDeviceGone);
    EXPECT_EQ(SpecSim_SetFault(id_, "none"), SPEC_ERR_INVALID_ARGUMENT);  // forgotten
}

TEST_F(HidFaultTest, NoReplyTakesWritesButNothingHappens) {
    ASSERT_EQ(SpecSim_SetFault(id_, "no-reply"), 0);
    EXPECT_EQ(link_->command(0x04, 99, 0), 0);
    std::vector<uint8_t> report;
    EXPECT_EQ(link_->readReport(&report, 50), SPEC_ERR_TIMEOUT);
    EXPECT_EQ(link_->command(0x01), 0);
    EXPECT_EQ(link_->readReport(&report, 50), SPEC_ERR_TIMEOUT);
    EXPECT_DOUBLE_EQ(hidInstrument(id_)->integrationMs(), 30.0);
    ASSERT_EQ(SpecSim_SetFault(id_, "none"), 0);
    EXPECT_EQ(link_->set(0x04, 99, 0), 0x04);
}

TEST_F(HidFaultTest, ShortReplyLosesTheSecondHalfOfTheReports) {
    ASSERT_EQ(SpecSim_SetFault(id_, "short-reply"), 0);
    std::vector<uint8_t> bytes;
    int reports = 0;
    ASSERT_EQ(link_->command(0x01), 0);
    EXPECT_EQ(link_->collect(16, &bytes, &reports, 50), SPEC_ERR_TIMEOUT);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(bytes.size(), 8u);
    ASSERT_EQ(link_->command(0x40), 0);
    EXPECT_EQ(link_->collect(3584, &bytes, &reports, 200), SPEC_ERR_TIMEOUT);
    EXPECT_EQ(reports, 224);
    // A one-report acknowledgement does not come at all.
    ASSERT_EQ(link_->command(0x41, 1, 0), 0);
    std::vector<uint8_t> report;
    EXPECT_EQ(link_->readReport(&report, 50), SPEC_ERR_TIMEOUT);
}

TEST_F(HidFaultTest, StalledWritesTimeOut) {
    ASSERT_EQ(SpecSim_SetFault(id_, "stall"), 0);
    const auto start = clock::SteadyClock::now();
    EXPECT_EQ(link_->command(0x01, 0, 0, 300), SPEC_ERR_TIMEOUT);
    EXPECT_GE(clock::nominalMs(start, clock::SteadyClock::now()), 299.0);
    ASSERT_EQ(SpecSim_SetFault(id_, "none"), 0);
    EXPECT_EQ(link_->request(0x01, 16).size(), 16u);
}

TEST_F(HidFaultTest, GarbageKeepsTheLengthButNotTheBytes) {
    const auto clean = link_->request(0x02, 3584);
    ASSERT_EQ(SpecSim_SetFault(id_, "garbage"), 0);
    const auto dirty = link_->request(0x02, 3584);
    ASSERT_EQ(dirty.size(), clean.size());
    size_t same = 0;
    for (size_t i = 0; i < clean.size(); ++i) same += clean[i] == dirty[i];
    EXPECT_LT(same, clean.size() / 10);
    // The acknowledgement is one random byte in one report.
    ASSERT_EQ(link_->command(0x41, 1, 0), 0);
    std::vector<uint8_t> report;
    ASSERT_EQ(link_->readReport(&report), 0);
    EXPECT_EQ(report.size(), 9u);
    EXPECT_EQ(report[0], 0);
}

class OceanFaultTest : public SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        id_ = attach(kOcean, 0x1022, "USB4F0042");  // high speed, two spectrum pipes
        link_ = std::make_unique<OceanLink>(0);
        ASSERT_TRUE(link_->open());
    }
    int id_ = 0;
    std::unique_ptr<OceanLink> link_;
};

TEST_F(OceanFaultTest, UnplugFailsPipesAndDescriptorsAndHidesTheCandidate) {
    ASSERT_EQ(SpecSim_SetFault(id_, "unplug"), 0);
    EXPECT_FALSE(link_->write(0x01, {0x05, 0x00}));
    bool ok = true;
    link_->read(0x81, 17, &ok, 10);
    EXPECT_FALSE(ok);
    link_->descriptor(1, 0, 18, &ok);
    EXPECT_FALSE(ok);
    OceanLink none(0);
    EXPECT_FALSE(none.open());
    ASSERT_EQ(SpecSim_SetFault(id_, "none"), 0);
    EXPECT_FALSE(link_->write(0x01, {0x05, 0x00}));
    OceanLink fresh(0);
    ASSERT_TRUE(fresh.open());
    EXPECT_TRUE(fresh.write(0x01, {0x05, 0x00}));
    EXPECT_EQ(slotText(fresh.read(0x81, 17)), "USB4F0042");
}

TEST_F(OceanFaultTest, UnplugBetweenTheTwoPartsOfASpectrum) {
    ASSERT_TRUE(link_->write(0x01, {0x09}));
    bool ok = false;
    EXPECT_EQ(link_->read(0x86, 2048, &ok).size(), 2048u);
    ASSERT_TRUE(ok);
    ASSERT_EQ(SpecSim_SetFault(id_, "unplug"), 0);
    EXPECT_TRUE(link_->read(0x82, 5633, &ok, 10).empty());
    EXPECT_FALSE(ok);
    ASSERT_EQ(SpecSim_SetFault(id_, "none"), 0);
    OceanLink fresh(0);
    ASSERT_TRUE(fresh.open());
    fresh.read(0x82, 5633, &ok, 20);
    EXPECT_FALSE(ok);  // the rest of the old spectrum is gone
}

TEST_F(OceanFaultTest, NoReplyShortReplyStallAndGarbage) {
    bool ok = false;
    // no-reply: the write is taken, nothing comes back.
    ASSERT_EQ(SpecSim_SetFault(id_, "no-reply"), 0);
    EXPECT_TRUE(link_->write(0x01, {0x05, 0x00}));
    link_->read(0x81, 17, &ok, 30);
    EXPECT_FALSE(ok);
    // short-reply: every transfer loses its second half.
    ASSERT_EQ(SpecSim_SetFault(id_, "short-reply"), 0);
    ASSERT_TRUE(link_->write(0x01, {0x05, 0x00}));
    EXPECT_EQ(link_->read(0x81, 17, &ok).size(), 8u);
    ASSERT_TRUE(link_->write(0x01, {0x09}));
    EXPECT_EQ(link_->read(0x86, 2048, &ok).size(), 1024u);
    EXPECT_EQ(link_->read(0x82, 5633, &ok).size(), 2816u);
    // stall: writes do not complete.
    ASSERT_EQ(SpecSim_SetFault(id_, "stall"), 0);
    size_t transferred = 99;
    const uint8_t query[] = {0x05, 0x00};
    EXPECT_FALSE(sim::simulatedUsb().writePipe(link_->handle(), 0x01, query, 2, &transferred, 50));
    EXPECT_EQ(transferred, 0u);
    // garbage: the right length, random bytes.
    ASSERT_EQ(SpecSim_SetFault(id_, "garbage"), 0);
    ASSERT_TRUE(link_->write(0x01, {0x05, 0x00}));
    const auto serial = link_->read(0x81, 17, &ok);
    ASSERT_EQ(serial.size(), 17u);
    EXPECT_NE(slotText(serial), "USB4F0042");
    ASSERT_TRUE(link_->write(0x01, {0x09}));
    EXPECT_EQ(link_->read(0x86, 2048, &ok).size(), 2048u);
    EXPECT_EQ(link_->read(0x82, 5633, &ok).size(), 5633u);
    // none: back to normal.
    ASSERT_EQ(SpecSim_SetFault(id_, "none"), 0);
    ASSERT_TRUE(link_->write(0x01, {0x05, 0x00}));
    EXPECT_EQ(slotText(link_->read(0x81, 17)), "USB4F0042");
}

TEST_F(OceanFaultTest, SerialReadsBusyForTheFirstNQueries) {
    ASSERT_EQ(SpecSim_SetFault(id_, "serial-busy 2"), 0);
    auto serial = [&] {
        EXPECT_TRUE(link_->write(0x01, {0x05, 0x00}));
        return slotText(link_->read(0x81, 17));
    };
    for (int i = 0; i < 2; ++i) {
        const std::string busy = serial();
        ASSERT_GE(busy.size(), 3u);
        EXPECT_TRUE(busy[1] == 'W' || !std::isalnum(static_cast<unsigned char>(busy[0])));
    }
    EXPECT_EQ(serial(), "USB4F0042");
    // The busy count does not touch the other slots.
    ASSERT_EQ(SpecSim_SetFault(id_, "serial-busy 1"), 0);
    ASSERT_TRUE(link_->write(0x01, {0x05, 0x01, 0x00}));
    EXPECT_EQ(slotText(link_->read(0x81, 18)), "344");
    EXPECT_NE(serial(), "USB4F0042");
    EXPECT_EQ(serial(), "USB4F0042");
}

TEST_F(OceanFaultTest, FaultTextsAreChecked) {
    for (const char* bad : {"", "unplugged", "serial-busy", "serial-busy x", "serial-busy -1",
                            "serial-busy 2x", "NONE"}) {
        EXPECT_EQ(SpecSim_SetFault(id_, bad), SPEC_ERR_INVALID_ARGUMENT) << bad;
    }
    EXPECT_EQ(SpecSim_SetFault(id_, nullptr), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SpecSim_SetFault(id_ + 100, "none"), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SpecSim_SetFault(id_, " serial-busy 3 "), 0);
}

}  // namespace
}  // namespace prismora::simtest
