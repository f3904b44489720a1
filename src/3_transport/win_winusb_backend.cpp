// Bulk-USB backend on SetupAPI and WinUSB (Windows).
//
// * Candidates: the present devices with an interface of the instruments'
//   WinUSB class, by interface index.  The interface detail's size is asked
//   for with no buffer (that call must fail), the detail fetched into a
//   buffer of that size, and its path copied (fewer than 2048 wide
//   characters, or the candidate is refused).  The path is opened for
//   reading and writing, shared, overlapped; WinUsb_Initialize makes the
//   interface handle; the device descriptor (type 1, index 0, language
//   0x0409, 18 bytes) must come back with vendor 0x2457.  Every failure
//   releases what was acquired (device set, detail, interface handle,
//   file) and refuses the candidate.
//
// * WINUSB.DLL is loaded on the first WinUsb_ call, which happens only
//   after an interface of the class was found and opened: where no
//   instrument was ever installed (Wine, whose winusb.dll ends the process
//   when called) it is never touched.
//
// * Transfers: WinUsb_WritePipe and WinUsb_ReadPipe, synchronous (no
//   OVERLAPPED).  WinUSB's own default is to wait for ever, so each pipe
//   gets the transfer's time-out (nominal, through the clock facility; the
//   policy is set again only when it changes): a transfer that does not
//   finish in time fails (ERROR_SEM_TIMEOUT), and its pipe is then reset
//   so that host and instrument agree on the data toggle again.  A pipe
//   whose time-out cannot be set is not used.  A write succeeds only whole;
//   a read succeeds with what arrived.
//
// * Handles: what callers get is this backend's record of the open
//   instrument (file handle and interface handle), which it remembers;
//   other values are refused.  Closing frees the interface handle, then
//   closes the file.  Open instruments hold the fine system timer.
#include "3_transport/win_winusb_backend.h"
#include "3_transport/platform_backends.h"

#include "1_common/clock.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace prismora::transport {
namespace {

static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == (sizeof(void*) == 8 ? 8 : 6),
              "the interface detail's size field as SetupAPI requires it");

constexpr size_t kDeviceDescriptorLength = 18;

ULONG realMs(double nominalMs) {
    using Ms = std::chrono::duration<double, std::milli>;
    const double real = std::chrono::duration_cast<Ms>(clock::scaled(nominalMs)).count();
    if (!(real < 4.0e9)) return 4000000000u;
    const auto whole = static_cast<ULONG>(real);
    const ULONG rounded = static_cast<double>(whole) < real ? whole + 1 : whole;
    return rounded == 0 ? 1u : rounded;  // 0 would mean no time-out at all
}

struct OpenInstrument {
    HANDLE file = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE winusb = nullptr;
    std::map<uint8_t, ULONG> pipeTimeoutMs;  // as last set
};

OpenInstrument* instrument(UsbHandle handle) { return static_cast<OpenInstrument*>(handle); }

class WinUsbBackend final : public UsbBackend {
public:
    explicit WinUsbBackend(WinUsbApi api) : api_(std::move(api)) {}

    const char* name() const override { return "winusb"; }

    bool openCandidate(int index, UsbHandle* handle) override {
        if (handle) *handle = nullptr;
        if (handle == nullptr || index < 0) return false;
        std::wstring path;
        if (!interfacePath(static_cast<DWORD>(index), &path)) return false;

        const HANDLE file = api_.CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
        if (file == INVALID_HANDLE_VALUE || file == nullptr) return false;
        WINUSB_INTERFACE_HANDLE winusb = nullptr;
        if (!api_.WinUsb_Initialize(file, &winusb) || winusb == nullptr) {
            api_.CloseHandle(file);
            return false;
        }
        UCHAR descriptor[kDeviceDescriptorLength] = {};
        ULONG got = 0;
        const bool read = api_.WinUsb_GetDescriptor(winusb, 1, 0, 0x0409, descriptor,
                                                    sizeof descriptor, &got) && got >= 10;
        const uint16_t vendor = static_cast<uint16_t>(descriptor[8] | (descriptor[9] << 8));
        if (!read || vendor != kOceanVendorId) {
            api_.WinUsb_Free(winusb);
            api_.CloseHandle(file);
            return false;
        }
        auto opened = std::make_unique<OpenInstrument>();
        opened->file = file;
        opened->winusb = winusb;
        *handle = opened.release();  // owned by this backend until close()
        {
            std::lock_guard<std::mutex> lock(handlesMutex_);
            handles_.insert(*handle);
        }
        clock::holdFineTimer();
        return true;
    }

    bool getDescriptor(UsbHandle handle, uint8_t type, uint8_t index, uint16_t languageId,
                       uint8_t* buffer, size_t length, size_t* received) override {
        if (received) *received = 0;
        if (!known(handle) || buffer == nullptr || length == 0) return false;
        ULONG got = 0;
        const ULONG request = static_cast<ULONG>(std::min<size_t>(length, 0xFFFF));
        if (!api_.WinUsb_GetDescriptor(instrument(handle)->winusb, type, index, languageId, buffer,
                                       request, &got))
            return false;
        if (received) *received = std::min<size_t>(got, length);
        return true;
    }

