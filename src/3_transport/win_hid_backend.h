// The Windows HID backend: SetupAPI enumeration, HID.DLL and overlapped
// file I/O (win_hid_backend.cpp explains each operation).  Every Win32 call
// goes through WinHidApi, so that tests can script the system's answers.
#pragma once

#include "3_transport/hid_backend.h"

#ifdef _WIN32
#include <windows.h>
#include <setupapi.h>

#include <functional>
#include <memory>

namespace prismora::transport {

// The Win32 functions the HID backend calls, with their Windows signatures.
struct WinHidApi {
    std::function<void(GUID*)> HidD_GetHidGuid;
    std::function<HDEVINFO(const GUID*, PCSTR, HWND, DWORD)> SetupDiGetClassDevsA;
    std::function<BOOL(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD, PSP_DEVICE_INTERFACE_DATA)>
        SetupDiEnumDeviceInterfaces;
    std::function<BOOL(HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_A,
                       DWORD, PDWORD, PSP_DEVINFO_DATA)>
        SetupDiGetDeviceInterfaceDetailA;
    std::function<BOOL(HDEVINFO, PSP_DEVINFO_DATA, DWORD, PDWORD, PBYTE, DWORD, PDWORD)>
        SetupDiGetDeviceRegistryPropertyA;
    std::function<BOOL(HDEVINFO)> SetupDiDestroyDeviceInfoList;
    // Looked up by name in the loaded setupapi.dll; empty when it is not there.
    std::function<DWORD(DWORD)> CMP_WaitNoPendingInstallEvents;
    std::function<HANDLE(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE)>
        CreateFileW;
    std::function<BOOL(HANDLE)> CloseHandle;
    std::function<BOOLEAN(HANDLE, ULONG)> HidD_SetNumInputBuffers;
    std::function<BOOLEAN(HANDLE)> HidD_FlushQueue;
    std::function<HANDLE(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR)> CreateEventW;
    std::function<BOOL(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED)> WriteFile;
    std::function<BOOL(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED)> ReadFile;
    std::function<BOOL(HANDLE, LPOVERLAPPED, LPDWORD, BOOL)> GetOverlappedResult;
    std::function<DWORD(HANDLE, DWORD)> WaitForSingleObject;
    std::function<BOOL(HANDLE)> CancelIo;
    std::function<DWORD()> GetLastError;
};

// The system's functions.
WinHidApi systemWinHidApi();

// A backend on the given functions (tests); the process-wide one uses the
// system's.
std::unique_ptr<HidBackend> makeWinHidBackend(WinHidApi api);
HidBackend& winHidBackend();

// Limits of the HID transport on Windows.
inline constexpr ULONG kWinHidInputBuffers = 64;
inline constexpr int kWinHidIncompletePolls = 10;      // of an I/O completed short
inline constexpr int kWinHidIncompletePollMs = 300;    // nominal ms between them
inline constexpr DWORD kWinHidCancelWaitMs = 1000;     // real ms for a cancelled I/O to end
inline constexpr DWORD kWinHidDetailBufferSize = 260;  // interface detail and hardware id

}  // namespace prismora::transport
#endif
