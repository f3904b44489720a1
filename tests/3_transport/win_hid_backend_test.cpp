// The Windows HID backend against scripted Win32 answers (SetupAPI
// enumeration, opening, overlapped writes and reads with their time-outs,
// incomplete I/O, cancellation), and the system's own functions under Wine
// or Windows without an instrument.
#ifdef _WIN32
#include "PrismoraSDK.h"
#include "1_common/clock.h"
#include "2_device/model_tables.h"
#include "3_transport/backends.h"
#include "3_transport/hid_transport.h"
#include "3_transport/win_hid_backend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace prismora::transport {
namespace {

const HANDLE kDevice = reinterpret_cast<HANDLE>(0x2000);
const HDEVINFO kSet = reinterpret_cast<HDEVINFO>(0x3000);

// One overlapped transfer as the system would answer it.
struct Plan {
    BOOL started = TRUE;           // WriteFile/ReadFile result
    DWORD startCount = 65;         // bytes reported by a started call
    DWORD startError = 0;          // GetLastError after a call that returned FALSE
    DWORD waitResult = WAIT_OBJECT_0;
    // Successive GetOverlappedResult answers: {TRUE, bytes} or {FALSE, error};
    // none left answers ERROR_IO_INCOMPLETE.
    std::deque<std::pair<BOOL, DWORD>> results;
    bool cancelEnds = true;        // a cancelled I/O ends (ERROR_OPERATION_ABORTED)
    bool eventFails = false;
};

struct FakeSystem {
    struct Interface {
        std::string path;
        std::string hardwareId;
        bool detailFails = false;
        bool hardwareIdFails = false;
    };
    std::vector<Interface> interfaces;
    bool setFails = false;
    int setsDestroyed = 0;
    DWORD detailBufferSize = 0;

    std::deque<DWORD> openErrors;  // of successive CreateFileW calls; none left: success
    std::vector<DWORD> shareModes, openFlags, accesses;
    ULONG inputBuffers = 0;
    int flushes = 0;
    int closes = 0;

    Plan plan;
    int cancels = 0;
    int pollsAnswered = 0;
    int eventsOpen = 0;
    DWORD waitedMs = 0;
    bool cancelled = false;
    DWORD lastError = 0;

