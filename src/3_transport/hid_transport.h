// HID report transport of the maker's instruments: finding their interface
// paths, opening them, writing one output report, reading input reports
// with fixed time-outs, collecting a reply across reports, and the presence
// test.  It knows report lengths but nothing about commands (that is
// 4_protocol/hid_protocol.h).
//
// Statuses: 0 success; SPEC_ERR_TIMEOUT (1460) when a report was not
// written within kHidWriteTimeoutMs or no report arrived within
// kHidReadTimeoutMs; otherwise the operating system's error number of the
// failed call, passed through unchanged; for no handle the system's
// invalid-handle error (hid_status.h: EBADF, on Windows ERROR_INVALID_HANDLE).
//
// The report length (9 or 65 bytes, the model's) is given by the caller
// with every report call; the transport knows no record.
// Nothing here locks: calls on one handle are serialised by SpecDeviceLock;
// enumeration may run beside device I/O.  Nothing is logged.
#pragma once

#include "2_device/device_record.h"
#include "2_device/model_tables.h"
#include "3_transport/hid_backend.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace prismora {

inline constexpr int kHidMaxDevicesPerProduct = 4;
inline constexpr int kHidWriteTimeoutMs = 1000;
inline constexpr int kHidReadTimeoutMs = 4000;
// An instrument that is sending a reply sends a report at least this often
// (nominal ms); a drain ends after this long without one.
inline constexpr int kHidDrainQuietMs = 50;
// Most reports one drain reads: the longest reply (448 reports) twice over.
inline constexpr int kHidDrainMaxReports = 1024;
// Longest interface path handled; longer ones are skipped by enumeration.
inline constexpr size_t kHidMaxPathLength = 255;
// Longest report of any model (the lengths are the model table's).
inline constexpr size_t kHidMaxReportLength = kHidLongReportLength;

// --- backend ---------------------------------------------------------------

// The backend the HID transport talks to: transport::hid(), unless a test
// has put another one in place with ScopedHidBackend.
transport::HidBackend& hidTransportBackend();

// Routes the HID transport to `backend` for the lifetime of the object
// (tests with a scripted backend).  Not meant to be nested across threads.
class ScopedHidBackend {
public:
    explicit ScopedHidBackend(transport::HidBackend& backend);
    ~ScopedHidBackend();
    ScopedHidBackend(const ScopedHidBackend&) = delete;
    ScopedHidBackend& operator=(const ScopedHidBackend&) = delete;

private:
    transport::HidBackend* previous_;
};

// --- enumeration and opening -----------------------------------------------

// Interface paths of the attached instruments of vendor 0x1C6B with this
// product id, in enumeration order.  Paths longer than kHidMaxPathLength
// and empty paths are skipped.
std::vector<std::string> HidFindDevicePaths(uint16_t productId);

struct HidDeviceEntry {
    std::string path;
    void* handle = nullptr;  // null: not opened
};

// Up to four instruments of one product id: each entry gets its path and,
// when `openDevices` is set and no device installation is pending, its
// handle (null when the open failed; the error is dropped).  *count is the
// number of paths handled (at most 4), opened or not; entries beyond it
// are cleared.  Always 0 (count may be null).
int HidOpenDevices(uint16_t productId, bool openDevices,
                   std::array<HidDeviceEntry, kHidMaxDevicesPerProduct>& entries, int* count);

// Closes a handle opened by HidOpenDevices; null is ignored.
void HidCloseDevice(void* handle);

// --- reports -----------------------------------------------------------------

// Discards queued input reports, then writes one output report of
// `reportLength` bytes (at most kHidMaxReportLength; EINVAL otherwise):
// report id 0, command, the two parameters, zeros.
int HidWriteReport(void* handle, size_t reportLength, uint8_t command, uint8_t param1,
                   uint8_t param2);

// Reads one input report of `reportLength` bytes into `report` (at least
// that long, and reportLength at most kHidMaxReportLength; EINVAL
// otherwise).  report[0] is set to 0 first.  On success
// *payloadLength is the bytes read minus the report id byte (0 when one
// byte or none arrived); on failure it is 0.
int HidReadReport(void* handle, size_t reportLength, std::span<uint8_t> report,
                  size_t* payloadLength);

// Collects `count` payload bytes from consecutive input reports into
// `destination` (report id bytes left out; surplus payload of the last
// report dropped).  A count of 0 returns 0 at once.  A failed read ends the
// call with its status; a report without payload ends it with 0 and what
// was collected so far.  *collected (optional) receives the number of bytes
// stored, so that a caller can tell a reply cut short from a whole one.
int HidReadBytes(void* handle, size_t reportLength, uint8_t* destination, size_t count,
                 size_t* collected = nullptr);

// Reads and drops input reports (of `reportLength` bytes) until none has arrived for
// kHidDrainQuietMs, at most kHidDrainMaxReports of them: the end of a reply
// that an earlier host session, killed mid-transfer, left the instrument
// sending.  The queue flush of a fresh handle cannot remove reports the
// instrument has not sent yet; after the drain the first report read
// answers the first request written.  Returns the number of reports dropped.
int HidDrainInput(void* handle, size_t reportLength);

// --- presence ------------------------------------------------------------------

// True when the record's instrument is still attached: its szDevicePath is
// listed, byte for byte, among the paths of all seven product ids.  True
// for a wireless record (nConnectionType not 0); false without a handle or
// path.  Nothing is opened.
bool HidIsPresent(const SpecDeviceRecord& record);

}  // namespace prismora
