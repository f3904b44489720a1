// The libusb backend's own logic against a scripted libusb: which device it
// opens, the kernel driver and the claim, the drain of the bulk IN pipes on
// open, reads rounded to whole packets, short transfers, halt clearing
// after a time-out or stall, descriptor requests and foreign handles.
#include "1_common/clock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#if __has_include(<libusb.h>)
#include "3_transport/libusb_usb_backend.h"

namespace prismora::transport {
namespace {

// What the scripted libusb answers, and what it was asked.  One script at a
// time (the table holds plain function pointers).
struct Script {
    // A bulk transfer as the backend asked for it, noted before the script answers.
    struct Transfer {
        unsigned char endpoint;
        int length;
        unsigned int timeout;
    };
    // Result code and byte count are independent, so a failed transfer can still have moved some
    // bytes.
    struct Answer {
        int rc = LIBUSB_SUCCESS;
        int actual = 0;  // bytes moved (filled with `fill` on reads)
        uint8_t fill = 0;
    };

    int initResult = LIBUSB_SUCCESS;
    // An entry's index is also its index in `deviceTokens`, so a test may attach at most eight
    // devices.
    std::vector<uint16_t> vendors;  // one attached device per entry
    int openResult = LIBUSB_SUCCESS;
    int driverActive = 0;
    int detachResult = LIBUSB_SUCCESS;
    int claimResult = LIBUSB_SUCCESS;
    int maxPacketSize = 64;
    std::deque<Answer> bulk;        // empty: the transfer times out
    // A byte count when positive, a libusb error code when negative, just as
    // libusb_control_transfer returns it.
    int controlResult = 18;

    // Calls seen.
    int inits = 0;
    int exits = 0;
    int lists = 0;
    int frees = 0;
    int opens = 0;
    int closes = 0;
    int detaches = 0;
    int attaches = 0;
    int claims = 0;
    int releases = 0;
    // The device of the last successful open. The fake that maps a handle back to its device
    // returns this.
    libusb_device* opened = nullptr;
    std::vector<Transfer> transfers;
    std::vector<unsigned char> halts;
    std::vector<std::vector<int>> controls;  // type, request, value, index, length, timeout

    // The fake objects.
    std::vector<char> deviceTokens = std::vector<char>(8);
    std::vector<libusb_device*> list;
    // Each open hands out this one address, so the backend cannot tell two sessions apart by the
    // libusb handle.
    char handleToken = 0;
    char contextToken = 0;

    // Interface 0, alternate settings 0 and 1, and interface 1.
    libusb_endpoint_descriptor alt0Endpoints[4] = {};
    libusb_endpoint_descriptor alt1Endpoints[1] = {};
    libusb_endpoint_descriptor if1Endpoints[1] = {};
    libusb_interface_descriptor if0Alts[2] = {};
    libusb_interface_descriptor if1Alts[1] = {};
    libusb_interface interfaces[2] = {};
    libusb_config_descriptor config = {};

    // Builds a configuration in which 0x82 and 0x86 are the only endpoints the drain should read.
    // The others each fail one condition: 0x01 is an OUT endpoint, 0x83 is an interrupt endpoint,
    // 0x84 belongs to alternate setting 1 and 0x85 to interface 1.
    Script() {
        auto endpoint = [](uint8_t address, uint8_t type) {
            libusb_endpoint_descriptor e{};
            e.bEndpointAddress = address;
            e.bmAttributes = type;
            return e;
        };
        alt0Endpoints[0] = endpoint(0x01, LIBUSB_TRANSFER_TYPE_BULK);
        alt0Endpoints[1] = endpoint(0x82, LIBUSB_TRANSFER_TYPE_BULK);
        alt0Endpoints[2] = endpoint(0x86, LIBUSB_TRANSFER_TYPE_BULK);
        alt0Endpoints[3] = endpoint(0x83, LIBUSB_TRANSFER_TYPE_INTERRUPT);
        alt1Endpoints[0] = endpoint(0x84, LIBUSB_TRANSFER_TYPE_BULK);
        if1Endpoints[0] = endpoint(0x85, LIBUSB_TRANSFER_TYPE_BULK);
        if0Alts[0].bInterfaceNumber = 0;
        if0Alts[0].bAlternateSetting = 0;
        if0Alts[0].bNumEndpoints = 4;
        // The descriptors point into this object's own arrays. A copied Script would still point
        // at the original, so it has to be used in place.
        if0Alts[0].endpoint = alt0Endpoints;
        if0Alts[1].bInterfaceNumber = 0;
        if0Alts[1].bAlternateSetting = 1;
        if0Alts[1].bNumEndpoints = 1;
        if0Alts[1].endpoint = alt1Endpoints;
        if1Alts[0].bInterfaceNumber = 1;
        if1Alts[0].bNumEndpoints = 1;
        if1Alts[0].endpoint = if1Endpoints;
        interfaces[0].altsetting = if0Alts;
        interfaces[0].num_altsetting = 2;
        interfaces[1].altsetting = if1Alts;
        interfaces[1].num_altsetting = 1;
        config.bNumInterfaces = 2;
        config.interface = interfaces;
    }

