// The hidapi backend's own logic against a scripted hidapi: what it asks
// hidapi for and what it makes of hidapi's answers (report ids, errno
// values, short and interrupted transfers, time-outs, enumeration, the
// probe before an open, foreign handles).
#include "PrismoraSDK.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#if __has_include(<hidapi.h>)
#include "3_transport/hidapi_hid_backend.h"

namespace prismora::transport {
namespace {

// What the scripted hidapi answers, and what it was asked.  One script at a
// time (the table holds plain function pointers).
struct Script {
    // One attached HID node as the scripted enumeration reports it. Two entries may carry the same
    // path, which is how a test plays a device that is listed twice.
    struct Node {
        std::string path;
        unsigned short vendorId;
        unsigned short productId;
    };
    // One queued reply to a write or a read. When a read has a positive `result`, the count handed
    // back comes from `data`, not from `result`: answer(8, 0, {1}) delivers one byte and returns
    // 1.
    struct Answer {
        int result = 0;            // the return value
        int error = 0;             // errno left behind
        std::vector<uint8_t> data; // bytes a read delivers
    };

    // Anything the fake init returns below zero plays a library that could not start.
    int initResult = 0;
    std::vector<Node> nodes;
    // The errno value the probe reports. Zero lets the open go on to hid_open_path.
    int probeError = 0;
    int openError = 0;            // errno of a failed hid_open_path (with no device)
    bool openFails = false;
    bool sameAddress = false;     // every open gets the same hid_device* back
    std::deque<Answer> writes;    // empty: the whole report is taken
    std::deque<Answer> reads;     // empty: nothing arrives (0)

    // Calls seen.
    int enumerations = 0;
    // Compared with `enumerations`, so a list that is not given back shows up as a difference.
    int frees = 0;
    int probes = 0;
    int opens = 0;
    int closes = 0;
    std::vector<std::vector<uint8_t>> written;
    // Length and time-out of each read as hidapi was asked for them, recorded before an answer is
    // chosen.
    std::vector<size_t> readLengths;
    std::vector<int> readTimeouts;

    // The backend walks pointers into this vector, so it is rebuilt at the next enumeration and
    // not touched in between.
    std::vector<hid_device_info> infos;  // the list handed out
    // Only the addresses of these bytes matter. They are cast to hid_device* and never read.
    char devices[4] = {};               // what the fake hid_device* point at

