#include "scripted/scripted_usb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace prismora::scripted {

// --- the instrument's script and trace ---------------------------------------

void UsbDevice::setIdentity(uint16_t vendorId, uint16_t productId) {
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

void UsbDevice::setString(uint8_t index, const std::string& text) {
    std::vector<uint8_t> bytes;
    bytes.push_back(static_cast<uint8_t>(2 + 2 * text.size()));
    bytes.push_back(3);
    for (char c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(0);
    }
    strings[index] = bytes;
}

void UsbDevice::queue(uint8_t endpoint, std::vector<uint8_t> bytes, bool ok) {
    replies[endpoint].push_back(Reply{std::move(bytes), ok});
}

std::vector<UsbDevice::Transfer> UsbDevice::writes() const {
    std::vector<Transfer> out;
    for (const Transfer& t : transfers)
        if (t.kind == 'W') out.push_back(t);
    return out;
}

std::vector<std::string> UsbDevice::lines() const {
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

// --- queued replies -------------------------------------------------------------

bool QueuedUsbReplies::getDescriptor(UsbDevice& d, uint8_t type, uint8_t index, uint16_t,
                                     uint8_t* buffer, size_t length, size_t* received) {
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    if (type == 1) {
        if (d.deviceDescriptorFails) return false;
        bytes = d.deviceDescriptor;
        size = std::min(d.deviceDescriptorLength, sizeof d.deviceDescriptor);
    } else if (type == 3) {
        if (d.stringFails[index]) return false;
        const auto it = d.strings.find(index);
        if (it == d.strings.end()) return false;
        bytes = it->second.data();
        size = it->second.size();
    } else {
        return false;
    }
    const size_t n = std::min(length, size);
    if (n > 0) std::memcpy(buffer, bytes, n);
    *received = n;
    return true;
}

bool QueuedUsbReplies::readPipe(UsbDevice& d, uint8_t endpoint, uint8_t* buffer, size_t length,
                                size_t* transferred) {
    auto& queue = d.replies[endpoint];
    if (queue.empty()) return false;
    UsbDevice::Reply reply = std::move(queue.front());
    queue.pop_front();
    const size_t n = std::min(length, reply.bytes.size());
    if (n > 0) std::memcpy(buffer, reply.bytes.data(), n);
    *transferred = n;
    return reply.ok;
}

bool QueuedUsbReplies::writePipe(UsbDevice& d) {
    const auto index = std::count_if(d.transfers.begin(), d.transfers.end(),
                                     [](const UsbDevice::Transfer& t) { return t.kind == 'W'; }) - 1;
    return d.failWritesFrom < 0 || index < d.failWritesFrom;
}

// --- the backend ------------------------------------------------------------------

UsbDevice& ScriptedUsbBackend::add(uint16_t vendorId, uint16_t productId) {
    UsbDevice& d = devices.emplace_back();
    d.setIdentity(vendorId, productId);
    return d;
}

int ScriptedUsbBackend::openHandles() const { return scripted::openHandles(devices); }

UsbDevice* ScriptedUsbBackend::admit(transport::UsbHandle handle) {
    return scripted::admit(devices, handle, rule_, "bulk-USB");
}

bool ScriptedUsbBackend::openCandidate(int index, transport::UsbHandle* handle) {
    if (handle == nullptr) return false;
    *handle = nullptr;
    if (index < 0 || static_cast<size_t>(index) >= devices.size()) return false;
    UsbDevice& d = devices[static_cast<size_t>(index)];
    if (d.openFails) return false;
    ++openCount;
    *handle = handOut(d);
    return true;
}

bool ScriptedUsbBackend::getDescriptor(transport::UsbHandle handle, uint8_t type, uint8_t index,
                                       uint16_t languageId, uint8_t* buffer, size_t length,
                                       size_t* received) {
    size_t ignored = 0;
    if (received == nullptr) received = &ignored;
    *received = 0;
    UsbDevice* d = admit(handle);
    if (d == nullptr || (buffer == nullptr && length > 0)) return false;
    return replies_->getDescriptor(*d, type, index, languageId, buffer, length, received);
}

bool ScriptedUsbBackend::writePipe(transport::UsbHandle handle, uint8_t endpoint,
                                   const uint8_t* data, size_t length, size_t* transferred,
                                   int timeoutMs) {
    if (transferred) *transferred = 0;
    UsbDevice* d = admit(handle);
    if (d == nullptr || (data == nullptr && length > 0)) return false;
    if (recordCalls)
        d->transfers.push_back({'W', endpoint, std::vector<uint8_t>(data, data + length), length,
                                timeoutMs});
    if (!replies_->writePipe(*d)) return false;
    if (transferred) *transferred = length;
    return true;
}

bool ScriptedUsbBackend::readPipe(transport::UsbHandle handle, uint8_t endpoint, uint8_t* buffer,
                                  size_t length, size_t* transferred, int timeoutMs) {
    size_t ignored = 0;
    if (transferred == nullptr) transferred = &ignored;
    *transferred = 0;
    UsbDevice* d = admit(handle);
    if (d == nullptr || (buffer == nullptr && length > 0)) return false;
    if (recordCalls) d->transfers.push_back({'R', endpoint, {}, length, timeoutMs});
    return replies_->readPipe(*d, endpoint, buffer, length, transferred);
}

void ScriptedUsbBackend::close(transport::UsbHandle handle) {
    if (handle == nullptr) return;
    if (UsbDevice* d = admit(handle)) {
        ++d->closeCount;
        release(*d);
    }
}

}  // namespace prismora::scripted
