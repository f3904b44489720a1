// The Windows bulk-USB backend against scripted SetupAPI and WinUSB
// answers (candidate selection, the vendor check, clean-up of every
// failure, pipe time-outs, transfers), and the system's functions under
// Wine or Windows without an instrument: WINUSB.DLL is never touched then.
#ifdef _WIN32
#include "PrismoraSDK.h"
#include "1_common/clock.h"
#include "3_transport/backends.h"
#include "3_transport/win_winusb_backend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace prismora::transport {
namespace {

const HDEVINFO kSet = reinterpret_cast<HDEVINFO>(0x3000);
const HANDLE kFile = reinterpret_cast<HANDLE>(0x5000);
const WINUSB_INTERFACE_HANDLE kWinUsb = reinterpret_cast<WINUSB_INTERFACE_HANDLE>(0x6000);

struct FakeUsb {
    struct Interface {
        std::wstring path = L"\\\\?\\usb#vid_2457&pid_1022#1#{dbbad306-1786-4f2e-a8ab-340d45f0653f}";
        uint16_t vendor = 0x2457;
        bool openFails = false;
        bool initFails = false;
        bool descriptorFails = false;
    };
    std::vector<Interface> interfaces;
    bool sizeQuerySucceeds = false;
    int setsDestroyed = 0;
    std::vector<std::string> calls;  // CreateFileW, WinUsb_*, CloseHandle, in order
    DWORD openShare = 0, openFlags = 0;
    size_t selected = 0;

    // Pipe transfers.
    BOOL transferOk = TRUE;
    ULONG transferMoved = 0;
    DWORD transferError = 0;
    DWORD lastError = 0;
    std::vector<std::pair<UCHAR, ULONG>> policies;  // (pipe, ms) of PIPE_TRANSFER_TIMEOUT