    // The fakes get no context argument, so this static pointer is how they find the running
    // test's script. It is null outside a test, and a backend must not call a fake then.
    static Script*& current() {
        static Script* script = nullptr;
        return script;
    }
};

// Dereferences without a check, so SetUp must have run before any fake is called.
Script& script() { return *Script::current(); }

int fakeInit() { return script().initResult; }

// Filters the scripted nodes by id and hands them out as a linked list that lives in the script.
// It returns null when no node matches, as hidapi does for an empty result.
hid_device_info* fakeEnumerate(unsigned short vendorId, unsigned short productId) {
    Script& s = script();
    ++s.enumerations;
    s.infos.clear();
    s.infos.reserve(s.nodes.size());
    for (const Script::Node& n : s.nodes) {
        // Like hidapi: 0 matches any id.
        if ((vendorId != 0 && n.vendorId != vendorId) || (productId != 0 && n.productId != productId))
            continue;
        // Value initialisation leaves `next` null, so the last entry ends the list without further
        // work.
        hid_device_info info{};
        // The path is borrowed from `nodes`, so a test must not change that vector while a list is
        // in use.
        info.path = const_cast<char*>(n.path.c_str());
        info.vendor_id = n.vendorId;
        info.product_id = n.productId;
        s.infos.push_back(info);
    }
    // The links are set once the vector has its final size, because they point at its elements and
    // growth could move those. Writing `i + 1 < size` instead of `i < size - 1` keeps an empty
    // vector from wrapping around.
    for (size_t i = 0; i + 1 < s.infos.size(); ++i) s.infos[i].next = &s.infos[i + 1];
    return s.infos.empty() ? nullptr : s.infos.data();
}

// Counts the call and frees nothing, since the entries belong to the script's own vector.
void fakeFreeEnumeration(hid_device_info*) { ++script().frees; }

hid_device* fakeOpenPath(const char*) {
    Script& s = script();
    ++s.opens;
    if (s.openFails) {
        errno = s.openError;
        return nullptr;
    }
    // `opens` has already been raised, so the first device is devices[1] and the fourth is
    // devices[0]. Five opens would bring the first address back. With `sameAddress` set, each open
    // gets devices[0].
    return reinterpret_cast<hid_device*>(&s.devices[s.sameAddress ? 0 : s.opens % 4]);
}

int fakeWrite(hid_device*, const unsigned char* data, size_t length) {
    Script& s = script();
    // Recorded before the answer is chosen, so a write that then fails or is interrupted counts as
    // a call too.
    s.written.emplace_back(data, data + length);
    if (s.writes.empty()) return static_cast<int>(length);
    const Script::Answer a = s.writes.front();
    s.writes.pop_front();
    // errno is set on success as well, which means a queued answer with error 0 clears whatever an
    // earlier call left there.
    errno = a.error;
    return a.result;
}

int fakeReadTimeout(hid_device*, unsigned char* data, size_t length, int milliseconds) {
    Script& s = script();
    s.readLengths.push_back(length);
    s.readTimeouts.push_back(milliseconds);
    // Returns at once instead of waiting for `milliseconds`, so a time-out test does not depend on
    // hidapi's own wait.
    if (s.reads.empty()) return 0;
    const Script::Answer a = s.reads.front();
    s.reads.pop_front();
    errno = a.error;
    if (a.result > 0) {
        // The copy is bounded by both the scripted bytes and the caller's buffer, so an answer
        // longer than the request is cut off.
        const size_t n = std::min(a.data.size(), length);
        std::memcpy(data, a.data.data(), n);
        return static_cast<int>(n);
    }
    return a.result;
}

void fakeClose(hid_device*) { ++script().closes; }

// Stands in for the check made on a node before it is opened. It returns an errno value directly
// and does not set errno.
int fakeProbe(const char*) {
    ++script().probes;
    return script().probeError;
}

// The entries are matched by position, so their order must follow the members of HidapiFunctions.
constexpr HidapiFunctions kScripted{&fakeInit,  &fakeEnumerate,   &fakeFreeEnumeration,
                                    &fakeOpenPath, &fakeWrite,    &fakeReadTimeout,
                                    &fakeClose, &fakeProbe};

Script::Answer answer(int result, int error, std::vector<uint8_t> data = {}) {
    Script::Answer a;
    a.result = result;
    a.error = error;
    a.data = std::move(data);
    return a;
}

// Installs a fresh script for each test. The backends are locals of the test bodies, so they are
// destroyed before TearDown clears the pointer and can still call the fakes on their way out.
class HidapiScripted : public ::testing::Test {
protected:
    void SetUp() override { Script::current() = &s; }
    void TearDown() override { Script::current() = nullptr; }

    // A backend on the script with one opened device.
    HidHandle openOne(HidBackend& backend) {
        HidHandle handle = nullptr;
        // EXPECT is used because the ASSERT macros return without a value and cannot be used in a
        // function that returns a handle.
        EXPECT_EQ(backend.open("/dev/hidraw3", &handle), 0);
        EXPECT_NE(handle, nullptr);
        return handle;
    }