    bool writePipe(UsbHandle handle, uint8_t endpoint, const uint8_t* data, size_t length,
                   size_t* transferred, int timeoutMs) override {
        if (transferred) *transferred = 0;
        if (!known(handle) || (data == nullptr && length > 0) || (endpoint & 0x80) != 0 ||
            length > 0xFFFFFFFFu)
            return false;
        OpenInstrument* open = instrument(handle);
        if (!setTimeout(open, endpoint, timeoutMs)) return false;
        // WinUSB takes a non-const buffer for both directions; OUT data is
        // only read.
        std::vector<UCHAR> copy(data, data + length);
        ULONG moved = 0;
        const BOOL ok = api_.WinUsb_WritePipe(open->winusb, endpoint, copy.data(),
                                              static_cast<ULONG>(length), &moved, nullptr);
        if (!ok) afterFailure(open, endpoint);
        if (transferred) *transferred = std::min<size_t>(moved, length);
        return ok && moved == length;
    }

    bool readPipe(UsbHandle handle, uint8_t endpoint, uint8_t* buffer, size_t length,
                  size_t* transferred, int timeoutMs) override {
        if (transferred) *transferred = 0;
        if (!known(handle) || buffer == nullptr || (endpoint & 0x80) == 0 || length > 0xFFFFFFFFu)
            return false;
        if (length == 0) return true;
        OpenInstrument* open = instrument(handle);
        if (!setTimeout(open, endpoint, timeoutMs)) return false;
        ULONG moved = 0;
        const BOOL ok = api_.WinUsb_ReadPipe(open->winusb, endpoint, buffer,
                                             static_cast<ULONG>(length), &moved, nullptr);
        if (!ok) afterFailure(open, endpoint);
        if (transferred) *transferred = std::min<size_t>(moved, length);
        return ok;
    }

    void close(UsbHandle handle) override {
        {
            std::lock_guard<std::mutex> lock(handlesMutex_);
            if (handle == nullptr || handles_.erase(handle) == 0) return;  // not ours
        }
        std::unique_ptr<OpenInstrument> owned(instrument(handle));
        api_.WinUsb_Free(owned->winusb);
        api_.CloseHandle(owned->file);
        clock::releaseFineTimer();
    }

private:
    bool known(UsbHandle handle) {
        if (handle == nullptr) return false;
        std::lock_guard<std::mutex> lock(handlesMutex_);
        return handles_.count(handle) != 0;
    }

    // The path of the interface with this index, or false.
    bool interfacePath(DWORD index, std::wstring* path) {
        const HDEVINFO set = api_.SetupDiGetClassDevsW(&kOceanInterfaceClass, nullptr, nullptr,
                                                       DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE || set == nullptr) return false;
        bool found = false;
        SP_DEVICE_INTERFACE_DATA deviceInterface{};
        deviceInterface.cbSize = sizeof deviceInterface;
        DWORD required = 0;
        if (api_.SetupDiEnumDeviceInterfaces(set, nullptr, &kOceanInterfaceClass, index, &deviceInterface) &&
            !api_.SetupDiGetDeviceInterfaceDetailW(set, &deviceInterface, nullptr, 0, &required, nullptr) &&
            required >= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) && required < (1u << 20)) {
            // DWORD elements: the detail's alignment.
            std::vector<DWORD> storage(required / sizeof(DWORD) + 1, 0);
            auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            if (api_.SetupDiGetDeviceInterfaceDetailW(set, &deviceInterface, detail, required, nullptr,
                                                      nullptr)) {
                const size_t room = (storage.size() * sizeof(DWORD) -
                                     offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) /
                                    sizeof(WCHAR);
                const size_t n = wcsnlen(detail->DevicePath, std::min(room, kWinUsbMaxPathLength));
                if (n > 0 && n < kWinUsbMaxPathLength && n < room) {
                    path->assign(detail->DevicePath, n);
                    found = true;
                }
            }
        }
        api_.SetupDiDestroyDeviceInfoList(set);
        return found;
    }

    bool setTimeout(OpenInstrument* open, uint8_t endpoint, int timeoutMs) {
        ULONG ms = realMs(timeoutMs);
        const auto it = open->pipeTimeoutMs.find(endpoint);
        if (it != open->pipeTimeoutMs.end() && it->second == ms) return true;
        if (!api_.WinUsb_SetPipePolicy(open->winusb, endpoint, PIPE_TRANSFER_TIMEOUT, sizeof ms, &ms)) {
            open->pipeTimeoutMs.erase(endpoint);
            return false;
        }
        open->pipeTimeoutMs[endpoint] = ms;
        return true;
    }

    void afterFailure(OpenInstrument* open, uint8_t endpoint) {
        if (api_.GetLastError() == ERROR_SEM_TIMEOUT) api_.WinUsb_ResetPipe(open->winusb, endpoint);
    }

    WinUsbApi api_;
    std::mutex handlesMutex_;
    std::unordered_set<UsbHandle> handles_;  // opened here and not closed yet
};

