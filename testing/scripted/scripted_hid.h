// A scripted HID backend: the maker's instruments as the test suite and the
// fuzz targets present them to the library.  The backend keeps the devices,
// what enumeration lists, the handles (a handle is the address of its entry
// in `devices`), and records what the host did; where the replies come from
// is a HidReplies, and which handles are accepted a HandleRule.
//
//   tests:  ScriptedHidBackend backend;  (each device's queued reads,
//           any device's handle accepted)
//   fuzz:   ScriptedHidBackend backend(stream, HandleRule::OpenOnly);
#pragma once

#include "scripted/handles.h"

#include "3_transport/hid_backend.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace prismora::scripted {

// The answer to one read: a status and, when it is 0, the whole report,
// report id first.
struct HidRead {
    int status = 0;
    std::vector<uint8_t> bytes;
};

// One scripted instrument.
struct HidDevice {
    std::string path;
    int openStatus = 0;  // what open() returns (0: a handle)

    // What QueuedHidReplies answers (with the backend's recordCalls on).
    std::deque<HidRead> reads;       // in order; empty: time-out
    std::vector<int> writeStatuses;  // status of write n (missing: 0)

    // What the host did.
    std::vector<std::vector<uint8_t>> writes;
    std::vector<int> writeTimeouts;
    std::vector<int> readTimeouts;
    std::vector<size_t> readLengths;
    int flushes = 0;
    int opens = 0;
    int closes = 0;
    int open = 0;                     // handles handed out and not closed
    std::vector<std::string> events;  // "flush", "write", "read" in call order
};

// Where a device's replies come from.  Called after the backend admitted
// the handle, checked the arguments and recorded the call.
class HidReplies {
public:
    virtual ~HidReplies() = default;
    // A read of at most `length` bytes (report id first): the status and,
    // on 0, the bytes stored in `buffer` and their count in *received.
    virtual int readReport(HidDevice& device, uint8_t* buffer, size_t length,
                           size_t* received) = 0;
    // The status of the write just recorded (device.writes.back()).
    virtual int writeReport(HidDevice& device) = 0;
};

// Replies from each device's own queues.
class QueuedHidReplies final : public HidReplies {
public:
    int readReport(HidDevice& device, uint8_t* buffer, size_t length, size_t* received) override;
    int writeReport(HidDevice& device) override;
};

class ScriptedHidBackend final : public transport::HidBackend {
public:
    using Read = HidRead;
    using Device = HidDevice;

    // Queued replies; any device's handle accepted.
    ScriptedHidBackend() = default;
    ScriptedHidBackend(HidReplies& replies, HandleRule rule) : replies_(&replies), rule_(rule) {}
    ScriptedHidBackend(const ScriptedHidBackend&) = delete;
    ScriptedHidBackend& operator=(const ScriptedHidBackend&) = delete;

    std::map<uint16_t, std::vector<std::string>> paths;  // product id -> listed paths
    std::deque<HidDevice> devices;                       // stable addresses
    bool pending = false;                                // installationPending()
    std::vector<uint16_t> enumeratedVendors;
    // Keep the lists of what the host did (writes, time-outs, lengths,
    // events); the counts are kept always.  QueuedHidReplies needs them.
    bool recordCalls = true;

    // A device with this path, listed under `productId`.
    HidDevice& add(uint16_t productId, const std::string& path);
    // A report of `length` bytes: report id 0, then `payload`, zeros.
    static HidRead report(size_t length, std::initializer_list<uint8_t> payload);
    static HidRead report(size_t length, const std::vector<uint8_t>& payload);

    // Handles handed out and not closed, over all devices.
    int openHandles() const;

    const char* name() const override { return "scripted"; }
    std::vector<std::string> enumerate(uint16_t vendorId, uint16_t productId) override;
    bool installationPending() override { return pending; }
    int open(const std::string& path, transport::HidHandle* handle) override;
    int writeReport(transport::HidHandle handle, const uint8_t* report, size_t length,
                    int timeoutMs) override;
    int readReport(transport::HidHandle handle, uint8_t* buffer, size_t length, int timeoutMs,
                   size_t* received) override;
    void flushInput(transport::HidHandle handle) override;
    void close(transport::HidHandle handle) override;

private:
    HidDevice* admit(transport::HidHandle handle);

    QueuedHidReplies queued_;
    HidReplies* replies_ = &queued_;
    HandleRule rule_ = HandleRule::AnyDevice;
};

}  // namespace prismora::scripted
