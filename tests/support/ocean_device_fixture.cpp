#include "support/ocean_device_fixture.h"

#include "PrismoraSim.h"
#include "2_device/model_tables.h"
#include "4_protocol/ocean_protocol.h"
#include "3_transport/ocean_transport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace prismora::test {

// --- scripted instrument ----------------------------------------------------

void FakeOceanDevice::setIdentity(uint16_t vendorId, uint16_t productId) {
    std::memset(deviceDescriptor, 0, sizeof deviceDescriptor);
    deviceDescriptor[0] = 18;
    deviceDescriptor[1] = 1;
    deviceDescriptor[8] = static_cast<uint8_t>(vendorId & 0xFF);
    deviceDescriptor[9] = static_cast<uint8_t>(vendorId >> 8);
    deviceDescriptor[10] = static_cast<uint8_t>(productId & 0xFF);
    deviceDescriptor[11] = static_cast<uint8_t>(productId >> 8);
    deviceDescriptor[14] = 1;  // iManufacturer
    deviceDescriptor[15] = 2;  // iProduct
    deviceDescriptorLength = 18;
}

void FakeOceanDevice::setString(uint8_t index, const std::string& text) {
    std::vector<uint8_t> bytes;
    bytes.push_back(static_cast<uint8_t>(2 + 2 * text.size()));
    bytes.push_back(3);
    for (char c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(0);
    }
    strings[index] = bytes;
}

void FakeOceanDevice::queue(uint8_t endpoint, std::vector<uint8_t> bytes, bool ok) {
    replies[endpoint].push_back(Reply{std::move(bytes), ok});
}

std::vector<FakeOceanDevice::Transfer> FakeOceanDevice::writes() const {
    std::vector<Transfer> out;
    for (const Transfer& t : transfers)
        if (t.kind == 'W') out.push_back(t);
    return out;
}

std::vector<std::string> FakeOceanDevice::lines() const {
    std::vector<std::string> out;
    for (const Transfer& t : transfers) {
        char item[16];
        std::snprintf(item, sizeof item, "%c %02x", t.kind, t.endpoint);
        std::string line = item;
        if (t.kind == 'W') {
            for (uint8_t b : t.bytes) {
                std::snprintf(item, sizeof item, " %02x", b);
                line += item;
            }
        } else {
            line += " " + std::to_string(t.length);
        }
        out.push_back(line);
    }
    return out;
}

FakeOceanDevice& FakeUsbBackend::add(uint16_t vendorId, uint16_t productId) {
    devices.emplace_back();
    devices.back().setIdentity(vendorId, productId);
    return devices.back();
}

bool FakeUsbBackend::openCandidate(int index, transport::UsbHandle* handle) {
    if (handle) *handle = nullptr;
    if (handle == nullptr || index < 0 || static_cast<size_t>(index) >= devices.size())
        return false;
    FakeOceanDevice& d = devices[static_cast<size_t>(index)];
    if (d.openFails) return false;
    ++openCount;
    *handle = &d;
    return true;
}

bool FakeUsbBackend::getDescriptor(transport::UsbHandle handle, uint8_t type, uint8_t index,
                                   uint16_t, uint8_t* buffer, size_t length, size_t* received) {
    if (received) *received = 0;
    auto* d = static_cast<FakeOceanDevice*>(handle);
    if (d == nullptr) return false;
    if (type == 1) {
        if (d->deviceDescriptorFails) return false;
        const size_t n = std::min({length, d->deviceDescriptorLength, sizeof d->deviceDescriptor});
        std::memcpy(buffer, d->deviceDescriptor, n);
        if (received) *received = n;
        return true;
    }
    if (type == 3) {
        if (d->stringFails[index]) return false;
        auto it = d->strings.find(index);
        if (it == d->strings.end()) return false;
        const size_t n = std::min(length, it->second.size());
        std::memcpy(buffer, it->second.data(), n);
        if (received) *received = n;
        return true;
    }
    return false;
}

bool FakeUsbBackend::writePipe(transport::UsbHandle handle, uint8_t endpoint, const uint8_t* data,
                               size_t length, size_t* transferred, int timeoutMs) {
    if (transferred) *transferred = 0;
    auto* d = static_cast<FakeOceanDevice*>(handle);
    if (d == nullptr) return false;
    const int index = static_cast<int>(d->writes().size());
    d->transfers.push_back({'W', endpoint, std::vector<uint8_t>(data, data + length), length,
                            timeoutMs});
    if (d->failWritesFrom >= 0 && index >= d->failWritesFrom) return false;
    if (transferred) *transferred = length;
    return true;
}

