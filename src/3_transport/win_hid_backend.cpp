// HID backend on SetupAPI, HID.DLL and overlapped file I/O (Windows).
//
// * Enumeration: the present devices with an interface of the HID class
//   (HidD_GetHidGuid).  For each interface, its path and the device's
//   information element are read into a 260-byte detail buffer, then the
//   device's hardware id: the first id must begin, compared without regard
//   to case, with "HID\VID_%04x&PID_%04x" (lower-case hex digits), so that
//   HID\VID_1C6B&PID_0006&REV_0100 matches product id 6 and
//   HID\VID_1C6B&PID_0060 does not.  The configuration flags are read as
//   well (and not examined).  Any failed step skips the interface.
//
// * Pending installation: CMP_WaitNoPendingInstallEvents, looked up by name
//   in the loaded setupapi.dll, with a time-out of 0; WAIT_TIMEOUT means an
//   installation is still going on.  Without that function: none pending.
//
// * Opening: read and write access to an existing file, overlapped, first
//   without sharing and then, if that fails, with read and write sharing.
//   The driver keeps 64 input reports for the handle
//   (HidD_SetNumInputBuffers).  Open handles hold the fine system timer
//   (1_common/clock.h).
//
// * Flushing: HidD_FlushQueue; its result is ignored (Wine answers FALSE on
//   a valid handle).
//
// * Writing and reading one report: an overlapped WriteFile or ReadFile on
//   a manual-reset event of its own.  Completed at once with the whole
//   report: done.  Completed at once but short: the overlapped result is
//   asked for without waiting up to 10 times, 300 ms apart while it answers
//   ERROR_IO_INCOMPLETE; the first completed answer is taken, anything else
//   gives 1460.  Pending (ERROR_IO_PENDING): the event is waited for up to
//   the time-out (1000 ms for writes, 4000 ms for reads, nominal, through
//   the clock facility); not signalled gives 1460, signalled fetches the
//   result without waiting.  A write whose result then fails gives 1460; a
//   read whose result fails gives that error (ERROR_DEVICE_NOT_CONNECTED
//   when the instrument was unplugged mid-reply), so that a vanished
//   instrument is never mistaken for a report without payload.  An
//   immediate failure gives the system's error code (1460 for a code of 0).
//
// * Cancellation: every transfer that may still be in flight is cancelled
//   (CancelIo) and then waited for, up to 1 s, before its OVERLAPPED and
//   its buffer are freed: the system writes both when a cancelled I/O
//   ends.  A transfer that the driver does not end even then keeps its
//   memory for good (a few hundred bytes) rather than have it overwritten
//   after reuse.  Reads go into the transfer's own buffer and are copied to
//   the caller's only on success, so the caller's buffer is never written
//   after the call returned.
//
// * Handles: the backend remembers the handles it opened and refuses any
//   other value with ERROR_INVALID_HANDLE.  Calls on one handle are
//   serialised by the device lock; enumeration may run beside them.
#include "3_transport/win_hid_backend.h"
#include "3_transport/platform_backends.h"

#include "PrismoraSDK.h"
#include "1_common/clock.h"