// WINUSB.DLL, loaded once on first use (never freed: handles may be open
// until the process ends).
class WinUsbLibrary {
public:
    static WinUsbLibrary& instance() {
        static WinUsbLibrary library;
        return library;
    }
    template <typename F>
    F function(const char* name) {
        if (module_ == nullptr) return nullptr;
        return reinterpret_cast<F>(reinterpret_cast<void (*)()>(::GetProcAddress(module_, name)));
    }
    static std::atomic<bool>& loaded() {
        static std::atomic<bool> flag{false};
        return flag;
    }

private:
    WinUsbLibrary() : module_(::LoadLibraryW(L"winusb.dll")) { loaded().store(module_ != nullptr); }
    HMODULE module_;
};

// A WinUsb_ entry point called through the lazily loaded library; FALSE
// with ERROR_PROC_NOT_FOUND when WINUSB.DLL or the function is missing.
template <typename F, typename... Args>
BOOL callWinUsb(const char* name, Args... args) {
    static const F f = WinUsbLibrary::instance().function<F>(name);
    if (f == nullptr) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return f(args...);
}

}  // namespace

WinUsbApi systemWinUsbApi() {
    WinUsbApi api;
    api.SetupDiGetClassDevsW = ::SetupDiGetClassDevsW;
    api.SetupDiEnumDeviceInterfaces = ::SetupDiEnumDeviceInterfaces;
    api.SetupDiGetDeviceInterfaceDetailW = ::SetupDiGetDeviceInterfaceDetailW;
    api.SetupDiDestroyDeviceInfoList = ::SetupDiDestroyDeviceInfoList;
    api.CreateFileW = ::CreateFileW;
    api.CloseHandle = ::CloseHandle;
    api.GetLastError = ::GetLastError;
    api.WinUsb_Initialize = [](HANDLE file, PWINUSB_INTERFACE_HANDLE out) {
        return callWinUsb<BOOL(WINAPI*)(HANDLE, PWINUSB_INTERFACE_HANDLE)>("WinUsb_Initialize", file, out);
    };
    api.WinUsb_Free = [](WINUSB_INTERFACE_HANDLE h) {
        return callWinUsb<BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE)>("WinUsb_Free", h);
    };
    api.WinUsb_GetDescriptor = [](WINUSB_INTERFACE_HANDLE h, UCHAR type, UCHAR index, USHORT lang,
                                  PUCHAR buffer, ULONG length, PULONG got) {
        return callWinUsb<BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, UCHAR, UCHAR, USHORT, PUCHAR, ULONG,
                                        PULONG)>("WinUsb_GetDescriptor", h, type, index, lang,
                                                 buffer, length, got);
    };
    api.WinUsb_SetPipePolicy = [](WINUSB_INTERFACE_HANDLE h, UCHAR pipe, ULONG policy, ULONG length,
                                  PVOID value) {
        return callWinUsb<BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, UCHAR, ULONG, ULONG, PVOID)>(
            "WinUsb_SetPipePolicy", h, pipe, policy, length, value);
    };
    api.WinUsb_ReadPipe = [](WINUSB_INTERFACE_HANDLE h, UCHAR pipe, PUCHAR buffer, ULONG length,
                             PULONG got, LPOVERLAPPED overlapped) {
        return callWinUsb<BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, UCHAR, PUCHAR, ULONG, PULONG,
                                        LPOVERLAPPED)>("WinUsb_ReadPipe", h, pipe, buffer, length,
                                                       got, overlapped);
    };
    api.WinUsb_WritePipe = [](WINUSB_INTERFACE_HANDLE h, UCHAR pipe, PUCHAR buffer, ULONG length,
                              PULONG got, LPOVERLAPPED overlapped) {
        return callWinUsb<BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, UCHAR, PUCHAR, ULONG, PULONG,
                                        LPOVERLAPPED)>("WinUsb_WritePipe", h, pipe, buffer, length,
                                                       got, overlapped);
    };
    api.WinUsb_ResetPipe = [](WINUSB_INTERFACE_HANDLE h, UCHAR pipe) {
        return callWinUsb<BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, UCHAR)>("WinUsb_ResetPipe", h, pipe);
    };
    return api;
}

bool winUsbLibraryLoaded() { return WinUsbLibrary::loaded().load(); }

std::unique_ptr<UsbBackend> makeWinUsbBackend(WinUsbApi api) {
    return std::make_unique<WinUsbBackend>(std::move(api));
}

UsbBackend& winUsbBackend() {
    static const std::unique_ptr<UsbBackend> backend = makeWinUsbBackend(systemWinUsbApi());
    return *backend;
}

UsbBackend& builtInUsbBackend() { return winUsbBackend(); }

}  // namespace prismora::transport
