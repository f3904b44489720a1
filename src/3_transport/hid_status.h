// Statuses that the HID transports make themselves rather than pass on from
// a failed system call.  They are numbered as the system's own errors of the
// same meaning, so that a number never stands for something else on the
// platform it is read on (a C library errno on Windows would: 9 and 19 are
// other Windows errors there).
#pragma once

#ifndef _WIN32
#include <cerrno>
#endif

namespace prismora::transport {

#ifdef _WIN32
// ERROR_INVALID_HANDLE: no handle, or one this library did not open.
inline constexpr int kHidStatusInvalidHandle = 6;
// ERROR_DEVICE_NOT_CONNECTED: the instrument is gone.
inline constexpr int kHidStatusDeviceGone = 1167;
// ERROR_INVALID_PARAMETER: a report the transport cannot use.
inline constexpr int kHidStatusInvalidArgument = 87;
// ERROR_FILE_NOT_FOUND: no instrument has that path.
inline constexpr int kHidStatusNotFound = 2;
// ERROR_ACCESS_DENIED: the node may not be opened (simulated).
inline constexpr int kHidStatusAccessDenied = 5;
#else
inline constexpr int kHidStatusInvalidHandle = EBADF;
inline constexpr int kHidStatusDeviceGone = ENODEV;
inline constexpr int kHidStatusInvalidArgument = EINVAL;
inline constexpr int kHidStatusNotFound = ENOENT;
inline constexpr int kHidStatusAccessDenied = EACCES;
#endif

}  // namespace prismora::transport