extern "C" {
#include <hidsdi.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace prismora::transport {
namespace {

// Real milliseconds for a nominal time-out, rounded up; never INFINITE.
DWORD realMs(double nominalMs) {
    using Ms = std::chrono::duration<double, std::milli>;
    const double real = std::chrono::duration_cast<Ms>(clock::scaled(nominalMs)).count();
    if (!(real < static_cast<double>(INFINITE - 1))) return INFINITE - 1;
    const auto whole = static_cast<DWORD>(real);
    return static_cast<double>(whole) < real ? whole + 1 : whole;
}

// One overlapped transfer.  On the heap, so that a transfer the driver
// never ends can keep its memory (see above).
struct Transfer {
    OVERLAPPED overlapped{};
    std::vector<uint8_t> data;
};

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

class WinHidBackend final : public HidBackend {
public:
    explicit WinHidBackend(WinHidApi api) : api_(std::move(api)) {}

    const char* name() const override { return "windows-hid"; }

    std::vector<std::string> enumerate(uint16_t vendorId, uint16_t productId) override {
        std::vector<std::string> paths;
        GUID guid{};
        api_.HidD_GetHidGuid(&guid);
        const HDEVINFO set =
            api_.SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE || set == nullptr) return paths;

        char pattern[32];
        std::snprintf(pattern, sizeof pattern, "HID\\VID_%04x&PID_%04x", vendorId, productId);
        const size_t patternLength = std::strlen(pattern);

        for (DWORD index = 0;; ++index) {
            SP_DEVICE_INTERFACE_DATA deviceInterface{};
            deviceInterface.cbSize = sizeof deviceInterface;
            if (!api_.SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &deviceInterface)) break;

            alignas(SP_DEVICE_INTERFACE_DETAIL_DATA_A) BYTE detailBuffer[kWinHidDetailBufferSize] = {};
            auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(detailBuffer);
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            SP_DEVINFO_DATA info{};
            info.cbSize = sizeof info;
            if (!api_.SetupDiGetDeviceInterfaceDetailA(set, &deviceInterface, detail, sizeof detailBuffer,
                                                       nullptr, &info))
                continue;
            const char* path = detail->DevicePath;
            const size_t room = sizeof detailBuffer - static_cast<size_t>(
                reinterpret_cast<const BYTE*>(path) - detailBuffer);
            const size_t pathLength = strnlen(path, room);
            if (pathLength == room) continue;  // not terminated inside the buffer

            // The last byte stays 0: the first id is a terminated text.
            char hardwareId[kWinHidDetailBufferSize] = {};
            DWORD type = 0;
            if (!api_.SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID, &type,
                                                        reinterpret_cast<PBYTE>(hardwareId),
                                                        sizeof hardwareId - 1, nullptr))
                continue;
            if (_strnicmp(hardwareId, pattern, patternLength) != 0) continue;
            DWORD configFlags = 0;
            if (!api_.SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_CONFIGFLAGS, &type,
                                                        reinterpret_cast<PBYTE>(&configFlags),
                                                        sizeof configFlags, nullptr))
                continue;
            paths.emplace_back(path, pathLength);
        }
        api_.SetupDiDestroyDeviceInfoList(set);
        return paths;
    }

    bool installationPending() override {
        if (!api_.CMP_WaitNoPendingInstallEvents) return false;
        return api_.CMP_WaitNoPendingInstallEvents(0) == WAIT_TIMEOUT;
    }

    int open(const std::string& path, HidHandle* handle) override {
        if (handle == nullptr) return ERROR_INVALID_PARAMETER;
        *handle = nullptr;
        const std::wstring wide = widen(path);
        if (wide.empty() || wide.find(L'\0') != std::wstring::npos) return ERROR_FILE_NOT_FOUND;
        HANDLE h = api_.CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            h = api_.CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
        if (h == INVALID_HANDLE_VALUE || h == nullptr) {
            const DWORD error = api_.GetLastError();
            return error != 0 ? static_cast<int>(error) : ERROR_GEN_FAILURE;
        }
        api_.HidD_SetNumInputBuffers(h, kWinHidInputBuffers);
        {
            std::lock_guard<std::mutex> lock(handlesMutex_);
            handles_.insert(h);
        }
        clock::holdFineTimer();
        *handle = h;
        return 0;
    }

    int writeReport(HidHandle handle, const uint8_t* report, size_t length,
                    int timeoutMs) override {
        if (!known(handle)) return ERROR_INVALID_HANDLE;
        if (report == nullptr || length == 0 || length > MAXDWORD) return ERROR_INVALID_PARAMETER;
        auto transfer = std::make_unique<Transfer>();
        transfer->data.assign(report, report + length);
        DWORD done = 0;
        return run(static_cast<HANDLE>(handle), true, std::move(transfer), timeoutMs, &done);
    }

    int readReport(HidHandle handle, uint8_t* buffer, size_t length, int timeoutMs,
                   size_t* received) override {
        if (received) *received = 0;
        if (!known(handle)) return ERROR_INVALID_HANDLE;
        if (buffer == nullptr || length < 2 || length > MAXDWORD) return ERROR_INVALID_PARAMETER;
        buffer[0] = 0;
        auto transfer = std::make_unique<Transfer>();
        transfer->data.assign(length, 0);
        DWORD done = 0;
        std::vector<uint8_t> copy;
        const int status = run(static_cast<HANDLE>(handle), false, std::move(transfer), timeoutMs,
                               &done, &copy);
        if (status != 0) return status;
        const size_t n = std::min(static_cast<size_t>(done), length);
        std::memcpy(buffer, copy.data(), n);
        if (received) *received = n;
        return 0;
    }

    void flushInput(HidHandle handle) override {
        if (known(handle)) api_.HidD_FlushQueue(static_cast<HANDLE>(handle));  // result ignored
    }

    void close(HidHandle handle) override {
        {
            std::lock_guard<std::mutex> lock(handlesMutex_);
            if (handle == nullptr || handles_.erase(handle) == 0) return;  // not ours
        }
        api_.CloseHandle(static_cast<HANDLE>(handle));
        clock::releaseFineTimer();
    }