    WinHidApi api() {
        WinHidApi a;
        a.HidD_GetHidGuid = [](GUID* guid) { *guid = GUID{0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}}; };
        a.SetupDiGetClassDevsA = [this](const GUID*, PCSTR, HWND, DWORD flags) {
            EXPECT_EQ(flags, static_cast<DWORD>(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
            return setFails ? INVALID_HANDLE_VALUE : kSet;
        };
        a.SetupDiEnumDeviceInterfaces = [this](HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD index,
                                               PSP_DEVICE_INTERFACE_DATA data) {
            if (index >= interfaces.size()) return FALSE;
            data->Reserved = index;
            return TRUE;
        };
        a.SetupDiGetDeviceInterfaceDetailA = [this](HDEVINFO, PSP_DEVICE_INTERFACE_DATA data,
                                                    PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                                    DWORD size, PDWORD, PSP_DEVINFO_DATA info) {
            detailBufferSize = size;
            const Interface& i = interfaces[data->Reserved];
            if (i.detailFails) return FALSE;
            std::memcpy(detail->DevicePath, i.path.c_str(), i.path.size() + 1);
            info->DevInst = static_cast<DWORD>(data->Reserved);
            return TRUE;
        };
        a.SetupDiGetDeviceRegistryPropertyA = [this](HDEVINFO, PSP_DEVINFO_DATA info, DWORD property,
                                                     PDWORD, PBYTE buffer, DWORD size, PDWORD) {
            const Interface& i = interfaces[info->DevInst];
            if (property == SPDRP_HARDWAREID) {
                if (i.hardwareIdFails || i.hardwareId.size() + 2 > size) return FALSE;
                std::memcpy(buffer, i.hardwareId.c_str(), i.hardwareId.size() + 1);
                buffer[i.hardwareId.size() + 1] = 0;  // end of the list of ids
                return TRUE;
            }
            EXPECT_EQ(property, static_cast<DWORD>(SPDRP_CONFIGFLAGS));
            EXPECT_EQ(size, 4u);
            std::memset(buffer, 0, size);
            return TRUE;
        };
        a.SetupDiDestroyDeviceInfoList = [this](HDEVINFO set) {
            EXPECT_EQ(set, kSet);
            ++setsDestroyed;
            return TRUE;
        };
        a.CreateFileW = [this](LPCWSTR, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES,
                               DWORD disposition, DWORD flags, HANDLE) {
            EXPECT_EQ(disposition, static_cast<DWORD>(OPEN_EXISTING));
            accesses.push_back(access);
            shareModes.push_back(share);
            openFlags.push_back(flags);
            if (!openErrors.empty()) {
                lastError = openErrors.front();
                openErrors.pop_front();
                return INVALID_HANDLE_VALUE;
            }
            return kDevice;
        };
        a.CloseHandle = [this](HANDLE h) {
            if (h == kDevice) ++closes;
            else --eventsOpen;
            return TRUE;
        };
        a.HidD_SetNumInputBuffers = [this](HANDLE, ULONG n) {
            inputBuffers = n;
            return BOOLEAN(TRUE);
        };
        a.HidD_FlushQueue = [this](HANDLE) {
            ++flushes;
            return BOOLEAN(FALSE);  // as Wine answers
        };
        a.CreateEventW = [this](LPSECURITY_ATTRIBUTES, BOOL manual, BOOL initial, LPCWSTR name) {
            EXPECT_TRUE(manual);
            EXPECT_FALSE(initial);
            EXPECT_EQ(name, nullptr);
            if (plan.eventFails) return HANDLE(nullptr);
            ++eventsOpen;
            return reinterpret_cast<HANDLE>(0x4000);
        };
        a.WriteFile = [this](HANDLE, LPCVOID, DWORD, LPDWORD count, LPOVERLAPPED overlapped) {
            return start(count, overlapped, nullptr, 0);
        };
        a.ReadFile = [this](HANDLE, LPVOID buffer, DWORD length, LPDWORD count, LPOVERLAPPED overlapped) {
            return start(count, overlapped, static_cast<uint8_t*>(buffer), length);
        };
        a.GetOverlappedResult = [this](HANDLE, LPOVERLAPPED, LPDWORD count, BOOL wait) {
            EXPECT_FALSE(wait) << "never waits inside the call";
            if (cancelled && plan.cancelEnds) {
                lastError = ERROR_OPERATION_ABORTED;
                return FALSE;
            }
            if (plan.results.empty() || cancelled) {
                lastError = ERROR_IO_INCOMPLETE;
                return FALSE;
            }
            ++pollsAnswered;
            const auto [ok, value] = plan.results.front();
            plan.results.pop_front();
            if (ok) *count = value;
            else lastError = value;
            return ok;
        };
        a.WaitForSingleObject = [this](HANDLE, DWORD ms) {
            if (cancelled) return plan.cancelEnds ? DWORD(WAIT_OBJECT_0) : DWORD(WAIT_TIMEOUT);
            waitedMs = ms;
            return plan.waitResult;
        };
        a.CancelIo = [this](HANDLE) {
            ++cancels;
            cancelled = true;
            return TRUE;
        };
        a.GetLastError = [this] { return lastError; };
        return a;
    }

    BOOL start(LPDWORD count, LPOVERLAPPED overlapped, uint8_t* buffer, DWORD length) {
        EXPECT_NE(overlapped, nullptr);
        EXPECT_NE(overlapped->hEvent, nullptr);
        cancelled = false;
        for (DWORD i = 0; buffer && i < length; ++i) buffer[i] = static_cast<uint8_t>(i);
        if (plan.started) {
            *count = plan.startCount;
            return TRUE;
        }
        *count = 0;
        lastError = plan.startError;
        return FALSE;
    }
};

Plan makePlan(BOOL started, DWORD count, DWORD error = 0, DWORD wait = WAIT_OBJECT_0,
              std::deque<std::pair<BOOL, DWORD>> results = {}) {
    Plan p;
    p.started = started;
    p.startCount = count;
    p.startError = error;
    p.waitResult = wait;
    p.results = std::move(results);
    return p;
}

class WinHidBackendTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(clock::setTimeScale(0.001)); }
    void TearDown() override { clock::setTimeScale(1.0); }

    // A backend on the fake with one opened handle.
    HidHandle openOne(HidBackend& backend) {
        HidHandle h = nullptr;
        EXPECT_EQ(backend.open("\\\\?\\hid#vid_1c6b&pid_0009#1", &h), 0);
        return h;
    }

