// HID report transport as the protocol layer sees it.  Four implementations
// exist: hidapi in its hidraw flavour (Linux), the Windows HID backend, the
// null one of a build with neither (platform_backends.h) and the simulated
// one (4_sim); which is active is decided at run time
// (3_transport/backends.h).  Protocol code never knows which one it talks to.
//
// Statuses: 0 on success, SPEC_ERR_TIMEOUT (1460) when a report was not
// written or read within its time-out, otherwise the operating system's
// error number (errno) of the failed call.
//
// Time-outs are nominal milliseconds; a backend waits for them through the
// clock facility (1_common/clock.h), so the process-wide time scale applies.
//
// Threads: no call blocks longer than its time-out.  Calls on one handle are
// never made concurrently (the device lock serialises them); enumerate() and
// installationPending() may run beside device I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace prismora::transport {

// Opaque handle of one opened HID interface, owned by the backend that
// opened it until close().
using HidHandle = void*;

class HidBackend {
public:
    virtual ~HidBackend() = default;

    // Short name for diagnostics ("hidapi", "simulated").
    virtual const char* name() const = 0;

    // Device interface paths of the attached HID interfaces with this vendor
    // and product id, in enumeration order.  Paths are at most 255 bytes.
    virtual std::vector<std::string> enumerate(uint16_t vendorId, uint16_t productId) = 0;

    // True while the system is still installing a device; discovery then
    // counts paths without opening them.
    virtual bool installationPending() = 0;

    // Opens a path for reading and writing.  0 with *handle set, or an
    // errno value with *handle left null.
    virtual int open(const std::string& path, HidHandle* handle) = 0;

    // Writes one output report: report[0] is the report id (0), the rest
    // the report's bytes; length is the model's report length (9 or 65).
    virtual int writeReport(HidHandle handle, const uint8_t* report, size_t length,
                            int timeoutMs) = 0;

    // Reads one input report into buffer (length = the report length).
    // buffer[0] receives the report id (0) and the payload follows;
    // *received is the number of bytes stored including the report id byte
    // (0 on failure).  1460 when no report arrives within the time-out.
    virtual int readReport(HidHandle handle, uint8_t* buffer, size_t length, int timeoutMs,
                           size_t* received) = 0;

    // Discards every input report queued for this handle.
    virtual void flushInput(HidHandle handle) = 0;

    // Closes the handle; it must not be used again.  A null handle is ignored.
    virtual void close(HidHandle handle) = 0;
};

}  // namespace prismora::transport