    WinUsbApi api() {
        WinUsbApi a;
        a.SetupDiGetClassDevsW = [this](const GUID* guid, PCWSTR, HWND, DWORD flags) {
            EXPECT_TRUE(IsEqualGUID(*guid, kOceanInterfaceClass));
            EXPECT_EQ(flags, static_cast<DWORD>(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
            return kSet;
        };
        a.SetupDiEnumDeviceInterfaces = [this](HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD index,
                                               PSP_DEVICE_INTERFACE_DATA data) {
            if (index >= interfaces.size()) return FALSE;
            data->Reserved = index;
            return TRUE;
        };
        a.SetupDiGetDeviceInterfaceDetailW = [this](HDEVINFO, PSP_DEVICE_INTERFACE_DATA data,
                                                    PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                                    DWORD size, PDWORD required, PSP_DEVINFO_DATA) {
            const Interface& i = interfaces[data->Reserved];
            const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                                    (i.path.size() + 1) * sizeof(WCHAR));
            if (detail == nullptr) {
                if (required) *required = needed;
                lastError = ERROR_INSUFFICIENT_BUFFER;
                return sizeQuerySucceeds ? TRUE : FALSE;
            }
            EXPECT_EQ(detail->cbSize, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W));
            if (size < needed) return FALSE;
            std::memcpy(detail->DevicePath, i.path.c_str(), (i.path.size() + 1) * sizeof(WCHAR));
            selected = data->Reserved;
            return TRUE;
        };
        a.SetupDiDestroyDeviceInfoList = [this](HDEVINFO) {
            ++setsDestroyed;
            return TRUE;
        };
        a.CreateFileW = [this](LPCWSTR path, DWORD, DWORD share, LPSECURITY_ATTRIBUTES, DWORD, DWORD flags, HANDLE) {
            calls.push_back("CreateFileW");
            EXPECT_EQ(std::wstring(path), interfaces[selected].path);
            openShare = share;
            openFlags = flags;
            return interfaces[selected].openFails ? INVALID_HANDLE_VALUE : kFile;
        };
        a.CloseHandle = [this](HANDLE h) {
            EXPECT_EQ(h, kFile);
            calls.push_back("CloseHandle");
            return TRUE;
        };
        a.GetLastError = [this] { return lastError; };
        a.WinUsb_Initialize = [this](HANDLE file, PWINUSB_INTERFACE_HANDLE out) {
            EXPECT_EQ(file, kFile);
            calls.push_back("WinUsb_Initialize");
            if (interfaces[selected].initFails) return FALSE;
            *out = kWinUsb;
            return TRUE;
        };
        a.WinUsb_Free = [this](WINUSB_INTERFACE_HANDLE h) {
            EXPECT_EQ(h, kWinUsb);
            calls.push_back("WinUsb_Free");
            return TRUE;
        };
        a.WinUsb_GetDescriptor = [this](WINUSB_INTERFACE_HANDLE, UCHAR type, UCHAR index, USHORT language,
                                        PUCHAR buffer, ULONG length, PULONG got) {
            calls.push_back("WinUsb_GetDescriptor");
            if (interfaces[selected].descriptorFails) return FALSE;
            EXPECT_EQ(type, 1);
            EXPECT_EQ(index, 0);
            EXPECT_EQ(language, 0x0409);
            UCHAR d[18] = {18, 1, 0x00, 0x02, 0xFF, 0, 0, 64};
            d[8] = static_cast<UCHAR>(interfaces[selected].vendor & 0xFF);
            d[9] = static_cast<UCHAR>(interfaces[selected].vendor >> 8);
            d[10] = 0x22;
            d[11] = 0x10;
            *got = std::min<ULONG>(length, sizeof d);
            std::memcpy(buffer, d, *got);
            return TRUE;
        };
        a.WinUsb_SetPipePolicy = [this](WINUSB_INTERFACE_HANDLE, UCHAR pipe, ULONG policy, ULONG length, PVOID value) {
            EXPECT_EQ(policy, static_cast<ULONG>(PIPE_TRANSFER_TIMEOUT));
            EXPECT_EQ(length, sizeof(ULONG));
            policies.emplace_back(pipe, *static_cast<ULONG*>(value));
            return TRUE;
        };
        auto transfer = [this](const char* name, PULONG moved, LPOVERLAPPED overlapped) {
            EXPECT_EQ(overlapped, nullptr) << "synchronous";
            calls.push_back(name);
            *moved = transferMoved;
            if (!transferOk) lastError = transferError;
            return transferOk;
        };
        a.WinUsb_ReadPipe = [transfer](WINUSB_INTERFACE_HANDLE, UCHAR, PUCHAR, ULONG, PULONG moved, LPOVERLAPPED o) {
            return transfer("WinUsb_ReadPipe", moved, o);
        };
        a.WinUsb_WritePipe = [transfer](WINUSB_INTERFACE_HANDLE, UCHAR, PUCHAR, ULONG, PULONG moved, LPOVERLAPPED o) {
            return transfer("WinUsb_WritePipe", moved, o);
        };
        a.WinUsb_ResetPipe = [this](WINUSB_INTERFACE_HANDLE, UCHAR) {
            calls.push_back("WinUsb_ResetPipe");
            return TRUE;
        };
        return a;
    }
};

using Calls = std::vector<std::string>;

TEST(WinUsbBackend, CandidatesAreRefusedWithEverythingReleased) {
    const struct {
        const char* name;
        FakeUsb::Interface candidate;
        bool sizeQuerySucceeds;
        int index;
        bool opened;
        Calls calls;
    } cases[] = {
        {"an instrument", {}, false, 0, true, {"CreateFileW", "WinUsb_Initialize", "WinUsb_GetDescriptor"}},
        {"another vendor", {L"\\\\?\\usb#other", 0x1234}, false, 0, false,
         {"CreateFileW", "WinUsb_Initialize", "WinUsb_GetDescriptor", "WinUsb_Free", "CloseHandle"}},
        {"no interface at index 3", {}, false, 3, false, {}},
        {"the size query succeeds", {}, true, 0, false, {}},
        {"the path does not open", {L"\\\\?\\usb#gone", 0x2457, true}, false, 0, false, {"CreateFileW"}},
        {"WinUsb_Initialize fails", {L"\\\\?\\usb#x", 0x2457, false, true}, false, 0, false,
         {"CreateFileW", "WinUsb_Initialize", "CloseHandle"}},
        {"no device descriptor", {L"\\\\?\\usb#x", 0x2457, false, false, true}, false, 0, false,
         {"CreateFileW", "WinUsb_Initialize", "WinUsb_GetDescriptor", "WinUsb_Free", "CloseHandle"}},
        {"a path of 2048 characters", {std::wstring(kWinUsbMaxPathLength, L'p')}, false, 0, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUsb fake;
        fake.interfaces = {c.candidate};
        fake.sizeQuerySucceeds = c.sizeQuerySucceeds;
        auto backend = makeWinUsbBackend(fake.api());
        UsbHandle h = reinterpret_cast<UsbHandle>(1);
        EXPECT_EQ(backend->openCandidate(c.index, &h), c.opened);
        EXPECT_EQ(h != nullptr, c.opened);
        EXPECT_EQ(fake.calls, c.calls);
        EXPECT_EQ(fake.setsDestroyed, 1) << "the device set is released";
        if (c.opened) {
            EXPECT_EQ(fake.openShare, static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE));
            EXPECT_EQ(fake.openFlags, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED));
            backend->close(h);
        }
    }
}