    Script s;
};

TEST_F(HidapiScripted, EnumerationKeepsTheAskedIdsAndDropsDuplicatePaths) {
    s.nodes = {{"/dev/hidraw1", 0x1C6B, 9},
               {"/dev/hidraw1", 0x1C6B, 9},  // a second top-level collection
               {"/dev/hidraw2", 0x1C6B, 9},
               {"/dev/hidraw4", 0x1C6B, 10}};
    auto backend = makeHidapiBackend(kScripted);
    // The product 10 node is filtered out and the repeated path collapses into its first
    // occurrence, so four nodes become two paths in their original order.
    EXPECT_EQ(backend->enumerate(0x1C6B, 9),
              (std::vector<std::string>{"/dev/hidraw1", "/dev/hidraw2"}));
    EXPECT_EQ(s.frees, s.enumerations);
    // Id 0 would make hidapi list every device: it is never asked.
    const int before = s.enumerations;
    // Either id being zero is enough for a refusal, so both positions are tried.
    EXPECT_TRUE(backend->enumerate(0x1C6B, 0).empty());
    EXPECT_TRUE(backend->enumerate(0, 9).empty());
    EXPECT_EQ(s.enumerations, before);
}

TEST_F(HidapiScripted, AFailedInitLeavesTheBackendWithoutDevices) {
    s.initResult = -1;
    s.nodes = {{"/dev/hidraw1", 0x1C6B, 9}};
    auto backend = makeHidapiBackend(kScripted);
    EXPECT_TRUE(backend->enumerate(0x1C6B, 9).empty());
    HidHandle handle = nullptr;
    EXPECT_EQ(backend->open("/dev/hidraw1", &handle), ENODEV);
    // A sum of zero proves that none of the three was called: after a failed init, even the probe
    // is skipped.
    EXPECT_EQ(s.enumerations + s.opens + s.probes, 0);
}

// Each row sets up the probe and the open, then checks the status and how far the call got. A
// probe error is passed through with no hid_open_path call, and a failed open without an errno
// becomes EIO.
TEST_F(HidapiScripted, OpenProbesTheNodeFirstAndGivesTheErrno) {
    auto backend = makeHidapiBackend(kScripted);
    struct Case {
        const char* name;
        int probeError;
        bool openFails;
        int openError;
        int status;
        int opens;  // hid_open_path calls
    };
    const Case cases[] = {
        {"not a hidraw node: never reaches hid_open_path", ENOTTY, false, 0, ENOTTY, 0},
        {"no permission yet", EACCES, false, 0, EACCES, 0},
        {"hidapi fails with an errno", 0, true, EBUSY, EBUSY, 1},
        {"hidapi fails without one", 0, true, 0, EIO, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.probeError = c.probeError;
        s.openFails = c.openFails;
        s.openError = c.openError;
        // The rows share one script, so the counter is reset for each of them.
        s.opens = 0;
        // Starts from a non-null value, so the null check below proves that a failed open writes
        // the handle.
        HidHandle handle = reinterpret_cast<HidHandle>(0x1);
        EXPECT_EQ(backend->open("/dev/hidraw3", &handle), c.status);
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(s.opens, c.opens);
    }
    HidHandle handle = nullptr;
    s.opens = 0;
    const int probes = s.probes;
    // The explicit length keeps the NUL inside the string. As a C string the path would end after
    // eight characters and name another node, so it has to be refused before the probe sees it.
    EXPECT_EQ(backend->open(std::string("/dev/hid\0raw", 11), &handle), ENOENT);
    EXPECT_EQ(backend->open("", &handle), ENOENT);
    EXPECT_EQ(s.probes, probes);
    EXPECT_EQ(s.opens, 0);
}

TEST_F(HidapiScripted, WritesTheWholeReportWithItsIdByte) {
    auto backend = makeHidapiBackend(kScripted);
    HidHandle handle = openOne(*backend);
    // Byte 0 is the report id and 64 payload bytes follow. Those not listed are zero.
    uint8_t report[65] = {0x00, 0x04, 0x1E, 0x00};
    EXPECT_EQ(backend->writeReport(handle, report, sizeof report, 1000), 0);
    ASSERT_EQ(s.written.size(), 1u);
    EXPECT_EQ(s.written[0], std::vector<uint8_t>(report, report + sizeof report));
}

// An interrupted write is the one case that is sent again. A short write of 30 out of 65 bytes, or
// a failure without an errno, counts as a time-out after a single call, while other errno values
// come back unchanged.
TEST_F(HidapiScripted, WriteFailuresBecomeStatuses) {
    struct Case {
        const char* name;
        std::vector<Script::Answer> answers;
        int status;
        size_t calls;
    };
    const Case cases[] = {
        {"the kernel's USB time-out", {answer(-1, ETIMEDOUT)}, SPEC_ERR_TIMEOUT, 1},
        {"a failure without an errno", {answer(-1, 0)}, SPEC_ERR_TIMEOUT, 1},
        {"a short write", {answer(30, 0)}, SPEC_ERR_TIMEOUT, 1},
        {"unplugged", {answer(-1, ENODEV)}, ENODEV, 1},
        {"stalled endpoint", {answer(-1, EPIPE)}, EPIPE, 1},
        {"interrupted, then sent", {answer(-1, EINTR), answer(65, 0)}, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = makeHidapiBackend(kScripted);
        HidHandle handle = openOne(*backend);
        s.written.clear();
        // Replaces the whole queue, so an answer left unused by one row cannot reach the next.
        s.writes.assign(c.answers.begin(), c.answers.end());
        uint8_t report[65] = {};
        EXPECT_EQ(backend->writeReport(handle, report, sizeof report, 1000), c.status);
        EXPECT_EQ(s.written.size(), c.calls);
    }
}

TEST_F(HidapiScripted, ReadsPutTheReportIdInFrontOfWhatHidrawDelivers) {
    auto backend = makeHidapiBackend(kScripted);
    HidHandle handle = openOne(*backend);
    std::vector<uint8_t> payload(64);
    // Counts from 1 to 64, so a payload that is shifted by a byte, or an id copied from it, would
    // not compare equal.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i + 1);
    s.reads = {answer(64, 0, payload), answer(5, 0, {9, 8, 7, 6, 5})};
    uint8_t buffer[65];
    // With a non-zero fill, the id byte can be 0 only if the backend wrote it.
    std::memset(buffer, 0xEE, sizeof buffer);
    size_t received = 0;
    ASSERT_EQ(backend->readReport(handle, buffer, sizeof buffer, 4000, &received), 0);
    // The count includes the id byte: 64 payload bytes and one id.
    EXPECT_EQ(received, 65u);
    EXPECT_EQ(buffer[0], 0) << "unnumbered report: id 0";
    EXPECT_EQ(std::vector<uint8_t>(buffer + 1, buffer + 65), payload);
    ASSERT_EQ(s.readLengths.size(), 1u);
    EXPECT_EQ(s.readLengths[0], 64u) << "hidraw is asked for the payload only";
    // A range instead of an exact value leaves room for a backend that passes on the time
    // remaining rather than the full limit.
    EXPECT_GT(s.readTimeouts[0], 0);
    EXPECT_LE(s.readTimeouts[0], 4000);
    // A short report: the count says so.
    ASSERT_EQ(backend->readReport(handle, buffer, sizeof buffer, 4000, &received), 0);
    EXPECT_EQ(received, 6u);
    EXPECT_EQ(buffer[1], 9);
    EXPECT_EQ(buffer[5], 5);
}

// The same missing errno means something else here than on a write: a read that fails with errno 0
// is reported as ENODEV, not as a time-out.
TEST_F(HidapiScripted, ReadFailuresBecomeStatuses) {
    struct Case {
        const char* name;
        std::vector<Script::Answer> answers;
        int status;
    };
    const Case cases[] = {
        {"nothing arrives in time", {}, SPEC_ERR_TIMEOUT},
        {"the kernel's time-out", {answer(-1, ETIMEDOUT)}, SPEC_ERR_TIMEOUT},
        {"a hang-up (no errno): the node is gone", {answer(-1, 0)}, ENODEV},
        {"an I/O error", {answer(-1, EIO)}, EIO},
        {"interrupted, then a report", {answer(-1, EINTR), answer(2, 0, {1, 2})}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = makeHidapiBackend(kScripted);
        HidHandle handle = openOne(*backend);
        s.reads.assign(c.answers.begin(), c.answers.end());
        uint8_t buffer[9];
        size_t received = 99;
        // A short limit: "nothing arrives" is answered by the script at once.
        EXPECT_EQ(backend->readReport(handle, buffer, sizeof buffer, 20, &received), c.status);
        // The successful row delivers two payload bytes plus the id. Any failure must set the
        // count to 0 even though it started at 99.
        EXPECT_EQ(received, c.status == 0 ? 3u : 0u);
    }
}

TEST_F(HidapiScripted, FlushReadsWithoutWaitingUntilTheQueueIsEmptyAndNoLonger) {
    auto backend = makeHidapiBackend(kScripted);
    HidHandle handle = openOne(*backend);
    // Two reports, an empty read that ends the flush, and one more report that must survive it.
    s.reads = {answer(8, 0, {1}), answer(8, 0, {2}), answer(0, 0), answer(8, 0, {3})};
    backend->flushInput(handle);
    EXPECT_EQ(s.readTimeouts, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(s.reads.size(), 1u) << "the report after the empty read stays";
    // An instrument that never stops sending cannot hold the flush for ever.
    s.readTimeouts.clear();
    s.reads.assign(10000, answer(8, 0, {7}));
    backend->flushInput(handle);
    // The flush gives up after 256 reads, although 9744 of the 10000 reports are still queued.
    EXPECT_EQ(s.readTimeouts.size(), 256u);
}

TEST_F(HidapiScripted, HandlesItDidNotOpenNeverReachHidapi) {
    auto backend = makeHidapiBackend(kScripted);
    HidHandle mine = openOne(*backend);
    // Its address is a valid pointer that the backend never gave out, which covers more than the
    // null case.
    uint8_t other = 0;
    uint8_t report[9] = {};
    size_t received = 5;
    for (HidHandle foreign : {static_cast<HidHandle>(&other), static_cast<HidHandle>(nullptr)}) {
        EXPECT_EQ(backend->writeReport(foreign, report, sizeof report, 1000), EBADF);
        EXPECT_EQ(backend->readReport(foreign, report, sizeof report, 1000, &received), EBADF);
        EXPECT_EQ(received, 0u);
        backend->flushInput(foreign);
        backend->close(foreign);
    }
    EXPECT_TRUE(s.written.empty());
    EXPECT_TRUE(s.readLengths.empty());
    EXPECT_EQ(s.closes, 0);
    // Closed once; a closed handle is foreign from then on.
    backend->close(mine);
    // A second close must have no effect. If it reached hidapi, it would name a device that had
    // already been freed.
    backend->close(mine);
    EXPECT_EQ(s.closes, 1);
    EXPECT_EQ(backend->writeReport(mine, report, sizeof report, 1000), EBADF);
    EXPECT_TRUE(s.written.empty());
}

// hidapi frees a hid_device on close and the next open may get the same
// address back: the handle of the closed device must not name the new one.
TEST_F(HidapiScripted, AClosedHandleNeverNamesALaterDeviceAtTheSameAddress) {
    // Makes both opens return the same hid_device*, so a backend that used that pointer as its
    // handle could not tell the two apart.
    s.sameAddress = true;
    auto backend = makeHidapiBackend(kScripted);
    HidHandle first = openOne(*backend);
    backend->close(first);
    HidHandle second = openOne(*backend);
    ASSERT_NE(second, first);
    uint8_t report[9] = {};
    EXPECT_EQ(backend->writeReport(first, report, sizeof report, 1000), EBADF);
    backend->close(first);
    EXPECT_EQ(s.closes, 1) << "the later device was closed through the earlier handle";
    // Refusing the old handle must not disturb the new one. With no answer queued, the script
    // takes the whole report.
    EXPECT_EQ(backend->writeReport(second, report, sizeof report, 1000), 0);
    EXPECT_EQ(s.written.size(), 1u);
    backend->close(second);
    EXPECT_EQ(s.closes, 2);
}

}  // namespace
}  // namespace prismora::transport
#endif
