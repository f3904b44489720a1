// Helpers for the simulator's own tests: a fixture that starts every case
// from an empty simulator at a fast time scale, and small drivers that talk
// to simulated instruments through the transport interfaces directly.
#pragma once

#include "PrismoraSim.h"
#include "4_sim/sim_hid_instrument.h"
#include "4_sim/sim_ocean_instrument.h"
#include "3_transport/backends.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace prismora::simtest {

inline constexpr uint16_t kMaker = 0x1C6B;
inline constexpr uint16_t kOcean = 0x2457;

// Every case starts and ends with an empty simulator; the time scale makes
// a nominal millisecond last a microsecond (0.001) unless a case says so.
class SimFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Attaches and fails the test when the simulator refuses.
    int attach(uint16_t vendorId, uint16_t productId, const char* serial = nullptr);
    std::shared_ptr<sim::HidInstrument> hidInstrument(int id);
    std::shared_ptr<sim::OceanInstrument> oceanInstrument(int id);
    std::string trace(int id);
};

// An open simulated HID instrument.
class HidLink {
public:
    explicit HidLink(const std::string& path);
    ~HidLink();
    HidLink(const HidLink&) = delete;
    HidLink& operator=(const HidLink&) = delete;

    bool open() const { return handle_ != nullptr; }
    transport::HidHandle handle() const { return handle_; }
    int reportLength() const { return reportLength_; }

    // Output report: id 0, command, two parameters, zeros (input flushed
    // first, nothing read).
    int command(uint8_t command, uint8_t p1 = 0, uint8_t p2 = 0, int timeoutMs = 1000);
    // A setting command and its one-report acknowledgement (fails the test
    // when either is missing); returns the acknowledgement byte.
    int set(uint8_t command, uint8_t p1 = 0, uint8_t p2 = 0);
    // One input report (whole, report id first); status of the read.
    int readReport(std::vector<uint8_t>* report, int timeoutMs = 4000);
    // Reads reports until `bytes` payload bytes are collected.  Returns the
    // status of the first failed read (the payload so far stays in *out).
    int collect(size_t bytes, std::vector<uint8_t>* out, int* reports = nullptr,
                int timeoutMs = 4000);
    // Command plus reply in one go (fails the test on a transport error).
    std::vector<uint8_t> request(uint8_t command, size_t bytes, uint8_t p1 = 0, uint8_t p2 = 0);

private:
    transport::HidHandle handle_ = nullptr;
    int reportLength_ = 0;
};

// Device path of the HID instrument with this id.
std::string hidPath(int id);

// An open simulated Ocean Optics instrument (candidate index in attach order).
class OceanLink {
public:
    explicit OceanLink(int candidateIndex);
    ~OceanLink();
    OceanLink(const OceanLink&) = delete;
    OceanLink& operator=(const OceanLink&) = delete;

    bool open() const { return handle_ != nullptr; }
    transport::UsbHandle handle() const { return handle_; }

    bool write(uint8_t endpoint, const std::vector<uint8_t>& bytes, int timeoutMs = 1000);
    // Reads up to `length` bytes; *ok receives the pipe's success.
    std::vector<uint8_t> read(uint8_t endpoint, size_t length, bool* ok = nullptr,
                              int timeoutMs = 4000);
    std::vector<uint8_t> descriptor(uint8_t type, uint8_t index, size_t length = 255,
                                    bool* ok = nullptr);

private:
    transport::UsbHandle handle_ = nullptr;
};

// Decoders of the reply layouts.
std::vector<double> decodeHidWavelengths(const std::vector<uint8_t>& bytes, bool wide);
std::vector<int> decodeHidSpectrum(const std::vector<uint8_t>& bytes, bool bigEndian14);
std::vector<int> decodeOceanBlocks(const std::vector<uint8_t>& bytes, size_t pixels);
std::vector<int> decodeOceanWords(const std::vector<uint8_t>& bytes, size_t pixels);
// Text of an information reply from byte 2 up to the first zero byte.
std::string slotText(const std::vector<uint8_t>& reply);

// Mean of values [first, last] (inclusive).
double meanOf(const std::vector<int>& values, size_t first, size_t last);
double meanOf(const std::vector<double>& values, size_t first, size_t last);

}  // namespace prismora::simtest