    static Script*& current() {
        static Script* script = nullptr;
        return script;
    }
};

Script& script() { return *Script::current(); }

// The context is filled in even when a failure is returned, so the backend has to go by the result
// code and not by the pointer.
int fakeInit(libusb_context** context) {
    ++script().inits;
    *context = reinterpret_cast<libusb_context*>(&script().contextToken);
    return script().initResult;
}
void fakeExit(libusb_context*) { ++script().exits; }

// Rebuilds the list on each call, using the address of one token byte as the identity of each
// device.
ssize_t fakeGetDeviceList(libusb_context*, libusb_device*** list) {
    Script& s = script();
    ++s.lists;
    s.list.clear();
    for (size_t i = 0; i < s.vendors.size(); ++i)
        s.list.push_back(reinterpret_cast<libusb_device*>(&s.deviceTokens[i]));
    // The list ends with a null entry that the returned count does not include.
    s.list.push_back(nullptr);
    *list = s.list.data();
    return static_cast<ssize_t>(s.vendors.size());
}
// Counts the call. The list is the script's own vector and is reused.
void fakeFreeDeviceList(libusb_device**, int) { ++script().frees; }

int fakeGetDeviceDescriptor(libusb_device* device, libusb_device_descriptor* descriptor) {
    Script& s = script();
    // The distance from the first token turns the fake device pointer back into its index in
    // `vendors`.
    const size_t i = static_cast<size_t>(reinterpret_cast<char*>(device) - s.deviceTokens.data());
    *descriptor = {};
    descriptor->idVendor = s.vendors[i];
    return LIBUSB_SUCCESS;
}
int fakeGetActiveConfigDescriptor(libusb_device*, libusb_config_descriptor** config) {
    *config = &script().config;
    return LIBUSB_SUCCESS;
}
// The configuration handed out is a member of the script, so there is nothing to release.
void fakeFreeConfigDescriptor(libusb_config_descriptor*) {}

int fakeOpen(libusb_device* device, libusb_device_handle** handle) {
    Script& s = script();
    ++s.opens;
    // On failure neither the caller's handle nor `opened` is written.
    if (s.openResult != LIBUSB_SUCCESS) return s.openResult;
    s.opened = device;
    *handle = reinterpret_cast<libusb_device_handle*>(&s.handleToken);
    return LIBUSB_SUCCESS;
}
void fakeClose(libusb_device_handle*) { ++script().closes; }
libusb_device* fakeGetDevice(libusb_device_handle*) { return script().opened; }
// The same size for whichever endpoint is asked about. A test sets 0 to play an unknown packet
// size.
int fakeGetMaxPacketSize(libusb_device*, unsigned char) { return script().maxPacketSize; }
int fakeKernelDriverActive(libusb_device_handle*, int) { return script().driverActive; }
int fakeDetachKernelDriver(libusb_device_handle*, int) {
    ++script().detaches;
    return script().detachResult;
}
int fakeAttachKernelDriver(libusb_device_handle*, int) {
    ++script().attaches;
    return LIBUSB_SUCCESS;
}
int fakeClaimInterface(libusb_device_handle*, int interfaceNumber) {
    ++script().claims;
    // Checked inside the fake, so each test that opens a device also proves that no other
    // interface is claimed.
    EXPECT_EQ(interfaceNumber, 0);
    return script().claimResult;
}
int fakeReleaseInterface(libusb_device_handle*, int) {
    ++script().releases;
    return LIBUSB_SUCCESS;
}

// Answers from the front of the queue whichever endpoint is used, so queued answers must be in the
// order the backend makes its transfers.
int fakeBulkTransfer(libusb_device_handle*, unsigned char endpoint, unsigned char* data,
                     int length, int* actual, unsigned int timeout) {
    Script& s = script();
    s.transfers.push_back({endpoint, length, timeout});
    *actual = 0;
    // An empty queue is a quiet pipe. This is what ends the drain on open when a test has queued
    // nothing.
    if (s.bulk.empty()) return LIBUSB_ERROR_TIMEOUT;
    const Script::Answer a = s.bulk.front();
    s.bulk.pop_front();
    *actual = std::min(a.actual, length);
    // Only IN transfers are filled. On an OUT transfer the buffer holds the caller's command and
    // must not be overwritten.
    if (endpoint & LIBUSB_ENDPOINT_IN) std::memset(data, a.fill, static_cast<size_t>(*actual));
    return a.rc;
}

int fakeClearHalt(libusb_device_handle*, unsigned char endpoint) {
    script().halts.push_back(endpoint);
    return LIBUSB_SUCCESS;
}

int fakeControlTransfer(libusb_device_handle*, uint8_t requestType, uint8_t request,
                        uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                        unsigned int timeout) {
    Script& s = script();
    // Everything is widened to int, so a whole request can be compared with one vector.
    s.controls.push_back({requestType, request, value, index, length, static_cast<int>(timeout)});
    // The fill stops at the smaller of the buffer length and the scripted count, and a negative
    // result writes nothing.
    if (s.controlResult > 0) std::memset(data, 0x12, std::min<size_t>(length, s.controlResult));
    return s.controlResult;
}

// Matched by position: the order must follow the members of LibusbFunctions.
constexpr LibusbFunctions kScripted{
    &fakeInit,           &fakeExit,
    &fakeGetDeviceList,  &fakeFreeDeviceList,
    &fakeGetDeviceDescriptor, &fakeGetActiveConfigDescriptor,
    &fakeFreeConfigDescriptor, &fakeOpen,
    &fakeClose,          &fakeGetDevice,
    &fakeGetMaxPacketSize, &fakeKernelDriverActive,
    &fakeDetachKernelDriver, &fakeAttachKernelDriver,
    &fakeClaimInterface, &fakeReleaseInterface,
    &fakeBulkTransfer,   &fakeClearHalt,
    &fakeControlTransfer,
};

// With the defaults, bytes(64) is a successful transfer of 64 bytes. Error rows pass a code as the
// third argument.
Script::Answer bytes(int actual, uint8_t fill = 0xA5, int rc = LIBUSB_SUCCESS) {
    Script::Answer a;
    a.rc = rc;
    a.actual = actual;
    a.fill = fill;
    return a;
}

// Gives each test a new script and installs it for the fakes. A backend made in a test body is
// destroyed before TearDown removes the script, so its last calls still find one.
class LibusbScripted : public ::testing::Test {
protected:
    void SetUp() override {
        // The backend scales its time-outs by the clock, so the 50, 100 and 1000 ms values used in
        // these tests hold only at a scale of 1.
        ASSERT_TRUE(clock::setTimeScale(1.0));
        Script::current() = &s;
        // The first device belongs to another vendor, so candidate 0 is the second entry of the
        // list and a backend that ignored the vendor would open the wrong one.
        s.vendors = {0x1234, kOceanVendorId};
    }
    void TearDown() override { Script::current() = nullptr; }

