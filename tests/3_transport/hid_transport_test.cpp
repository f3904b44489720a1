// HID transport against a scripted backend: report layout and lengths,
// flushing, time-outs handed down, payload collection, opening and the
// presence test.
#include "3_transport/hid_status.h"
#include "support/hid_device_fixture.h"
#include "3_transport/hid_transport.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cerrno>
#include <cstring>

namespace prismora {
namespace {

#ifdef _WIN32
constexpr int kSystemInvalidHandle = ERROR_INVALID_HANDLE;
#else
constexpr int kSystemInvalidHandle = EBADF;
#endif

using test::FakeHidBackend;

class HidTransportTest : public ::testing::Test {
protected:
    // A device of `productId` made current.
    FakeHidBackend::Device& current(uint16_t productId, const std::string& path = "p") {
        FakeHidBackend::Device& d = backend.add(productId, path);
        test::makeCurrentHidRecord(&d, productId, path);
        return d;
    }

    FakeHidBackend backend;
    ScopedHidBackend scoped{backend};
};

TEST(HidReportLength, FollowsTheFamily) {
    struct Case {
        uint16_t vendorId;
        uint16_t productId;
        size_t length;
    };
    const Case cases[] = {
        {kMakerVendorId, 6, 9},   {kMakerVendorId, 9, 65},  {kMakerVendorId, 10, 65},
        {kMakerVendorId, 13, 65}, {kMakerVendorId, 15, 65}, {kMakerVendorId, 17, 65},
        {kMakerVendorId, 26, 9},  {kOceanVendorId, 0x1002, 9}, {0, 0, 9},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hidReportLength(c.vendorId, c.productId), c.length) << c.productId;
        SpecDeviceRecord& r = currentRecord();
        r.nVendorId = c.vendorId;
        r.nProductId = c.productId;
        EXPECT_EQ(test::currentReportLength(), c.length) << c.productId;
    }
}

TEST_F(HidTransportTest, WriteFlushesThenWritesOneReportOfTheModelsLength) {
    for (const uint16_t productId : {9, 26}) {
        FakeHidBackend::Device& d = current(productId);
        ASSERT_EQ(HidWriteReport(&d, test::currentReportLength(), 0x04, 0x2C, 0x01), SPEC_SUCCESS);
        ASSERT_EQ(d.writes.size(), 1u);
        const size_t length = productId == 9 ? 65 : 9;
        std::vector<uint8_t> expected(length, 0);
        expected[1] = 0x04;
        expected[2] = 0x2C;
        expected[3] = 0x01;
        EXPECT_EQ(d.writes[0], expected);
        EXPECT_EQ(d.writeTimeouts[0], kHidWriteTimeoutMs);
        EXPECT_EQ(d.events, (std::vector<std::string>{"flush", "write"}));
    }
}

TEST_F(HidTransportTest, WriteStatusesPassThrough) {
    FakeHidBackend::Device& d = current(9);
    d.writeStatuses = {SPEC_ERR_TIMEOUT, EIO, ENODEV};
    EXPECT_EQ(HidWriteReport(&d, test::currentReportLength(), 1, 0, 0), SPEC_ERR_TIMEOUT);
    EXPECT_EQ(HidWriteReport(&d, test::currentReportLength(), 1, 0, 0), EIO);
    EXPECT_EQ(HidWriteReport(&d, test::currentReportLength(), 1, 0, 0), ENODEV);
    EXPECT_EQ(HidWriteReport(&d, test::currentReportLength(), 1, 0, 0), SPEC_SUCCESS);
    // An entry that was never opened fails with the system's invalid-handle
    // error (on Windows ERROR_INVALID_HANDLE, 6; elsewhere EBADF, 9).
    EXPECT_EQ(HidWriteReport(nullptr, test::currentReportLength(), 1, 0, 0), kSystemInvalidHandle);
}

TEST_F(HidTransportTest, ReadReportGivesThePayloadLength) {
    FakeHidBackend::Device& d = current(9);
    d.reads.push_back(FakeHidBackend::report(65, {0xAA, 0xBB}));
    d.reads.push_back(FakeHidBackend::Read{0, {0x00}});  // report id only
    d.reads.push_back(FakeHidBackend::Read{ENODEV, {}});

    uint8_t report[kHidMaxReportLength];
    std::memset(report, 0x77, sizeof report);
    size_t payload = 99;
    ASSERT_EQ(HidReadReport(&d, test::currentReportLength(), report, &payload), SPEC_SUCCESS);
    EXPECT_EQ(payload, 64u);
    EXPECT_EQ(report[0], 0);
    EXPECT_EQ(report[1], 0xAA);
    EXPECT_EQ(d.readTimeouts.back(), kHidReadTimeoutMs);
    EXPECT_EQ(d.readLengths.back(), 65u);

    ASSERT_EQ(HidReadReport(&d, test::currentReportLength(), report, &payload), SPEC_SUCCESS);
    EXPECT_EQ(payload, 0u);

    payload = 99;
    EXPECT_EQ(HidReadReport(&d, test::currentReportLength(), report, &payload), ENODEV);
    EXPECT_EQ(payload, 0u);

    // Nothing queued: the backend's time-out comes back unchanged.
    payload = 99;
    EXPECT_EQ(HidReadReport(&d, test::currentReportLength(), report, &payload), SPEC_ERR_TIMEOUT);
    EXPECT_EQ(payload, 0u);

    // A buffer shorter than the report is refused before anything is read.
    const size_t reads = d.readTimeouts.size();
    uint8_t small[9];
    EXPECT_EQ(HidReadReport(&d, test::currentReportLength(), small, &payload), transport::kHidStatusInvalidArgument);
    EXPECT_EQ(d.readTimeouts.size(), reads);
    EXPECT_EQ(HidReadReport(nullptr, test::currentReportLength(), report, &payload), kSystemInvalidHandle);
}

TEST_F(HidTransportTest, ReadBytesAcrossShortReports) {
    // 16 bytes on a 9-byte-report model: two reports.
    FakeHidBackend::Device& d = current(26);
    d.reads.push_back(FakeHidBackend::report(9, {1, 2, 3, 4, 5, 6, 7, 8}));
    d.reads.push_back(FakeHidBackend::report(9, {9, 10, 11, 12, 13, 14, 15, 16}));
    d.reads.push_back(FakeHidBackend::report(9, {0xEE}));
    uint8_t out[16] = {};
    size_t collected = 0;
    ASSERT_EQ(HidReadBytes(&d, test::currentReportLength(), out, sizeof out, &collected),
              SPEC_SUCCESS);
    EXPECT_EQ(collected, 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], i + 1);
    EXPECT_EQ(d.reads.size(), 1u);  // the third report was not touched
}