bool FakeUsbBackend::readPipe(transport::UsbHandle handle, uint8_t endpoint, uint8_t* buffer,
                              size_t length, size_t* transferred, int timeoutMs) {
    if (transferred) *transferred = 0;
    auto* d = static_cast<FakeOceanDevice*>(handle);
    if (d == nullptr) return false;
    d->transfers.push_back({'R', endpoint, {}, length, timeoutMs});
    auto& queue = d->replies[endpoint];
    if (queue.empty()) return false;
    FakeOceanDevice::Reply reply = std::move(queue.front());
    queue.pop_front();
    const size_t n = std::min(length, reply.bytes.size());
    if (n > 0) std::memcpy(buffer, reply.bytes.data(), n);
    if (transferred) *transferred = n;
    return reply.ok;
}

void FakeUsbBackend::close(transport::UsbHandle handle) {
    if (auto* d = static_cast<FakeOceanDevice*>(handle)) ++d->closeCount;
}

std::vector<uint8_t> informationReply(uint8_t slot, const std::string& text) {
    std::vector<uint8_t> bytes(kOceanInformationReplySize, 0);
    bytes[0] = kOceanCmdQueryInformation;
    bytes[1] = slot;
    std::memcpy(bytes.data() + 2, text.data(), std::min(text.size(), bytes.size() - 2));
    return bytes;
}

void makeCurrentOceanRecord(void* handle, uint16_t vendorId, uint16_t productId) {
    SpecDeviceRecord& r = currentRecord();
    SpecMW_ResetDeviceRecord(r);
    r.hDevice = handle;
    r.hDeviceFile = handle;
    r.bPresent = 1;
    r.nVendorId = vendorId;
    r.nProductId = productId;
    r.nCommandEndpoint = r.nReplyEndpoint = r.nSpectrumEndpoint = r.nSpectrumEndpoint2 =
        0xFFFFFFFFu;
    if (const OOModelEntry* row = findOceanModel(productId)) {
        r.nCommandEndpoint = row->nCommandEndpoint;
        r.nReplyEndpoint = row->nReplyEndpoint;
        r.nSpectrumEndpoint = row->nSpectrumEndpoint;
        r.nSpectrumEndpoint2 = row->nSpectrumEndpoint2;
    }
}

// --- simulated instruments --------------------------------------------------

int attachSimulatedOcean(uint16_t productId, const char* serial, double timeScale) {
    int status = SpecSim_Enable(1);
    if (status < 0) return status;
    if ((status = SpecSim_Reset()) < 0) return status;
    if ((status = SpecSim_SetTimeScale(timeScale)) < 0) return status;
    return SpecSim_Attach(kOceanVendorId, productId, serial);
}

int openCurrentOcean() {
    void* file = nullptr;
    void* usb = nullptr;
    if (!OOOpenInterface(0, &file, &usb)) return SPEC_ERR_FAILED;
    UsbDeviceDescriptor descriptor;
    if (!OOReadDeviceDescriptor(usb, &descriptor)) {
        SpecDeviceRecord closing;
        closing.hDevice = usb;
        closing.hDeviceFile = file;
        OOCloseInterface(&closing);
        return kOceanDescriptorUnreadable;
    }
    makeCurrentOceanRecord(usb, descriptor.idVendor(), descriptor.idProduct());
    currentRecord().hDeviceFile = file;
    SpecDeviceRecord& r = currentRecord();
    int status = OOReadDescriptors(&r);
    if (status != SPEC_SUCCESS) return status;
    return OOQuerySerialNumber(&r);
}

std::vector<std::string> simTrace(int simId) {
    std::vector<std::string> lines;
    std::vector<char> buffer(1 << 20);
    int n = SpecSim_GetTrace(simId, buffer.data(), static_cast<int>(buffer.size()));
    while (n == SPEC_ERR_INVALID_ARGUMENT && buffer.size() < (size_t{1} << 28)) {
        buffer.resize(buffer.size() * 2);
        n = SpecSim_GetTrace(simId, buffer.data(), static_cast<int>(buffer.size()));
    }
    if (n < 0) return lines;
    const std::string text(buffer.data());  // NUL-terminated
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace prismora::test