private:
    bool known(HidHandle handle) {
        if (handle == nullptr) return false;
        std::lock_guard<std::mutex> lock(handlesMutex_);
        return handles_.count(handle) != 0;
    }

    // One overlapped write (write true) or read of transfer->data.  On
    // success *done is the byte count and, for a read, *readData receives
    // the bytes.
    int run(HANDLE h, bool write, std::unique_ptr<Transfer> transfer, int timeoutMs, DWORD* done,
            std::vector<uint8_t>* readData = nullptr) {
        *done = 0;
        const HANDLE event = api_.CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (event == nullptr) return SPEC_ERR_TIMEOUT;
        OVERLAPPED* overlapped = &transfer->overlapped;
        overlapped->hEvent = event;
        const DWORD length = static_cast<DWORD>(transfer->data.size());

        DWORD count = 0;
        const BOOL started = write
            ? api_.WriteFile(h, transfer->data.data(), length, &count, overlapped)
            : api_.ReadFile(h, transfer->data.data(), length, &count, overlapped);
        int status = SPEC_ERR_TIMEOUT;
        bool inFlight = true;
        if (started) {
            if (count == length) {
                status = 0;
                inFlight = false;
            } else {
                // Completed short: the system may still be filling it in.
                for (int poll = 0; poll < kWinHidIncompletePolls; ++poll) {
                    DWORD now = 0;
                    if (api_.GetOverlappedResult(h, overlapped, &now, FALSE)) {
                        count = now;
                        status = 0;
                        inFlight = false;
                        break;
                    }
                    if (api_.GetLastError() != ERROR_IO_INCOMPLETE) break;
                    clock::sleepMs(kWinHidIncompletePollMs);
                }
            }
        } else {
            const DWORD error = api_.GetLastError();
            if (error == ERROR_IO_PENDING) {
                if (api_.WaitForSingleObject(event, realMs(timeoutMs)) == WAIT_OBJECT_0) {
                    DWORD now = 0;
                    if (api_.GetOverlappedResult(h, overlapped, &now, FALSE)) {
                        count = now;
                        status = 0;
                        inFlight = false;
                    } else {
                        const DWORD failure = api_.GetLastError();
                        inFlight = failure == ERROR_IO_INCOMPLETE;
                        if (!write && failure != 0 && failure != ERROR_IO_INCOMPLETE)
                            status = static_cast<int>(failure);
                    }
                }
            } else {
                status = error != 0 ? static_cast<int>(error) : SPEC_ERR_TIMEOUT;
                inFlight = false;
            }
        }

        if (inFlight) {
            if (!cancelAndSettle(h, overlapped, event)) {
                // The driver still owns the OVERLAPPED and the buffer: keep them.
                (void)transfer.release();
                return status;
            }
        } else if (status != 0) {
            api_.CancelIo(h);  // a failed transfer is cancelled on every path
        }
        api_.CloseHandle(event);
        if (status == 0) {
            *done = count;
            if (readData) *readData = std::move(transfer->data);
        }
        return status;
    }

    // Cancels the handle's I/O and waits for the transfer to end.  False
    // when it has not ended within kWinHidCancelWaitMs.
    bool cancelAndSettle(HANDLE h, OVERLAPPED* overlapped, HANDLE event) {
        api_.CancelIo(h);
        api_.WaitForSingleObject(event, kWinHidCancelWaitMs);
        DWORD ignored = 0;
        if (api_.GetOverlappedResult(h, overlapped, &ignored, FALSE)) return true;
        return api_.GetLastError() != ERROR_IO_INCOMPLETE;
    }

    WinHidApi api_;
    std::mutex handlesMutex_;
    std::unordered_set<HidHandle> handles_;  // opened here and not closed yet
};

}  // namespace

WinHidApi systemWinHidApi() {
    WinHidApi api;
    api.HidD_GetHidGuid = [](GUID* guid) { ::HidD_GetHidGuid(guid); };
    api.SetupDiGetClassDevsA = ::SetupDiGetClassDevsA;
    api.SetupDiEnumDeviceInterfaces = ::SetupDiEnumDeviceInterfaces;
    api.SetupDiGetDeviceInterfaceDetailA = ::SetupDiGetDeviceInterfaceDetailA;
    api.SetupDiGetDeviceRegistryPropertyA = ::SetupDiGetDeviceRegistryPropertyA;
    api.SetupDiDestroyDeviceInfoList = ::SetupDiDestroyDeviceInfoList;
    using WaitNoPending = DWORD(WINAPI*)(DWORD);
    if (const HMODULE setupapi = ::GetModuleHandleW(L"setupapi.dll")) {
        if (const auto f = reinterpret_cast<WaitNoPending>(reinterpret_cast<void (*)()>(
                ::GetProcAddress(setupapi, "CMP_WaitNoPendingInstallEvents"))))
            api.CMP_WaitNoPendingInstallEvents = f;
    }
    api.CreateFileW = ::CreateFileW;
    api.CloseHandle = ::CloseHandle;
    api.HidD_SetNumInputBuffers = ::HidD_SetNumInputBuffers;
    api.HidD_FlushQueue = ::HidD_FlushQueue;
    api.CreateEventW = ::CreateEventW;
    api.WriteFile = ::WriteFile;
    api.ReadFile = ::ReadFile;
    api.GetOverlappedResult = ::GetOverlappedResult;
    api.WaitForSingleObject = ::WaitForSingleObject;
    api.CancelIo = ::CancelIo;
    api.GetLastError = ::GetLastError;
    return api;
}

std::unique_ptr<HidBackend> makeWinHidBackend(WinHidApi api) {
    return std::make_unique<WinHidBackend>(std::move(api));
}

HidBackend& winHidBackend() {
    static const std::unique_ptr<HidBackend> backend = makeWinHidBackend(systemWinHidApi());
    return *backend;
}

HidBackend& builtInHidBackend() { return winHidBackend(); }

}  // namespace prismora::transport