    FakeSystem fake;
};

TEST_F(WinHidBackendTest, EnumerationMatchesTheHardwareIdPrefixWithoutRegardToCase) {
    fake.interfaces = {
        {"\\\\?\\hid#a", "HID\\VID_1C6B&PID_0006&REV_0100"},
        {"\\\\?\\hid#b", "HID\\VID_1C6B&PID_0060"},
        {"\\\\?\\hid#c", "hid\\vid_1c6b&pid_0006"},
        {"\\\\?\\hid#d", "HID\\VID_1C6B&PID_0006", /*detailFails=*/true},
        {"\\\\?\\hid#e", "HID\\VID_1C6B&PID_0006", false, /*hardwareIdFails=*/true},
        {"\\\\?\\hid#f", "HID\\VID_1c6b&PID_001a&Col01"},
        {"\\\\?\\hid#g", "HID\\VID_046D&PID_0006"},
    };
    auto backend = makeWinHidBackend(fake.api());
    EXPECT_EQ(backend->enumerate(0x1C6B, 6), (std::vector<std::string>{"\\\\?\\hid#a", "\\\\?\\hid#c"}));
    EXPECT_EQ(backend->enumerate(0x1C6B, 0x60), (std::vector<std::string>{"\\\\?\\hid#b"}));
    EXPECT_EQ(backend->enumerate(0x1C6B, 26), (std::vector<std::string>{"\\\\?\\hid#f"}));
    EXPECT_TRUE(backend->enumerate(0x1C6B, 9).empty());
    EXPECT_EQ(fake.detailBufferSize, kWinHidDetailBufferSize);
    EXPECT_EQ(fake.setsDestroyed, 4) << "every device set is released";

    fake.setFails = true;
    EXPECT_TRUE(backend->enumerate(0x1C6B, 6).empty());
    EXPECT_EQ(fake.setsDestroyed, 4);
}

TEST_F(WinHidBackendTest, PendingInstallationComesFromTheLookedUpFunction) {
    const struct {
        bool present;
        DWORD answer;
        bool pending;
    } cases[] = {{true, WAIT_TIMEOUT, true}, {true, WAIT_OBJECT_0, false}, {false, 0, false}};
    for (const auto& c : cases) {
        WinHidApi api = fake.api();
        if (c.present) api.CMP_WaitNoPendingInstallEvents = [&](DWORD ms) { EXPECT_EQ(ms, 0u); return c.answer; };
        auto backend = makeWinHidBackend(api);
        EXPECT_EQ(backend->installationPending(), c.pending) << c.present << " " << c.answer;
    }

    // Through the transport: paths are counted but not opened.
    fake.interfaces = {{"\\\\?\\hid#a", "HID\\VID_1C6B&PID_0009"}, {"\\\\?\\hid#b", "HID\\VID_1C6B&PID_0009"}};
    WinHidApi api = fake.api();
    api.CMP_WaitNoPendingInstallEvents = [](DWORD) { return DWORD(WAIT_TIMEOUT); };
    auto backend = makeWinHidBackend(api);
    ScopedHidBackend route(*backend);
    std::array<HidDeviceEntry, kHidMaxDevicesPerProduct> entries;
    int count = 0;
    EXPECT_EQ(HidOpenDevices(9, true, entries, &count), SPEC_SUCCESS);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(entries[0].handle, nullptr);
    EXPECT_TRUE(fake.accesses.empty()) << "nothing was opened";
}

