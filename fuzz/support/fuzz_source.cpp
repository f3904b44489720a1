#include "support/fuzz_source.h"

#include "PrismoraSDK.h"
#include "PrismoraSim.h"
#include "4_sim/sim_backends.h"
#include "3_transport/backends.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace prismora::fuzz {
namespace {

constexpr uint16_t kMakerVendor = 0x1C6B;
constexpr uint16_t kOceanVendor = 0x2457;
constexpr char kFuzzPath[] = "fuzz-hid";

}  // namespace

// --- the fuzzer's input -----------------------------------------------------

FuzzInput::FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {
    // Nothing reads the record of the calls here.
    hid_.recordCalls = false;
    usb_.recordCalls = false;
}

uint8_t FuzzInput::next(uint8_t fallback) { return pos_ < size_ ? data_[pos_++] : fallback; }

size_t FuzzInput::take(uint8_t* out, size_t n) {
    const size_t have = std::min(n, size_ - std::min(pos_, size_));
    if (have > 0) std::memcpy(out, data_ + pos_, have);
    if (n > have) std::memset(out + have, 0, n - have);
    pos_ += have;
    return n;
}

uint8_t FuzzInput::choose(uint8_t /*suggested*/) { return next(0); }

std::vector<uint8_t> FuzzInput::bytes(size_t n, const std::vector<uint8_t>& /*suggested*/) {
    std::vector<uint8_t> out(n);
    take(out.data(), n);
    return out;
}

void FuzzInput::plugIn(uint16_t vendorId, uint16_t productId) {
    if (vendorId == kMakerVendor) hid_.add(productId, kFuzzPath);
    if (vendorId == kOceanVendor) usb_.add(vendorId, productId);
}

// --- replies ----------------------------------------------------------------------

int FuzzInput::readReport(scripted::HidDevice& /*device*/, uint8_t* buffer, size_t length,
                          size_t* received) {
    if (exhausted()) return SPEC_ERR_TIMEOUT;
    const uint8_t c = next(kHidFailTimeout);
    if (c >= 0x80) return (c & 1) ? ENODEV : SPEC_ERR_TIMEOUT;
    const size_t n = std::min<size_t>(c, length);
    take(buffer, n);
    *received = n;
    return 0;
}

int FuzzInput::writeReport(scripted::HidDevice& /*device*/) { return 0; }

bool FuzzInput::getDescriptor(scripted::UsbDevice& /*device*/, uint8_t /*type*/,
                              uint8_t /*index*/, uint16_t /*languageId*/, uint8_t* buffer,
                              size_t length, size_t* received) {
    if (exhausted()) return false;
    const uint8_t c = next(kDescriptorFail);
    if (c >= 0x80) return false;
    const size_t n = std::min<size_t>(c, length);
    take(buffer, n);
    *received = n;
    return true;
}

bool FuzzInput::readPipe(scripted::UsbDevice& /*device*/, uint8_t /*endpoint*/, uint8_t* buffer,
                         size_t length, size_t* transferred) {
    if (exhausted()) return false;
    const uint8_t c = next(kBulkFail);
    if (c >= kBulkFail) return false;
    size_t n = length;
    if (c >= kBulkShort) {
        const size_t low = next(0);
        const size_t high = next(0);
        n = std::min(length, low | high << 8);
    }
    take(buffer, n);
    *transferred = n;
    return true;
}

bool FuzzInput::writePipe(scripted::UsbDevice& /*device*/) { return true; }

// --- recording ------------------------------------------------------------------

uint8_t Recorder::choose(uint8_t suggested) {
    uint8_t value = suggested;
    if (!choices_.empty()) {
        value = choices_.front();
        choices_.pop_front();
    }
    stream_.push_back(value);
    return value;
}

std::vector<uint8_t> Recorder::bytes(size_t n, const std::vector<uint8_t>& suggested) {
    std::vector<uint8_t> out(n, 0);
    std::copy_n(suggested.begin(), std::min(n, suggested.size()), out.begin());
    stream_.insert(stream_.end(), out.begin(), out.end());
    return out;
}

void Recorder::plugIn(uint16_t vendorId, uint16_t productId) {
    SpecSim_Reset();
    SpecSim_Enable(1);
    SpecSim_SetTimeScale(timeScale_);
    plugged_ = SpecSim_Attach(vendorId, productId, nullptr) >= 1;
}

