// Test helpers for the maker's HID instruments: a scripted HID backend for
// transport- and protocol-level cases, and a fixture that makes a simulated
// instrument the current device the way discovery does.
#pragma once

#include "2_device/device_record.h"
#include "3_transport/hid_backend.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace prismora::test {

// A scripted HID backend.  Handles are the addresses of `devices` entries.
class FakeHidBackend final : public transport::HidBackend {
public:
    struct Read {
        int status = 0;
        std::vector<uint8_t> bytes;  // the whole report, report id first
    };
    struct Device {
        std::string path;
        int openStatus = 0;
        std::deque<Read> reads;       // answered in order; empty: time-out
        std::vector<int> writeStatuses;  // status of write n (missing: 0)
        // What the host did.
        std::vector<std::vector<uint8_t>> writes;
        std::vector<int> writeTimeouts;
        std::vector<int> readTimeouts;
        std::vector<size_t> readLengths;
        int flushes = 0;
        int closes = 0;
        std::vector<std::string> events;  // "flush", "write", "read" in call order
    };

    std::map<uint16_t, std::vector<std::string>> paths;  // product id -> listed paths
    std::deque<Device> devices;  // stable addresses
    bool pending = false;
    std::vector<uint16_t> enumeratedVendors;

    // A device with this path, listed under `productId`.
    Device& add(uint16_t productId, const std::string& path);
    // Queues a report of `length` bytes: report id 0, then `payload`, zeros.
    static Read report(size_t length, std::initializer_list<uint8_t> payload);
    static Read report(size_t length, const std::vector<uint8_t>& payload);

    Device* device(transport::HidHandle handle);

    const char* name() const override { return "fake"; }
    std::vector<std::string> enumerate(uint16_t vendorId, uint16_t productId) override;
    bool installationPending() override { return pending; }
    int open(const std::string& path, transport::HidHandle* handle) override;
    int writeReport(transport::HidHandle handle, const uint8_t* report, size_t length,
                    int timeoutMs) override;
    int readReport(transport::HidHandle handle, uint8_t* buffer, size_t length, int timeoutMs,
                   size_t* received) override;
    void flushInput(transport::HidHandle handle) override;
    void close(transport::HidHandle handle) override;
};

// Resets the current record and makes it a USB instrument of vendor 0x1C6B
// with this product id, handle and path (what discovery sets before the
// information query).
void makeCurrentHidRecord(void* handle, uint16_t productId, const std::string& path = "");

// "W" trace line of an output report of `length` bytes: report id 0, then
// `bytes`, zeros ("W 00 04 1e 00 00 ...").
std::string reportLine(size_t length, std::initializer_list<uint8_t> bytes);

// Trace lines of a simulated instrument (SpecSim_GetTrace split at line
// feeds); only the "W" lines with `writesOnly`.
std::vector<std::string> hidSimTrace(int simId, bool writesOnly = false);

// Every case starts with an empty simulator at a fast time scale and ends
// with the devices it opened closed and the simulator reset.
class SimHidTest : public ::testing::Test {
protected:
    static constexpr double kTimeScale = 0.01;

    void SetUp() override;
    void TearDown() override;

    // Attaches an instrument (fails the test when refused); returns its id.
    int attach(uint16_t productId, const char* serial = nullptr);
    // Opens the first instrument of this product id through HidOpenDevices
    // and makes it current: reset, hDevice, vendor, product, path.  Returns
    // the handle (null when nothing could be opened).
    void* open(uint16_t productId);
    // open() followed by HidSetupDeviceInfo on the current record; returns
    // its status.
    int connect(uint16_t productId);
    // Writes of the instrument since the last clearTrace().
    std::vector<std::string> writes(int simId) { return hidSimTrace(simId, true); }
    void clearTrace(int simId);

    std::vector<void*> opened_;
};

}  // namespace prismora::test
