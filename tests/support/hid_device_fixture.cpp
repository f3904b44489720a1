#include "support/hid_device_fixture.h"

#include "PrismoraSim.h"
#include "4_protocol/hid_protocol.h"
#include "3_transport/hid_transport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace prismora::test {

// --- scripted backend ----------------------------------------------------------

FakeHidBackend::Device& FakeHidBackend::add(uint16_t productId, const std::string& path) {
    Device& d = devices.emplace_back();
    d.path = path;
    paths[productId].push_back(path);
    return d;
}

FakeHidBackend::Read FakeHidBackend::report(size_t length, std::initializer_list<uint8_t> payload) {
    return report(length, std::vector<uint8_t>(payload));
}

FakeHidBackend::Read FakeHidBackend::report(size_t length, const std::vector<uint8_t>& payload) {
    Read r;
    r.bytes.assign(length, 0);
    std::copy_n(payload.begin(), std::min(payload.size(), length - 1), r.bytes.begin() + 1);
    return r;
}

FakeHidBackend::Device* FakeHidBackend::device(transport::HidHandle handle) {
    for (Device& d : devices)
        if (&d == handle) return &d;
    return nullptr;
}

std::vector<std::string> FakeHidBackend::enumerate(uint16_t vendorId, uint16_t productId) {
    enumeratedVendors.push_back(vendorId);
    const auto it = paths.find(productId);
    return it == paths.end() ? std::vector<std::string>{} : it->second;
}

int FakeHidBackend::open(const std::string& path, transport::HidHandle* handle) {
    *handle = nullptr;
    for (Device& d : devices) {
        if (d.path != path) continue;
        if (d.openStatus != 0) return d.openStatus;
        *handle = &d;
        return 0;
    }
    return ENOENT;
}

int FakeHidBackend::writeReport(transport::HidHandle handle, const uint8_t* report, size_t length,
                                int timeoutMs) {
    Device* d = device(handle);
    if (d == nullptr) return EBADF;
    const size_t index = d->writes.size();
    d->writes.emplace_back(report, report + length);
    d->writeTimeouts.push_back(timeoutMs);
    d->events.push_back("write");
    return index < d->writeStatuses.size() ? d->writeStatuses[index] : 0;
}

int FakeHidBackend::readReport(transport::HidHandle handle, uint8_t* buffer, size_t length,
                               int timeoutMs, size_t* received) {
    *received = 0;
    Device* d = device(handle);
    if (d == nullptr) return EBADF;
    d->readTimeouts.push_back(timeoutMs);
    d->readLengths.push_back(length);
    d->events.push_back("read");
    if (d->reads.empty()) return SPEC_ERR_TIMEOUT;
    const Read r = d->reads.front();
    d->reads.pop_front();
    if (r.status != 0) return r.status;
    const size_t n = std::min(length, r.bytes.size());
    std::copy_n(r.bytes.begin(), n, buffer);
    *received = n;
    return 0;
}

void FakeHidBackend::flushInput(transport::HidHandle handle) {
    if (Device* d = device(handle)) {
        ++d->flushes;
        d->events.push_back("flush");
    }
}

void FakeHidBackend::close(transport::HidHandle handle) {
    if (Device* d = device(handle)) ++d->closes;
}

// --- records and traces ----------------------------------------------------------

void makeCurrentHidRecord(void* handle, uint16_t productId, const std::string& path) {
    SpecDeviceRecord& r = currentRecord();
    SpecMW_ResetDeviceRecord(r);
    r.hDevice = handle;
    r.nVendorId = kMakerVendorId;
    r.nProductId = productId;
    r.nConnectionType = 0;
    std::snprintf(r.szDevicePath, sizeof r.szDevicePath, "%s", path.c_str());
}

std::string reportLine(size_t length, std::initializer_list<uint8_t> bytes) {
    std::vector<uint8_t> report(length, 0);
    std::copy_n(bytes.begin(), std::min(bytes.size(), length - 1), report.begin() + 1);
    std::string line = "W";
    char hex[4];
    for (uint8_t b : report) {
        std::snprintf(hex, sizeof hex, " %02x", b);
        line += hex;
    }
    return line;
}

std::vector<std::string> hidSimTrace(int simId, bool writesOnly) {
    std::vector<char> buffer(1 << 16);
    int n = 0;
    while ((n = SpecSim_GetTrace(simId, buffer.data(), static_cast<int>(buffer.size()))) ==
               SPEC_ERR_INVALID_ARGUMENT &&
           buffer.size() < (1u << 26))
        buffer.resize(buffer.size() * 4);
    std::vector<std::string> lines;
    if (n < 0) return lines;
    std::istringstream in(std::string(buffer.data(), static_cast<size_t>(n)));
    for (std::string line; std::getline(in, line);)
        if (!writesOnly || line.rfind("W ", 0) == 0) lines.push_back(line);
    return lines;
}

// --- simulated instruments ---------------------------------------------------------

void SimHidTest::SetUp() {
    ASSERT_EQ(SpecSim_Reset(), SPEC_SUCCESS);
    ASSERT_EQ(SpecSim_Enable(1), SPEC_SUCCESS);
    ASSERT_EQ(SpecSim_SetTimeScale(kTimeScale), SPEC_SUCCESS);
}

void SimHidTest::TearDown() {
    for (void* handle : opened_) HidCloseDevice(handle);
    opened_.clear();
    SpecMW_ResetDeviceRecord(currentRecord());
    SpecSim_Reset();
    SpecSim_Enable(0);
}

int SimHidTest::attach(uint16_t productId, const char* serial) {
    const int id = SpecSim_Attach(kMakerVendorId, productId, serial);
    EXPECT_GE(id, 1) << "product id " << productId;
    return id;
}

void* SimHidTest::open(uint16_t productId) {
    std::array<HidDeviceEntry, kHidMaxDevicesPerProduct> entries;
    int count = 0;
    EXPECT_EQ(HidOpenDevices(productId, true, entries, &count), SPEC_SUCCESS);
    for (int i = 0; i < count; ++i)
        if (entries[static_cast<size_t>(i)].handle) opened_.push_back(entries[static_cast<size_t>(i)].handle);
    if (count < 1 || entries[0].handle == nullptr) return nullptr;
    makeCurrentHidRecord(entries[0].handle, productId, entries[0].path);
    return entries[0].handle;
}

int SimHidTest::connect(uint16_t productId) {
    if (open(productId) == nullptr) return SPEC_ERR_FAILED;
    return HidSetupDeviceInfo(&currentRecord());
}

void SimHidTest::clearTrace(int simId) { EXPECT_EQ(SpecSim_ClearTrace(simId), SPEC_SUCCESS); }

}  // namespace prismora::test
