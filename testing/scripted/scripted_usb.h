// A scripted bulk-USB backend: the Ocean Optics instruments as the test
// suite and the fuzz targets present them to the library.  The backend
// keeps the candidates, the handles (a handle is the address of its entry
// in `devices`), and records the transfers; where descriptors and read
// data come from is a UsbReplies, and which handles are accepted a
// HandleRule (scripted/handles.h).
#pragma once

#include "scripted/handles.h"

#include "3_transport/usb_backend.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace prismora::scripted {

// One scripted instrument.
struct UsbDevice {
    bool openFails = false;

    // What QueuedUsbReplies answers.  A read of an endpoint with nothing
    // queued fails (as a silent instrument's read times out).
    uint8_t deviceDescriptor[18] = {};
    size_t deviceDescriptorLength = 18;  // bytes returned
    bool deviceDescriptorFails = false;
    std::map<uint8_t, std::vector<uint8_t>> strings;  // string descriptors by index
    std::map<uint8_t, bool> stringFails;
    struct Reply {
        std::vector<uint8_t> bytes;
        bool ok = true;
    };
    std::map<uint8_t, std::deque<Reply>> replies;  // by IN endpoint
    int failWritesFrom = -1;  // writes with this index and later fail (-1: none)

    // What the host did.
    struct Transfer {
        char kind;  // 'W' or 'R'
        uint8_t endpoint;
        std::vector<uint8_t> bytes;  // written bytes
        size_t length = 0;           // requested length of a read
        int timeoutMs = 0;
    };
    std::vector<Transfer> transfers;
    int closeCount = 0;
    int open = 0;  // handles handed out and not closed

    // A descriptor of this vendor/product with string indices 1 and 2.
    void setIdentity(uint16_t vendorId, uint16_t productId);
    // A string descriptor as an instrument sends it: length, type 3, UTF-16LE.
    void setString(uint8_t index, const std::string& text);
    void queue(uint8_t endpoint, std::vector<uint8_t> bytes, bool ok = true);

    std::vector<Transfer> writes() const;
    // Transfers as trace lines: "W 01 05 00", "R 87 17".
    std::vector<std::string> lines() const;
};

// Where a device's replies come from.  Called after the backend admitted
// the handle, checked the arguments and recorded the transfer.
class UsbReplies {
public:
    virtual ~UsbReplies() = default;
    // A descriptor request: true with at most `length` bytes in `buffer`
    // and their count in *received.
    virtual bool getDescriptor(UsbDevice& device, uint8_t type, uint8_t index,
                               uint16_t languageId, uint8_t* buffer, size_t length,
                               size_t* received) = 0;
    // A read of at most `length` bytes: success, and the bytes moved (also
    // on failure) in `buffer` and *transferred.
    virtual bool readPipe(UsbDevice& device, uint8_t endpoint, uint8_t* buffer, size_t length,
                          size_t* transferred) = 0;
    // Whether the write just recorded (the last of device.transfers) succeeds.
    virtual bool writePipe(UsbDevice& device) = 0;
};

// Replies from each device's own descriptors and queues.
class QueuedUsbReplies final : public UsbReplies {
public:
    bool getDescriptor(UsbDevice& device, uint8_t type, uint8_t index, uint16_t languageId,
                       uint8_t* buffer, size_t length, size_t* received) override;
    bool readPipe(UsbDevice& device, uint8_t endpoint, uint8_t* buffer, size_t length,
                  size_t* transferred) override;
    bool writePipe(UsbDevice& device) override;
};

class ScriptedUsbBackend final : public transport::UsbBackend {
public:
    // Queued replies; any device's handle accepted.
    ScriptedUsbBackend() = default;
    ScriptedUsbBackend(UsbReplies& replies, HandleRule rule) : replies_(&replies), rule_(rule) {}
    ScriptedUsbBackend(const ScriptedUsbBackend&) = delete;
    ScriptedUsbBackend& operator=(const ScriptedUsbBackend&) = delete;

    std::deque<UsbDevice> devices;  // candidates in order (stable addresses)
    int openCount = 0;
    // Keep the list of transfers; the counts are kept always.
    // QueuedUsbReplies needs it.
    bool recordCalls = true;

    UsbDevice& add(uint16_t vendorId, uint16_t productId);
    // Handles handed out and not closed, over all devices.
    int openHandles() const;

    const char* name() const override { return "scripted"; }
    bool openCandidate(int index, transport::UsbHandle* handle) override;
    bool getDescriptor(transport::UsbHandle handle, uint8_t type, uint8_t index,
                       uint16_t languageId, uint8_t* buffer, size_t length,
                       size_t* received) override;
    bool writePipe(transport::UsbHandle handle, uint8_t endpoint, const uint8_t* data,
                   size_t length, size_t* transferred, int timeoutMs) override;
    bool readPipe(transport::UsbHandle handle, uint8_t endpoint, uint8_t* buffer, size_t length,
                  size_t* transferred, int timeoutMs) override;
    void close(transport::UsbHandle handle) override;

private:
    UsbDevice* admit(transport::UsbHandle handle);

    QueuedUsbReplies queued_;
    UsbReplies* replies_ = &queued_;
    HandleRule rule_ = HandleRule::AnyDevice;
};

}  // namespace prismora::scripted