TEST_F(WinHidBackendTest, OpensExclusiveThenSharedOverlappedWith64InputBuffers) {
    fake.openErrors = {ERROR_SHARING_VIOLATION};
    auto backend = makeWinHidBackend(fake.api());
    const int holds = clock::fineTimerHolds();
    HidHandle h = openOne(*backend);
    ASSERT_EQ(h, kDevice);
    EXPECT_EQ(fake.shareModes, (std::vector<DWORD>{0, FILE_SHARE_READ | FILE_SHARE_WRITE}));
    for (DWORD flags : fake.openFlags) EXPECT_EQ(flags, static_cast<DWORD>(FILE_FLAG_OVERLAPPED));
    for (DWORD access : fake.accesses) EXPECT_EQ(access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
    EXPECT_EQ(fake.inputBuffers, kWinHidInputBuffers);
    EXPECT_EQ(clock::fineTimerHolds(), holds + 1) << "an open instrument raises the timer resolution";

    backend->flushInput(h);  // HidD_FlushQueue answers FALSE: ignored
    EXPECT_EQ(fake.flushes, 1);
    backend->close(h);
    backend->close(h);  // a second close does nothing
    EXPECT_EQ(fake.closes, 1);
    EXPECT_EQ(clock::fineTimerHolds(), holds);

    fake.openErrors = {ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED};
    HidHandle none = reinterpret_cast<HidHandle>(1);
    EXPECT_EQ(backend->open("\\\\?\\hid#x", &none), static_cast<int>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(clock::fineTimerHolds(), holds);
}

struct TransferCase {
    const char* name;
    bool write;
    Plan plan;
    int status;
    size_t received;   // reads
    int cancels;
    DWORD waitedMs;    // 0: not checked
};

TEST_F(WinHidBackendTest, TransfersFollowTheOverlappedProtocol) {
    using R = std::deque<std::pair<BOOL, DWORD>>;
    const DWORD writeWait = 1;  // 1000 ms nominal at scale 0.001
    const DWORD readWait = 4;
    const TransferCase cases[] = {
        {"write completed at once", true, makePlan(TRUE, 65), 0, 0, 0, 0},
        {"write pending, then done", true, makePlan(FALSE, 0, ERROR_IO_PENDING, WAIT_OBJECT_0, R{{TRUE, 65}}), 0, 0, 0, writeWait},
        {"write pending, time-out", true, makePlan(FALSE, 0, ERROR_IO_PENDING, WAIT_TIMEOUT), SPEC_ERR_TIMEOUT, 0, 1, writeWait},
        {"write pending, result failed", true, makePlan(FALSE, 0, ERROR_IO_PENDING, WAIT_OBJECT_0, R{{FALSE, ERROR_GEN_FAILURE}}), SPEC_ERR_TIMEOUT, 0, 1, 0},
        {"write unplugged", true, makePlan(FALSE, 0, ERROR_DEVICE_NOT_CONNECTED), ERROR_DEVICE_NOT_CONNECTED, 0, 1, 0},
        {"write failed without a code", true, makePlan(FALSE, 0, 0), SPEC_ERR_TIMEOUT, 0, 1, 0},
        {"write short, never completes", true, makePlan(TRUE, 10), SPEC_ERR_TIMEOUT, 0, 1, 0},
        {"write short, completes on the third poll", true,
         makePlan(TRUE, 10, 0, WAIT_OBJECT_0, R{{FALSE, ERROR_IO_INCOMPLETE}, {FALSE, ERROR_IO_INCOMPLETE}, {TRUE, 65}}), 0, 0, 0, 0},
        {"write short, poll fails", true, makePlan(TRUE, 10, 0, WAIT_OBJECT_0, R{{FALSE, ERROR_GEN_FAILURE}}), SPEC_ERR_TIMEOUT, 0, 1, 0},
        {"read completed at once", false, makePlan(TRUE, 65), 0, 65, 0, 0},
        {"read pending, one byte", false, makePlan(FALSE, 0, ERROR_IO_PENDING, WAIT_OBJECT_0, R{{TRUE, 1}}), 0, 1, 0, readWait},
        {"read pending, time-out", false, makePlan(FALSE, 0, ERROR_IO_PENDING, WAIT_TIMEOUT), SPEC_ERR_TIMEOUT, 0, 1, readWait},
        {"read unplugged mid-wait", false, makePlan(FALSE, 0, ERROR_IO_PENDING, WAIT_OBJECT_0, R{{FALSE, ERROR_DEVICE_NOT_CONNECTED}}),
         ERROR_DEVICE_NOT_CONNECTED, 0, 1, 0},
        {"read failed at once", false, makePlan(FALSE, 0, ERROR_INVALID_FUNCTION), ERROR_INVALID_FUNCTION, 0, 1, 0},
    };
    for (const TransferCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake.plan = c.plan;
        fake.cancels = 0;
        fake.waitedMs = 0;
        fake.pollsAnswered = 0;
        auto backend = makeWinHidBackend(fake.api());
        HidHandle h = openOne(*backend);
        uint8_t report[65] = {};
        size_t received = 99;
        const int status = c.write ? backend->writeReport(h, report, sizeof report, kHidWriteTimeoutMs)
                                   : backend->readReport(h, report, sizeof report, kHidReadTimeoutMs, &received);
        EXPECT_EQ(status, c.status);
        if (!c.write) {
            EXPECT_EQ(received, c.received);
            if (c.received > 1) {
                EXPECT_EQ(report[c.received - 1], c.received - 1) << "the bytes read";
            }
        }
        EXPECT_EQ(fake.cancels, c.cancels);
        if (c.waitedMs) {
            EXPECT_EQ(fake.waitedMs, c.waitedMs) << "the time-out goes through the clock";
        }
        EXPECT_EQ(fake.eventsOpen, 0) << "the event is closed";
        backend->close(h);
    }
}

TEST_F(WinHidBackendTest, ShortCompletionIsPolledTenTimes) {
    fake.plan = makePlan(TRUE, 10);
    for (int i = 0; i < kWinHidIncompletePolls + 5; ++i) fake.plan.results.push_back({FALSE, ERROR_IO_INCOMPLETE});
    auto backend = makeWinHidBackend(fake.api());
    HidHandle h = openOne(*backend);
    uint8_t report[65] = {};
    EXPECT_EQ(backend->writeReport(h, report, sizeof report, kHidWriteTimeoutMs), SPEC_ERR_TIMEOUT);
    EXPECT_EQ(fake.pollsAnswered, kWinHidIncompletePolls);
    backend->close(h);
}

TEST_F(WinHidBackendTest, ATransferThatDoesNotEndAfterCancellationKeepsItsMemory) {
    fake.plan = makePlan(FALSE, 0, ERROR_IO_PENDING, WAIT_TIMEOUT);
    fake.plan.cancelEnds = false;
    auto backend = makeWinHidBackend(fake.api());
    HidHandle h = openOne(*backend);
    uint8_t report[65] = {0xEE};
    size_t received = 99;
    EXPECT_EQ(backend->readReport(h, report, sizeof report, kHidReadTimeoutMs, &received), SPEC_ERR_TIMEOUT);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(report[1], 0) << "the caller's buffer is never handed to the system";
    EXPECT_EQ(fake.eventsOpen, 1) << "the event and the OVERLAPPED stay with the unfinished I/O";
    backend->close(h);
}

TEST_F(WinHidBackendTest, EventCreationFailureIsATimeoutAndHandlesAreChecked) {
    fake.plan.eventFails = true;
    auto backend = makeWinHidBackend(fake.api());
    HidHandle h = openOne(*backend);
    uint8_t report[65] = {};
    size_t received = 99;
    EXPECT_EQ(backend->readReport(h, report, sizeof report, kHidReadTimeoutMs, &received), SPEC_ERR_TIMEOUT);
    EXPECT_EQ(received, 0u);
    backend->close(h);
    EXPECT_EQ(backend->writeReport(h, report, sizeof report, 10), static_cast<int>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(backend->writeReport(nullptr, report, sizeof report, 10), static_cast<int>(ERROR_INVALID_HANDLE));
}

// The system's functions, where no instrument is attached (Wine lists its
// own virtual HID devices, none of them an instrument).
TEST(WinHidSystem, FindsNoInstrumentAndFailsCleanly) {
    setSimulationEnabled(false);
    HidBackend& backend = platformHid();
    EXPECT_EQ(&backend, &winHidBackend());
    EXPECT_STREQ(backend.name(), "windows-hid");
    for (uint16_t productId : kMakerProductIds) {
        if (!backend.enumerate(kMakerVendorId, productId).empty())
            GTEST_SKIP() << "a maker's instrument is attached to this machine";
    }
    (void)backend.installationPending();
    HidHandle h = reinterpret_cast<HidHandle>(1);
    const int status = backend.open("\\\\?\\hid#vid_1c6b&pid_0009#no-such-device", &h);
    EXPECT_GT(status, 0) << "a Windows error code";
    EXPECT_EQ(h, nullptr);
    void* handles[1] = {nullptr};
    int count = 1;
    EXPECT_NE(Spec_GetDevices(0, nullptr, 0, handles, &count) == SPEC_SUCCESS && count == 1, true)
        << "no instrument";
}

}  // namespace
}  // namespace prismora::transport
#endif