    // Opens candidate 0 with nothing queued on the pipes; the drain's
    // transfers are forgotten.
    UsbHandle openOne(UsbBackend& backend) {
        UsbHandle handle = nullptr;
        EXPECT_TRUE(backend.openCandidate(0, &handle));
        // With nothing queued, the open has made one timed-out read on each of 0x82 and 0x86 and
        // cleared both halts. Dropping these lets a test count from zero.
        s.transfers.clear();
        s.halts.clear();
        return handle;
    }

    Script s;
};

TEST_F(LibusbScripted, OpensTheVendorsDeviceClaimsInterfaceZeroAndDrainsItsBulkInPipes) {
    // The vendor's devices sit at indexes 1 and 3, so candidate 1 must be deviceTokens[3].
    s.vendors = {0x1234, kOceanVendorId, 0x0BDA, kOceanVendorId};
    s.driverActive = 1;
    // Left over from an earlier session: two packets on 0x82, nothing on 0x86.
    s.bulk = {bytes(4096), bytes(512)};
    auto backend = makeLibusbBackend(kScripted);
    UsbHandle handle = nullptr;
    ASSERT_TRUE(backend->openCandidate(1, &handle));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(s.opened, reinterpret_cast<libusb_device*>(&s.deviceTokens[3]))
        << "candidate 1 is the second device of the vendor";
    EXPECT_EQ(s.detaches, 1);
    EXPECT_EQ(s.claims, 1);
    // A list that was fetched must be given back, however many times the backend asks for one.
    EXPECT_EQ(s.frees, s.lists);
    // Only the bulk IN endpoints of interface 0, alternate setting 0: each
    // read until one times out (whose halt is then cleared).
    ASSERT_EQ(s.transfers.size(), 4u);
    // The two queued answers and then a time-out are used up on 0x82. The queue is empty by then,
    // so the first read on 0x86 times out as well.
    const unsigned char drained[] = {0x82, 0x82, 0x82, 0x86};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(s.transfers[i].endpoint, drained[i]) << i;
        // 512 is a multiple of the scripted packet size of 64, so these requests are whole packets
        // at either size.
        EXPECT_EQ(s.transfers[i].length % 512, 0) << "whole packets";
        EXPECT_EQ(s.transfers[i].timeout, 50u);
    }
    EXPECT_EQ(s.halts, (std::vector<unsigned char>{0x82, 0x86}));