TEST_F(HidTransportTest, ReadBytesDropsTheSurplusOfALongReport) {
    FakeHidBackend::Device& d = current(9);
    std::vector<uint8_t> payload(64);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i + 1);
    d.reads.push_back(FakeHidBackend::report(65, payload));
    uint8_t out[20];
    std::memset(out, 0x55, sizeof out);
    size_t collected = 0;
    ASSERT_EQ(HidReadBytes(&d, test::currentReportLength(), out, 16, &collected), SPEC_SUCCESS);
    EXPECT_EQ(collected, 16u);
    EXPECT_EQ(d.readTimeouts.size(), 1u);
    EXPECT_EQ(out[15], 16);
    EXPECT_EQ(out[16], 0x55);  // 48 payload bytes dropped, nothing written past the count
}

TEST_F(HidTransportTest, ReadBytesStopsAtAnEmptyReportAndOnFailures) {
    FakeHidBackend::Device& d = current(26);
    d.reads.push_back(FakeHidBackend::report(9, {1, 2, 3, 4, 5, 6, 7, 8}));
    d.reads.push_back(FakeHidBackend::Read{0, {0x00}});
    uint8_t out[32] = {};
    size_t collected = 0;
    EXPECT_EQ(HidReadBytes(&d, test::currentReportLength(), out, sizeof out, &collected),
              SPEC_SUCCESS);
    EXPECT_EQ(collected, 8u);

    // A failure mid-reply ends the call with the read's status.
    d.reads.push_back(FakeHidBackend::report(9, {1, 2, 3, 4, 5, 6, 7, 8}));
    d.reads.push_back(FakeHidBackend::Read{ENODEV, {}});
    EXPECT_EQ(HidReadBytes(&d, test::currentReportLength(), out, sizeof out, &collected), ENODEV);
    EXPECT_EQ(collected, 8u);

    // No report at all: the time-out.
    EXPECT_EQ(HidReadBytes(&d, test::currentReportLength(), out, sizeof out, &collected),
              SPEC_ERR_TIMEOUT);
    EXPECT_EQ(collected, 0u);

    // Zero bytes: nothing is read.
    const size_t reads = d.readTimeouts.size();
    EXPECT_EQ(HidReadBytes(&d, test::currentReportLength(), out, 0, &collected), SPEC_SUCCESS);
    EXPECT_EQ(d.readTimeouts.size(), reads);
    EXPECT_EQ(HidReadBytes(&d, test::currentReportLength(), nullptr, 4), transport::kHidStatusInvalidArgument);
}

