// Regression: a HID instrument whose earlier session was killed in the
// middle of a reply goes on sending that reply when it is opened again, and
// discovery took those reports for the answer to its information request
// (wrong serial number, pixel count and firmware, no wavelengths).  The
// drain reads and drops reports until the instrument has been quiet for
// kHidDrainQuietMs; discovery drains the kept instrument before its first
// request.
#include "support/hid_device_fixture.h"
#include "3_transport/hid_transport.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace prismora {
namespace {

using test::FakeHidBackend;

TEST(HidDrainRegression, DropsReportsUntilTheInstrumentIsQuiet) {
    struct Case {
        const char* name;
        std::vector<FakeHidBackend::Read> reads;
        int dropped;
        size_t readsMade;
    };
    FakeHidBackend::Read empty;  // a read that delivers nothing
    FakeHidBackend::Read gone;
    gone.status = ENODEV;
    const FakeHidBackend::Read report = FakeHidBackend::report(65, {0xA5, 0xA5});
    const std::vector<FakeHidBackend::Read> endless(kHidDrainMaxReports + 10, report);
    const Case cases[] = {
        {"quiet", {}, 0, 1},
        {"three left over", {report, report, report}, 3, 4},
        {"an empty read ends it", {report, empty, report}, 1, 2},
        {"an error ends it", {report, gone, report}, 1, 2},
        {"never more than the limit", endless, kHidDrainMaxReports, kHidDrainMaxReports},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHidBackend backend;
        ScopedHidBackend scoped(backend);
        FakeHidBackend::Device& d = backend.add(9, "p");
        test::makeCurrentHidRecord(&d, 9, "p");
        d.reads.assign(c.reads.begin(), c.reads.end());
        EXPECT_EQ(HidDrainInput(&d, test::currentReportLength()), c.dropped);
        EXPECT_EQ(d.flushes, 1);
        ASSERT_FALSE(d.events.empty());
        EXPECT_EQ(d.events.front(), "flush");
        EXPECT_EQ(d.readTimeouts.size(), c.readsMade);
        for (int timeout : d.readTimeouts) EXPECT_EQ(timeout, kHidDrainQuietMs);
        for (size_t length : d.readLengths) EXPECT_EQ(length, 65u);
    }
}

TEST(HidDrainRegression, NoHandleReadsNothing) {
    FakeHidBackend backend;
    ScopedHidBackend scoped(backend);
    FakeHidBackend::Device& d = backend.add(9, "p");
    d.reads.push_back(FakeHidBackend::report(65, {1}));
    EXPECT_EQ(HidDrainInput(nullptr, test::currentReportLength()), 0);
    EXPECT_EQ(d.reads.size(), 1u);
}

}  // namespace
}  // namespace prismora