    backend->close(handle);
    EXPECT_EQ(s.releases, 1);
    EXPECT_EQ(s.attaches, 1) << "the kernel driver is given back";
    EXPECT_EQ(s.closes, 1);
    // The backend is destroyed here so that the exit call can be counted. It has to pair with the
    // single init.
    backend.reset();
    EXPECT_EQ(s.inits, 1);
    EXPECT_EQ(s.exits, 1);
}

TEST_F(LibusbScripted, TheDrainEndsAtAnEmptyReadAnErrorOrItsLimit) {
    struct Case {
        const char* name;
        std::vector<Script::Answer> answers;
        size_t readsOn82;
    };
    // More answers than the drain may take, so only its own limit can stop it.
    const std::vector<Script::Answer> endless(100, bytes(64));
    const Case cases[] = {
        {"an empty read", {bytes(64), bytes(0)}, 2},
        {"the device is gone", {bytes(64), bytes(0, 0, LIBUSB_ERROR_NO_DEVICE)}, 2},
        {"an instrument that keeps sending", endless, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.transfers.clear();
        s.bulk.assign(c.answers.begin(), c.answers.end());
        auto backend = makeLibusbBackend(kScripted);
        UsbHandle handle = nullptr;
        // Whatever ends the drain, the open itself succeeds, even when the read reports that the
        // device is gone.
        ASSERT_TRUE(backend->openCandidate(0, &handle));
        size_t on82 = 0;
        // Reads on 0x86 are left out because they use up what remains of the queue: in the last
        // row 16 of the 100 answers go to 0x82 and the drain of 0x86 starts on the other 84.
        for (const auto& t : s.transfers) on82 += t.endpoint == 0x82;
        EXPECT_EQ(on82, c.readsOn82);
        backend->close(handle);
    }
}

// Each row fails one step later than the row before, and the last two columns say what must be
// undone. The handle is closed once libusb_open has succeeded, and the kernel driver is given back
// only if it was really detached.
TEST_F(LibusbScripted, AFailedOpenLeavesNothingOpen) {
    struct Case {
        const char* name;
        int initResult, openResult, driverActive, detachResult, claimResult;
        int closes, attaches;
    };
    const Case cases[] = {
        {"libusb cannot start", LIBUSB_ERROR_OTHER, 0, 0, 0, 0, 0, 0},
        {"no permission", 0, LIBUSB_ERROR_ACCESS, 0, 0, 0, 0, 0},
        {"the kernel driver will not let go", 0, 0, 1, LIBUSB_ERROR_BUSY, 0, 1, 0},
        {"claimed by another program", 0, 0, 1, 0, LIBUSB_ERROR_BUSY, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.initResult = c.initResult;
        s.openResult = c.openResult;
        s.driverActive = c.driverActive;
        s.detachResult = c.detachResult;
        s.claimResult = c.claimResult;
        s.closes = s.attaches = 0;
        auto backend = makeLibusbBackend(kScripted);
        // Starts non-null, so a failure that leaves the handle unwritten is caught.
        UsbHandle handle = reinterpret_cast<UsbHandle>(0x1);
        EXPECT_FALSE(backend->openCandidate(0, &handle));
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(s.closes, c.closes);
        EXPECT_EQ(s.attaches, c.attaches);
    }
    // No such candidate: nothing is opened.
    s.initResult = s.openResult = LIBUSB_SUCCESS;
    s.opens = 0;
    auto backend = makeLibusbBackend(kScripted);
    UsbHandle handle = nullptr;
    // The fixture attaches a single device of the vendor, so candidate 1 is already past the end.
    EXPECT_FALSE(backend->openCandidate(1, &handle));
    EXPECT_FALSE(backend->openCandidate(-1, &handle));
    EXPECT_EQ(s.opens, 0);
}

// The request is rounded up to whole packets while the caller's buffer has only the length it
// asked for. With packets of 64, 7681 bytes become a request of 121 packets or 7744 bytes, and the
// 63 extra bytes must not reach the caller. A read that brings less than asked still succeeds and
// reports its count.
TEST_F(LibusbScripted, ReadsAskForWholePacketsAndHandOnOnlyTheBytesAskedFor) {
    auto backend = makeLibusbBackend(kScripted);
    UsbHandle handle = openOne(*backend);
    struct Case {
        int packet;
        size_t length;
        int requested;
        int sent;           // what the instrument sends
        size_t transferred; // what the caller is told
    };
    const Case cases[] = {
        {64, 7681, 7744, 7744, 7681},   // USB4000 spectrum: 7681 bytes in whole packets
        {512, 4097, 4608, 4097, 4097},  // the device ends with a short packet
        {512, 2048, 2048, 2048, 2048},  // already whole packets: read in place
        {64, 7681, 7744, 4864, 4864},   // short: the caller sees how many arrived
        {0, 100, 100, 100, 100},        // packet size unknown
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        s.maxPacketSize = c.packet;
        s.transfers.clear();
        s.bulk = {bytes(c.sent, 0x3C)};
        // The 16 bytes behind the requested length are a guard. The first of them must still hold
        // 0xEE after the read.
        std::vector<uint8_t> buffer(c.length + 16, 0xEE);
        size_t transferred = 0;
        EXPECT_TRUE(backend->readPipe(handle, 0x82, buffer.data(), c.length, &transferred, 1000));
        ASSERT_EQ(s.transfers.size(), 1u);
        EXPECT_EQ(s.transfers[0].length, c.requested);
        EXPECT_EQ(s.transfers[0].timeout, 1000u);
        EXPECT_EQ(transferred, c.transferred);
        // The last byte reported must have been delivered, which catches a count that is larger
        // than what was copied.
        EXPECT_EQ(buffer[c.transferred - 1], 0x3C);
        EXPECT_EQ(buffer[c.length], 0xEE) << "nothing beyond the bytes asked for";
    }
    // None of the reads above failed, so no halt may have been cleared.
    EXPECT_TRUE(s.halts.empty());
    backend->close(handle);
}

// Each error code is tried on a read of 0x82 and then on a write to 0x01, so the cleared endpoint
// must be the one that failed. When the device is gone or the data overflowed, no halt is cleared.
TEST_F(LibusbScripted, ATimeOutOrAStallClearsTheHaltOfThatEndpoint) {
    auto backend = makeLibusbBackend(kScripted);
    UsbHandle handle = openOne(*backend);
    struct Case {
        const char* name;
        int rc;
        bool cleared;
    };
    const Case cases[] = {
        {"time-out", LIBUSB_ERROR_TIMEOUT, true},
        {"stall", LIBUSB_ERROR_PIPE, true},
        {"device gone", LIBUSB_ERROR_NO_DEVICE, false},
        {"overflow", LIBUSB_ERROR_OVERFLOW, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t buffer[64];
        size_t transferred = 9;
        s.halts.clear();
        // Twelve bytes arrive together with the error, so the count must be passed on although the
        // read returns false.
        s.bulk = {bytes(12, 0x11, c.rc)};
        EXPECT_FALSE(backend->readPipe(handle, 0x82, buffer, sizeof buffer, &transferred, 100));
        EXPECT_EQ(transferred, 12u) << "the bytes moved are reported also on failure";
        EXPECT_EQ(s.halts, c.cleared ? std::vector<unsigned char>{0x82}
                                     : std::vector<unsigned char>{});
        s.halts.clear();
        s.bulk = {bytes(0, 0, c.rc)};
        const uint8_t command[2] = {0x09, 0x00};
        EXPECT_FALSE(backend->writePipe(handle, 0x01, command, 2, &transferred, 100));
        EXPECT_EQ(s.halts, c.cleared ? std::vector<unsigned char>{0x01}
                                     : std::vector<unsigned char>{});
    }
    // A write that moves fewer bytes than given fails.
    s.bulk = {bytes(1)};
    const uint8_t command[2] = {0x09, 0x00};
    size_t transferred = 0;
    EXPECT_FALSE(backend->writePipe(handle, 0x01, command, 2, &transferred, 100));
    EXPECT_EQ(transferred, 1u);
    s.bulk = {bytes(2)};
    EXPECT_TRUE(backend->writePipe(handle, 0x01, command, 2, &transferred, 100));
    backend->close(handle);
}

TEST_F(LibusbScripted, TransfersGoOnlyInTheEndpointsDirection) {
    auto backend = makeLibusbBackend(kScripted);
    UsbHandle handle = openOne(*backend);
    uint8_t buffer[8] = {};
    // Starts at 3, so the zero checked below must come from the refused calls.
    size_t transferred = 3;
    EXPECT_FALSE(backend->writePipe(handle, 0x82, buffer, 2, &transferred, 100));
    EXPECT_FALSE(backend->readPipe(handle, 0x01, buffer, 2, &transferred, 100));
    EXPECT_EQ(transferred, 0u);
    // Both calls are refused before libusb sees them: 0x82 has the IN bit set and 0x01 does not.
    EXPECT_TRUE(s.transfers.empty());
    EXPECT_TRUE(backend->readPipe(handle, 0x82, buffer, 0, &transferred, 100))
        << "nothing asked, nothing read";
    EXPECT_TRUE(s.transfers.empty());
    backend->close(handle);
}

// The value field carries the descriptor type in its high byte and the index in its low byte, so
// type 3 with index 2 becomes 0x0302. The language goes into the index field, as with 0x0409 in
// the first request.
TEST_F(LibusbScripted, DescriptorsAreStandardRequestsWithTheirLanguage) {
    auto backend = makeLibusbBackend(kScripted);
    UsbHandle handle = openOne(*backend);
    uint8_t buffer[128] = {};
    size_t received = 0;
    s.controlResult = 18;
    EXPECT_TRUE(backend->getDescriptor(handle, 1, 0, 0x0409, buffer, 18, &received));
    EXPECT_EQ(received, 18u);
    s.controlResult = 40;
    EXPECT_TRUE(backend->getDescriptor(handle, 3, 2, 0, buffer, 64, &received));
    EXPECT_EQ(received, 40u);
    // A negative result must not turn into a byte count: the call fails and the count goes from 40
    // to 0.
    s.controlResult = LIBUSB_ERROR_PIPE;
    EXPECT_FALSE(backend->getDescriptor(handle, 3, 7, 0, buffer, 64, &received));
    EXPECT_EQ(received, 0u);
    ASSERT_EQ(s.controls.size(), 3u);
    // 0x80 is a standard request from the device and 6 is GET_DESCRIPTOR. The last two numbers are
    // the buffer length and a time-out of 1000 ms.
    EXPECT_EQ(s.controls[0], (std::vector<int>{0x80, 6, 0x0100, 0x0409, 18, 1000}));
    EXPECT_EQ(s.controls[1], (std::vector<int>{0x80, 6, 0x0302, 0, 64, 1000}));
    EXPECT_EQ(s.controls[2], (std::vector<int>{0x80, 6, 0x0307, 0, 64, 1000}));
    backend->close(handle);
}

TEST_F(LibusbScripted, HandlesItDidNotOpenNeverReachLibusb) {
    auto backend = makeLibusbBackend(kScripted);
    UsbHandle mine = openOne(*backend);
    // Gives the loop a pointer that is not null and was never handed out by the backend.
    uint8_t other = 0;
    uint8_t buffer[64] = {};
    size_t n = 5;
    for (UsbHandle foreign : {static_cast<UsbHandle>(&other), static_cast<UsbHandle>(nullptr)}) {
        EXPECT_FALSE(backend->getDescriptor(foreign, 1, 0, 0x0409, buffer, 18, &n));
        EXPECT_FALSE(backend->writePipe(foreign, 0x01, buffer, 2, &n, 10));
        EXPECT_FALSE(backend->readPipe(foreign, 0x82, buffer, sizeof buffer, &n, 10));
        EXPECT_EQ(n, 0u);
        backend->close(foreign);
    }
    // openOne has cleared the drain's transfers, so anything found here would come from a foreign
    // handle.
    EXPECT_TRUE(s.transfers.empty());
    EXPECT_TRUE(s.controls.empty());
    EXPECT_EQ(s.closes, 0);
    backend->close(mine);
    // The second close must be ignored, because its libusb handle has already been released.
    backend->close(mine);
    EXPECT_EQ(s.closes, 1);
    EXPECT_FALSE(backend->writePipe(mine, 0x01, buffer, 2, &n, 10));
    EXPECT_TRUE(s.transfers.empty());
}

// The scripted libusb hands out the same device handle every time, and the
// backend's own record of an open device is freed on close, so the
// allocator may give its address to the next one: the handle of the closed
// device must not name the new one.
TEST_F(LibusbScripted, AClosedHandleNeverNamesALaterDevice) {
    auto backend = makeLibusbBackend(kScripted);
    UsbHandle first = openOne(*backend);
    backend->close(first);
    UsbHandle second = openOne(*backend);
    // Nothing after this line would prove anything if the two handles were equal, so the test
    // stops here in that case.
    ASSERT_NE(second, first);
    uint8_t buffer[2] = {};
    size_t n = 0;
    EXPECT_FALSE(backend->writePipe(first, 0x01, buffer, 2, &n, 10));
    backend->close(first);
    EXPECT_EQ(s.closes, 1) << "the later device was closed through the earlier handle";
    // Queued only now, because an empty queue answers with a time-out and the valid write would
    // fail too.
    s.bulk.push_back(bytes(2));
    EXPECT_TRUE(backend->writePipe(second, 0x01, buffer, 2, &n, 10));
    // A single transfer shows that the write through the closed handle never reached the pipe.
    EXPECT_EQ(s.transfers.size(), 1u);
    backend->close(second);
    EXPECT_EQ(s.closes, 2);
}

}  // namespace
}  // namespace prismora::transport
#endif
