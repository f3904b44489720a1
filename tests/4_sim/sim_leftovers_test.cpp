// The "leftovers" fault: an instrument still holding the unread end of a
// reply from an earlier host session that was killed mid-transfer.  A HID
// instrument resumes sending it when a host opens it next; an Ocean Optics
// instrument keeps it queued on its IN pipes, where the transport's drain on
// open removes it.
#include "support/sim_helpers.h"

#include <cstddef>

namespace prismora::simtest {
namespace {

using LeftoversTest = SimFixture;

constexpr uint8_t kLeftoverByte = 0xA5;

TEST_F(LeftoversTest, TheTextIsAcceptedAndIndependentOfTheOtherFaults) {
    const int id = attach(kMaker, 9);
    EXPECT_EQ(SpecSim_SetFault(id, "leftovers"), 0);
    EXPECT_EQ(SpecSim_SetFault(id, " leftovers "), 0);
    EXPECT_EQ(SpecSim_SetFault(id, "leftover"), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SpecSim_SetFault(id, "leftovers 3"), SPEC_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(SpecSim_SetFault(id, "no-reply"), 0);
    ASSERT_EQ(SpecSim_SetFault(id, "leftovers"), 0);
    EXPECT_EQ(hidInstrument(id)->faultMode(), sim::FaultMode::NoReply) << "the mode stays";
}

TEST_F(LeftoversTest, HidLeftoversArriveAfterTheNextOpenOneReportAMillisecond) {
    struct Case {
        uint16_t productId;
        size_t reports;  // the second half of a 2-bytes-per-pixel spectrum reply
    };
    const Case cases[] = {{6, 32}, {9, 28}, {26, 224}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.productId);
        const int id = attach(kMaker, c.productId);
        ASSERT_EQ(SpecSim_SetFault(id, "leftovers"), 0);
        HidLink link(hidPath(id));
        ASSERT_TRUE(link.open());
        std::vector<uint8_t> report;
        size_t leftovers = 0;
        while (link.readReport(&report, 20) == 0) {
            ASSERT_EQ(report.size(), static_cast<size_t>(link.reportLength()));
            for (size_t i = 1; i < report.size(); ++i) ASSERT_EQ(report[i], kLeftoverByte);
            ++leftovers;
        }
        EXPECT_EQ(leftovers, c.reports);
        // Sent once: a second open gets nothing.
        HidLink again(hidPath(id));
        EXPECT_EQ(again.readReport(&report, 20), SPEC_ERR_TIMEOUT);
    }
}

TEST_F(LeftoversTest, HidLeftoversAreLostWithAnUnplug) {
    const int id = attach(kMaker, 9);
    ASSERT_EQ(SpecSim_SetFault(id, "leftovers"), 0);
    ASSERT_EQ(SpecSim_SetFault(id, "unplug"), 0);
    ASSERT_EQ(SpecSim_SetFault(id, "none"), 0);
    HidLink link(hidPath(id));
    ASSERT_TRUE(link.open());
    std::vector<uint8_t> report;
    EXPECT_EQ(link.readReport(&report, 20), SPEC_ERR_TIMEOUT);
}

TEST_F(LeftoversTest, OceanLeftoversWaitOnThePipesAndTheDrainOnOpenRemovesThem) {
    struct Case {
        uint16_t productId;
        uint8_t reply;
        uint8_t spectrum;
        size_t spectrumBytes;
    };
    const Case cases[] = {{0x1002, 0x87, 0x82, 2048}, {0x1022, 0x81, 0x82, 3840}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.productId);
        ASSERT_EQ(SpecSim_Reset(), 0);
        ASSERT_EQ(SpecSim_SetTimeScale(0.001), 0);
        const int id = attach(kOcean, c.productId);
        OceanLink open(0);  // opened before the leftovers are queued
        ASSERT_TRUE(open.open());
        ASSERT_EQ(SpecSim_SetFault(id, "leftovers"), 0);
        bool ok = false;
        const std::vector<uint8_t> reply = open.read(c.reply, 18, &ok, 20);
        ASSERT_TRUE(ok);
        EXPECT_EQ(slotText(reply), "999.5");
        const std::vector<uint8_t> spectrum = open.read(c.spectrum, 8000, &ok, 20);
        ASSERT_TRUE(ok);
        EXPECT_EQ(spectrum.size(), c.spectrumBytes);
        for (uint8_t b : spectrum) ASSERT_EQ(b, kLeftoverByte);

        ASSERT_EQ(SpecSim_SetFault(id, "leftovers"), 0);
        OceanLink next(0);  // a new open drains them
        ASSERT_TRUE(next.open());
        open.read(c.reply, 18, &ok, 20);
        EXPECT_FALSE(ok) << "nothing left on the reply pipe";
        next.read(c.spectrum, 8000, &ok, 20);
        EXPECT_FALSE(ok) << "nothing left on the spectrum pipe";
    }
}

}  // namespace
}  // namespace prismora::simtest
