// The Windows bulk-USB backend: SetupAPI enumeration of the instruments'
// WinUSB device interface class and WINUSB.DLL (win_winusb_backend.cpp
// explains each operation).  Every Win32 call goes through WinUsbApi, so
// that tests can script the system's answers.
#pragma once

#include "3_transport/usb_backend.h"

#ifdef _WIN32
#include <windows.h>
#include <setupapi.h>
#include <winusb.h>

#include <functional>
#include <memory>

namespace prismora::transport {

// {DBBAD306-1786-4F2E-A8AB-340D45F0653F}: the device interface class under
// which the Ocean Optics instruments' WinUSB driver installs them.
inline constexpr GUID kOceanInterfaceClass = {
    0xDBBAD306, 0x1786, 0x4F2E, {0xA8, 0xAB, 0x34, 0x0D, 0x45, 0xF0, 0x65, 0x3F}};

// Longest interface path handled, in wide characters (with the final 0).
inline constexpr size_t kWinUsbMaxPathLength = 2048;

struct WinUsbApi {
    std::function<HDEVINFO(const GUID*, PCWSTR, HWND, DWORD)> SetupDiGetClassDevsW;
    std::function<BOOL(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD, PSP_DEVICE_INTERFACE_DATA)>
        SetupDiEnumDeviceInterfaces;
    std::function<BOOL(HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_W,
                       DWORD, PDWORD, PSP_DEVINFO_DATA)>
        SetupDiGetDeviceInterfaceDetailW;
    std::function<BOOL(HDEVINFO)> SetupDiDestroyDeviceInfoList;
    std::function<HANDLE(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE)>
        CreateFileW;
    std::function<BOOL(HANDLE)> CloseHandle;
    std::function<DWORD()> GetLastError;
    // WINUSB.DLL, loaded on the first call of one of these.
    std::function<BOOL(HANDLE, PWINUSB_INTERFACE_HANDLE)> WinUsb_Initialize;
    std::function<BOOL(WINUSB_INTERFACE_HANDLE)> WinUsb_Free;
    std::function<BOOL(WINUSB_INTERFACE_HANDLE, UCHAR, UCHAR, USHORT, PUCHAR, ULONG, PULONG)>
        WinUsb_GetDescriptor;
    std::function<BOOL(WINUSB_INTERFACE_HANDLE, UCHAR, ULONG, ULONG, PVOID)> WinUsb_SetPipePolicy;
    std::function<BOOL(WINUSB_INTERFACE_HANDLE, UCHAR, PUCHAR, ULONG, PULONG, LPOVERLAPPED)>
        WinUsb_ReadPipe;
    std::function<BOOL(WINUSB_INTERFACE_HANDLE, UCHAR, PUCHAR, ULONG, PULONG, LPOVERLAPPED)>
        WinUsb_WritePipe;
    std::function<BOOL(WINUSB_INTERFACE_HANDLE, UCHAR)> WinUsb_ResetPipe;
};

// The system's functions; the WinUsb_ ones load WINUSB.DLL on first use.
WinUsbApi systemWinUsbApi();
// True once WINUSB.DLL has been loaded by the system table.
bool winUsbLibraryLoaded();

std::unique_ptr<UsbBackend> makeWinUsbBackend(WinUsbApi api);
UsbBackend& winUsbBackend();

}  // namespace prismora::transport
#endif