void Recorder::hidRead(int status, const uint8_t* buffer, size_t received) {
    if (status != 0) {
        stream_.push_back(status == SPEC_ERR_TIMEOUT ? kHidFailTimeout : kHidFailGone);
        return;
    }
    const size_t n = std::min<size_t>(received, 0x7F);
    stream_.push_back(static_cast<uint8_t>(n));
    stream_.insert(stream_.end(), buffer, buffer + n);
}

void Recorder::bulkRead(bool ok, const uint8_t* buffer, size_t length, size_t transferred) {
    if (!ok) {
        stream_.push_back(kBulkFail);
        return;
    }
    const size_t n = std::min<size_t>({transferred, length, 0xFFFF});
    if (n == length) {
        stream_.push_back(0x00);
    } else {
        stream_.push_back(kBulkShort);
        stream_.push_back(static_cast<uint8_t>(n & 0xFF));
        stream_.push_back(static_cast<uint8_t>(n >> 8));
    }
    stream_.insert(stream_.end(), buffer, buffer + n);
}

void Recorder::descriptor(bool ok, const uint8_t* buffer, size_t received) {
    if (!ok) {
        stream_.push_back(kDescriptorFail);
        return;
    }
    const size_t n = std::min<size_t>(received, 0x7F);
    stream_.push_back(static_cast<uint8_t>(n));
    stream_.insert(stream_.end(), buffer, buffer + n);
}

std::vector<std::string> RecordingHidBackend::enumerate(uint16_t vendorId, uint16_t productId) {
    return sim::simulatedHid().enumerate(vendorId, productId);
}

bool RecordingHidBackend::installationPending() {
    return sim::simulatedHid().installationPending();
}

int RecordingHidBackend::open(const std::string& path, transport::HidHandle* handle) {
    return sim::simulatedHid().open(path, handle);
}

int RecordingHidBackend::writeReport(transport::HidHandle handle, const uint8_t* report,
                                     size_t length, int timeoutMs) {
    return sim::simulatedHid().writeReport(handle, report, length, timeoutMs);
}

int RecordingHidBackend::readReport(transport::HidHandle handle, uint8_t* buffer, size_t length,
                                    int timeoutMs, size_t* received) {
    size_t got = 0;
    const int status = sim::simulatedHid().readReport(handle, buffer, length, timeoutMs, &got);
    recorder_.hidRead(status, buffer, got);
    if (received) *received = got;
    return status;
}

void RecordingHidBackend::flushInput(transport::HidHandle handle) {
    sim::simulatedHid().flushInput(handle);
}

void RecordingHidBackend::close(transport::HidHandle handle) {
    sim::simulatedHid().close(handle);
}

bool RecordingUsbBackend::openCandidate(int index, transport::UsbHandle* handle) {
    return sim::simulatedUsb().openCandidate(index, handle);
}

bool RecordingUsbBackend::getDescriptor(transport::UsbHandle handle, uint8_t type, uint8_t index,
                                        uint16_t languageId, uint8_t* buffer, size_t length,
                                        size_t* received) {
    size_t got = 0;
    const bool ok = sim::simulatedUsb().getDescriptor(handle, type, index, languageId, buffer,
                                                           length, &got);
    recorder_.descriptor(ok, buffer, got);
    if (received) *received = got;
    return ok;
}

bool RecordingUsbBackend::writePipe(transport::UsbHandle handle, uint8_t endpoint,
                                    const uint8_t* data, size_t length, size_t* transferred,
                                    int timeoutMs) {
    return sim::simulatedUsb().writePipe(handle, endpoint, data, length, transferred,
                                               timeoutMs);
}

bool RecordingUsbBackend::readPipe(transport::UsbHandle handle, uint8_t endpoint, uint8_t* buffer,
                                   size_t length, size_t* transferred, int timeoutMs) {
    size_t got = 0;
    const bool ok =
        sim::simulatedUsb().readPipe(handle, endpoint, buffer, length, &got, timeoutMs);
    recorder_.bulkRead(ok, buffer, length, got);
    if (transferred) *transferred = got;
    return ok;
}

void RecordingUsbBackend::close(transport::UsbHandle handle) {
    sim::simulatedUsb().close(handle);
}

}  // namespace prismora::fuzz
