// Where an instrument's replies come from while a fuzz driver runs.
//
// A driver talks to the library exactly as a host does; the library talks
// to its transports, and the transports are replaced (ScopedHidBackend,
// ScopedOceanBackend) by an instrument whose every reply is taken from one
// byte stream:
//
//   FuzzInput  the fuzzer's input: the scripted HID and bulk-USB instruments
//              answer every read from it, in the order the library asks;
//   Recorder   the seed generator: the library talks to a simulated
//              instrument and every reply it gets is written to the stream
//              in the same encoding, so that replaying the stream gives the
//              library the same replies again.
//
// Encoding, one entry per event in the order the library causes them:
//
//   choice          1 byte: a decision of the driver (model, flag, number).
//   HID report      1 control byte c.  c < 0x80: the read succeeds and
//                   min(c, report length) bytes of the report follow (report
//                   id first).  c >= 0x80: the read fails, with the time-out
//                   status 1460 when c is even and ENODEV when it is odd.
//   bulk read       1 control byte c.  c < 0x80: the whole requested length
//                   follows.  0x80 <= c < 0xC0: a short transfer: a 16-bit
//                   little-endian count n, then min(n, length) bytes.
//                   c >= 0xC0: the read fails, nothing moved.
//   descriptor      1 control byte c.  c < 0x80: the request succeeds with
//                   min(c, length) bytes following.  c >= 0x80: it fails.
//
// When the stream runs out, choices read 0, every read fails (the
// instrument went quiet) and bytes that were cut off read as 0.  Writes
// always succeed and consume nothing.
#pragma once

#include "scripted/scripted_hid.h"
#include "scripted/scripted_usb.h"

#include "3_transport/hid_backend.h"
#include "3_transport/usb_backend.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace prismora::fuzz {

inline constexpr uint8_t kHidFailTimeout = 0x80;
inline constexpr uint8_t kHidFailGone = 0x81;
inline constexpr uint8_t kBulkShort = 0x80;
inline constexpr uint8_t kBulkFail = 0xC0;
inline constexpr uint8_t kDescriptorFail = 0x80;

class Source {
public:
    virtual ~Source() = default;

    // One decision of the driver; `suggested` is what a seed records.
    virtual uint8_t choose(uint8_t suggested) = 0;
    uint16_t choose16(uint16_t suggested) {
        const uint8_t high = choose(static_cast<uint8_t>(suggested >> 8));
        const uint8_t low = choose(static_cast<uint8_t>(suggested & 0xFF));
        return static_cast<uint16_t>(high << 8 | low);
    }
    // `n` bytes of device data handed to a parser directly.
    virtual std::vector<uint8_t> bytes(size_t n, const std::vector<uint8_t>& suggested) = 0;
    // The instrument the transports reach from now on.
    virtual void plugIn(uint16_t vendorId, uint16_t productId) = 0;
};

// The fuzzer's input as a byte stream, and the instruments that answer
// from it: the scripted backends of testing/scripted with this stream as
// their replies.  plugIn() gives them the one instrument of the run: the
// maker's, listed under its product id and opened under one path, or an
// Ocean Optics one as candidate 0.  A handle they did not hand out, a second
// close, or a handle still open when the run ends (openHandles() above 0)
// is a finding.
class FuzzInput final : public Source, public scripted::HidReplies, public scripted::UsbReplies {
public:
    FuzzInput(const uint8_t* data, size_t size);
    FuzzInput(const FuzzInput&) = delete;
    FuzzInput& operator=(const FuzzInput&) = delete;

    uint8_t choose(uint8_t suggested) override;
    std::vector<uint8_t> bytes(size_t n, const std::vector<uint8_t>& suggested) override;
    void plugIn(uint16_t vendorId, uint16_t productId) override;

    scripted::ScriptedHidBackend& hid() { return hid_; }
    scripted::ScriptedUsbBackend& usb() { return usb_; }
    int openHandles() const { return hid_.openHandles() + usb_.openHandles(); }

    bool exhausted() const { return pos_ >= size_; }
    // Next byte; `fallback` once the stream has run out.
    uint8_t next(uint8_t fallback);
    // Copies up to n bytes into out (zero-filled past the end); returns n.
    size_t take(uint8_t* out, size_t n);

    // The replies, in the encoding above.
    int readReport(scripted::HidDevice& device, uint8_t* buffer, size_t length,
                   size_t* received) override;
    int writeReport(scripted::HidDevice& device) override;
    bool getDescriptor(scripted::UsbDevice& device, uint8_t type, uint8_t index,
                       uint16_t languageId, uint8_t* buffer, size_t length,
                       size_t* received) override;
    bool readPipe(scripted::UsbDevice& device, uint8_t endpoint, uint8_t* buffer, size_t length,
                  size_t* transferred) override;
    bool writePipe(scripted::UsbDevice& device) override;

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    scripted::ScriptedHidBackend hid_{*this, scripted::HandleRule::OpenOnly};
    scripted::ScriptedUsbBackend usb_{*this, scripted::HandleRule::OpenOnly};
};

// Records a driver's run against the simulator as a stream of the
// encoding above.
class Recorder final : public Source {
public:
    // `choices` override the driver's suggestions, in order.
    Recorder(std::deque<uint8_t> choices, double timeScale)
        : choices_(std::move(choices)), timeScale_(timeScale) {}

    uint8_t choose(uint8_t suggested) override;
    std::vector<uint8_t> bytes(size_t n, const std::vector<uint8_t>& suggested) override;
    // Resets the simulator and attaches one instrument of this model.
    void plugIn(uint16_t vendorId, uint16_t productId) override;

    void hidRead(int status, const uint8_t* buffer, size_t received);
    void bulkRead(bool ok, const uint8_t* buffer, size_t length, size_t transferred);
    void descriptor(bool ok, const uint8_t* buffer, size_t received);

    const std::vector<uint8_t>& stream() const { return stream_; }
    bool plugged() const { return plugged_; }

private:
    std::deque<uint8_t> choices_;
    double timeScale_;
    std::vector<uint8_t> stream_;
    bool plugged_ = false;
};

// The simulated transports, with every reply also handed to a Recorder.
class RecordingHidBackend final : public transport::HidBackend {
public:
    explicit RecordingHidBackend(Recorder& recorder) : recorder_(recorder) {}
    const char* name() const override { return "recording"; }
    std::vector<std::string> enumerate(uint16_t vendorId, uint16_t productId) override;
    bool installationPending() override;
    int open(const std::string& path, transport::HidHandle* handle) override;
    int writeReport(transport::HidHandle handle, const uint8_t* report, size_t length,
                    int timeoutMs) override;
    int readReport(transport::HidHandle handle, uint8_t* buffer, size_t length, int timeoutMs,
                   size_t* received) override;
    void flushInput(transport::HidHandle handle) override;
    void close(transport::HidHandle handle) override;

private:
    Recorder& recorder_;
};

class RecordingUsbBackend final : public transport::UsbBackend {
public:
    explicit RecordingUsbBackend(Recorder& recorder) : recorder_(recorder) {}
    const char* name() const override { return "recording"; }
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
    Recorder& recorder_;
};

}  // namespace prismora::fuzz