TEST(WinUsbBackend, PipesGetFiniteTimeOutsAndReportWholeTransfers) {
    ASSERT_TRUE(clock::setTimeScale(0.5));
    FakeUsb fake;
    fake.interfaces = {FakeUsb::Interface{}};
    auto backend = makeWinUsbBackend(fake.api());
    const int holds = clock::fineTimerHolds();
    UsbHandle h = nullptr;
    ASSERT_TRUE(backend->openCandidate(0, &h));
    EXPECT_EQ(clock::fineTimerHolds(), holds + 1);
    fake.calls.clear();

    uint8_t data[64] = {0x09};
    size_t n = 99;
    fake.transferMoved = 1;
    EXPECT_TRUE(backend->writePipe(h, 0x01, data, 1, &n, 1000));
    EXPECT_EQ(n, 1u);
    fake.transferMoved = 0;
    EXPECT_FALSE(backend->writePipe(h, 0x01, data, 1, &n, 1000)) << "a short write fails";
    EXPECT_EQ(fake.policies, (std::vector<std::pair<UCHAR, ULONG>>{{0x01, 500}}))
        << "the scaled time-out, set once while it does not change";

    fake.transferMoved = 20;
    EXPECT_TRUE(backend->readPipe(h, 0x81, data, sizeof data, &n, 3000)) << "a read takes what arrived";
    EXPECT_EQ(n, 20u);
    fake.transferOk = FALSE;
    fake.transferError = ERROR_SEM_TIMEOUT;
    fake.transferMoved = 0;
    EXPECT_FALSE(backend->readPipe(h, 0x81, data, sizeof data, &n, 3000));
    EXPECT_EQ(fake.calls.back(), "WinUsb_ResetPipe") << "a timed-out pipe is reset";
    EXPECT_EQ(fake.policies.back(), (std::pair<UCHAR, ULONG>{0x81, 1500}));

    EXPECT_FALSE(backend->readPipe(h, 0x01, data, sizeof data, &n, 10)) << "an OUT endpoint cannot be read";
    EXPECT_FALSE(backend->writePipe(h, 0x81, data, 1, &n, 10)) << "an IN endpoint cannot be written";

    fake.calls.clear();
    backend->close(h);
    backend->close(h);
    EXPECT_EQ(fake.calls, (Calls{"WinUsb_Free", "CloseHandle"}));
    EXPECT_EQ(clock::fineTimerHolds(), holds);
    clock::setTimeScale(1.0);
}

TEST(WinUsbSystem, FindsNoInstrumentAndNeverLoadsWinUsb) {
    setSimulationEnabled(false);
    UsbBackend& backend = platformUsb();
    EXPECT_EQ(&backend, &winUsbBackend());
    EXPECT_STREQ(backend.name(), "winusb");
    for (int index = 0; index < 8; ++index) {
        UsbHandle h = reinterpret_cast<UsbHandle>(1);
        if (backend.openCandidate(index, &h)) {
            backend.close(h);
            GTEST_SKIP() << "an Ocean Optics instrument is attached to this machine";
        }
        EXPECT_EQ(h, nullptr);
    }
    // Discovery with the Ocean Optics search: no instrument, cleanly.
    void* handles[1] = {nullptr};
    int count = 1;
    const int status = Spec_GetDevices(47056, nullptr, 0, handles, &count);
    EXPECT_FALSE(status == SPEC_SUCCESS && count == 1);
    EXPECT_FALSE(winUsbLibraryLoaded()) << "no WinUsb_ call without an interface";
    EXPECT_EQ(::GetModuleHandleW(L"winusb.dll"), nullptr);
}

}  // namespace
}  // namespace prismora::transport
#endif
