// Test helpers for the maker's HID instruments: the scripted HID backend for
// transport- and protocol-level cases, and a fixture that makes a simulated
// instrument the current device the way discovery does.
#pragma once

#include "2_device/device_record.h"
#include "scripted/records.h"
#include "scripted/scripted_hid.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace prismora::test {

// The scripted HID backend with queued replies (testing/scripted): each
// device answers its `reads` in order, any device's handle is accepted.
using FakeHidBackend = scripted::ScriptedHidBackend;

// What discovery sets before the information query.
using scripted::makeCurrentHidRecord;

// Report length of the current record's model, as the protocol hands it to
// the transport.
size_t currentReportLength();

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