TEST_F(HidTransportTest, FindPathsAsksForTheMakersVendorAndSkipsOverlongPaths) {
    backend.paths[13] = {"a", std::string(kHidMaxPathLength, 'x'),
                         std::string(kHidMaxPathLength + 1, 'y'), "", "b"};
    const std::vector<std::string> paths = HidFindDevicePaths(13);
    EXPECT_EQ(paths, (std::vector<std::string>{"a", std::string(kHidMaxPathLength, 'x'), "b"}));
    EXPECT_EQ(backend.enumeratedVendors, (std::vector<uint16_t>{kMakerVendorId}));
    EXPECT_TRUE(HidFindDevicePaths(6).empty());
}

TEST_F(HidTransportTest, OpenDevicesHandlesAtMostFourAndCountsUnopenedEntries) {
    for (int i = 0; i < 5; ++i) backend.add(9, "dev" + std::to_string(i));
    backend.devices[1].openStatus = EACCES;

    std::array<HidDeviceEntry, kHidMaxDevicesPerProduct> entries;
    int count = -1;
    ASSERT_EQ(HidOpenDevices(9, true, entries, &count), SPEC_SUCCESS);
    EXPECT_EQ(count, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(entries[static_cast<size_t>(i)].path, "dev" + std::to_string(i));
    EXPECT_EQ(entries[0].handle, &backend.devices[0]);
    EXPECT_EQ(entries[1].handle, nullptr);  // its open failed; the entry still counts
    EXPECT_EQ(entries[3].handle, &backend.devices[3]);
    EXPECT_EQ(backend.devices[0].flushes, 1);  // the queue starts empty
    EXPECT_EQ(backend.devices[4].flushes, 0);

    // Open flag clear: paths only.
    ASSERT_EQ(HidOpenDevices(9, false, entries, &count), SPEC_SUCCESS);
    EXPECT_EQ(count, 4);
    for (const HidDeviceEntry& e : entries) EXPECT_EQ(e.handle, nullptr);

    // Installation pending: counted, not opened.
    backend.pending = true;
    ASSERT_EQ(HidOpenDevices(9, true, entries, &count), SPEC_SUCCESS);
    EXPECT_EQ(count, 4);
    for (const HidDeviceEntry& e : entries) EXPECT_EQ(e.handle, nullptr);

    // Nothing of that product id: count 0, entries cleared.
    ASSERT_EQ(HidOpenDevices(6, true, entries, &count), SPEC_SUCCESS);
    EXPECT_EQ(count, 0);
    for (const HidDeviceEntry& e : entries) EXPECT_TRUE(e.path.empty());
}

TEST_F(HidTransportTest, CloseGoesToTheBackend) {
    FakeHidBackend::Device& d = backend.add(9, "p");
    HidCloseDevice(&d);
    HidCloseDevice(nullptr);
    EXPECT_EQ(d.closes, 1);
}

TEST_F(HidTransportTest, PresenceIsAnExactPathMatchAcrossAllProductIds) {
    backend.paths[26] = {"/dev/hidraw3"};
    backend.paths[6] = {"/dev/hidraw1"};
    int handle = 0;

    struct Case {
        const char* name;
        void* handle;
        int connectionType;
        const char* path;
        bool present;
    };
    const Case cases[] = {
        {"listed", &handle, 0, "/dev/hidraw3", true},
        {"listed under another product id", &handle, 0, "/dev/hidraw1", true},
        {"case differs", &handle, 0, "/DEV/HIDRAW3", false},
        {"prefix only", &handle, 0, "/dev/hidraw", false},
        {"not listed", &handle, 0, "/dev/hidraw7", false},
        {"empty path", &handle, 0, "", false},
        {"no handle", nullptr, 0, "/dev/hidraw3", false},
        {"wireless", &handle, 1, "", true},
        {"wireless type 2", &handle, 2, "nowhere", true},
    };
    for (const Case& c : cases) {
        test::makeCurrentHidRecord(c.handle, 26, c.path);
        currentRecord().nConnectionType = c.connectionType;
        EXPECT_EQ(HidIsPresent(currentRecord()), c.present) << c.name;
    }

    // Unplugged: no longer listed.
    test::makeCurrentHidRecord(&handle, 26, "/dev/hidraw3");
    backend.paths[26].clear();
    EXPECT_FALSE(HidIsPresent(currentRecord()));
}

}  // namespace
}  // namespace prismora
