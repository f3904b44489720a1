// The instrument texts the tool shows and writes: escaped so that no control
// byte or invalid UTF-8 reaches a terminal, a table, JSON or a file.
#include "prismora/device/instrument.h"
#include "prismora/output/writers.h"

#include "PrismoraSDK.h"
#include "PrismoraSim.h"

#include <gtest/gtest.h>

#include <string>

namespace prismora::cli {
namespace {

TEST(PrintableText, EscapesEveryByteOutsidePrintableAscii) {
    const struct {
        std::string raw;
        const char* shown;
    } cases[] = {
        {"USB4C1234", "USB4C1234"},
        {"", ""},
        {"  ~", "  ~"},
        {"\x01\x1b[2J", "\\x01\\x1b[2J"},
        {"\x7f\x80\xff", "\\x7f\\x80\\xff"},
        {"a\\b", "a\\\\b"},
        {std::string("\0z", 2), "\\x00z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(printableText(c.raw), c.shown);
        EXPECT_EQ(rawText(c.shown), c.raw) << "and back";
    }
    // A backslash that starts no escape is itself.
    EXPECT_EQ(rawText("a\\q\\x4"), "a\\q\\x4");
}

// A simulated Ocean Optics instrument whose serial is control and high bytes:
// the identity the commands show carries the escaped text.
TEST(PrintableText, TheIdentityOfAnInstrumentShowsItsSerialEscaped) {
    ASSERT_EQ(SpecSim_Enable(1), SPEC_SUCCESS);
    ASSERT_EQ(SpecSim_SetTimeScale(0.001), SPEC_SUCCESS);
    const int id = SpecSim_Attach(0x2457, 0x1022, nullptr);
    ASSERT_GT(id, 0);
    ASSERT_EQ(SpecSim_SetProperty(id, "serial", "\x07Q\xe9\"}"), SPEC_SUCCESS);
    std::string shown;
    {
        const auto instrument = Instrument::open();
        const Identity identity = instrument->identity();
        shown = identity.serial;
        EXPECT_EQ(shown, "\\x07Q\\xe9\"}");
        const std::string json = identityJson(identity).dump();
        EXPECT_NE(json.find(R"("serial":"\\x07Q\\xe9\"}")"), std::string::npos) << json;
    }
    // --serial takes the serial as shown.
    Instrument::selectSerial(rawText(shown));
    EXPECT_EQ(Instrument::open()->identity().serial, shown);
    Instrument::selectSerial("");
    EXPECT_EQ(SpecSim_Reset(), SPEC_SUCCESS);
    EXPECT_EQ(SpecSim_Enable(0), SPEC_SUCCESS);
}

}  // namespace
}  // namespace prismora::cli
