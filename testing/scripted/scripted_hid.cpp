#include "scripted/scripted_hid.h"

#include "PrismoraSDK.h"

#include <algorithm>
#include <cerrno>

namespace prismora::scripted {

// --- queued replies -------------------------------------------------------------

int QueuedHidReplies::readReport(HidDevice& device, uint8_t* buffer, size_t length,
                                 size_t* received) {
    if (device.reads.empty()) return SPEC_ERR_TIMEOUT;
    const HidRead r = std::move(device.reads.front());
    device.reads.pop_front();
    if (r.status != 0) return r.status;
    const size_t n = std::min(length, r.bytes.size());
    std::copy_n(r.bytes.begin(), n, buffer);
    *received = n;
    return 0;
}

int QueuedHidReplies::writeReport(HidDevice& device) {
    const size_t index = device.writes.size() - 1;
    return index < device.writeStatuses.size() ? device.writeStatuses[index] : 0;
}

// --- the backend ------------------------------------------------------------------

HidDevice& ScriptedHidBackend::add(uint16_t productId, const std::string& path) {
    HidDevice& d = devices.emplace_back();
    d.path = path;
    paths[productId].push_back(path);
    return d;
}

HidRead ScriptedHidBackend::report(size_t length, std::initializer_list<uint8_t> payload) {
    return report(length, std::vector<uint8_t>(payload));
}

HidRead ScriptedHidBackend::report(size_t length, const std::vector<uint8_t>& payload) {
    HidRead r;
    r.bytes.assign(length, 0);
    std::copy_n(payload.begin(), std::min(payload.size(), length - 1), r.bytes.begin() + 1);
    return r;
}

int ScriptedHidBackend::openHandles() const { return scripted::openHandles(devices); }

HidDevice* ScriptedHidBackend::admit(transport::HidHandle handle) {
    return scripted::admit(devices, handle, rule_, "HID");
}

std::vector<std::string> ScriptedHidBackend::enumerate(uint16_t vendorId, uint16_t productId) {
    enumeratedVendors.push_back(vendorId);
    const auto it = paths.find(productId);
    return it == paths.end() ? std::vector<std::string>{} : it->second;
}

int ScriptedHidBackend::open(const std::string& path, transport::HidHandle* handle) {
    if (handle == nullptr) return EINVAL;
    *handle = nullptr;
    for (HidDevice& d : devices) {
        if (d.path != path) continue;
        if (d.openStatus != 0) return d.openStatus;
        ++d.opens;
        *handle = handOut(d);
        return 0;
    }
    return ENOENT;
}

int ScriptedHidBackend::writeReport(transport::HidHandle handle, const uint8_t* report,
                                    size_t length, int timeoutMs) {
    HidDevice* d = admit(handle);
    if (d == nullptr) return EBADF;
    if (report == nullptr || length == 0) return EINVAL;
    if (recordCalls) {
        d->writes.emplace_back(report, report + length);
        d->writeTimeouts.push_back(timeoutMs);
        d->events.push_back("write");
    }
    return replies_->writeReport(*d);
}

int ScriptedHidBackend::readReport(transport::HidHandle handle, uint8_t* buffer, size_t length,
                                   int timeoutMs, size_t* received) {
    size_t ignored = 0;
    if (received == nullptr) received = &ignored;
    *received = 0;
    HidDevice* d = admit(handle);
    if (d == nullptr) return EBADF;
    if (buffer == nullptr || length == 0) return EINVAL;
    if (recordCalls) {
        d->readTimeouts.push_back(timeoutMs);
        d->readLengths.push_back(length);
        d->events.push_back("read");
    }
    return replies_->readReport(*d, buffer, length, received);
}

void ScriptedHidBackend::flushInput(transport::HidHandle handle) {
    if (HidDevice* d = admit(handle)) {
        ++d->flushes;
        if (recordCalls) d->events.push_back("flush");
    }
}

void ScriptedHidBackend::close(transport::HidHandle handle) {
    if (handle == nullptr) return;
    if (HidDevice* d = admit(handle)) {
        ++d->closes;
        release(*d);
    }
}

}  // namespace prismora::scripted
