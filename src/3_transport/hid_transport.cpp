#include "3_transport/hid_transport.h"

#include "PrismoraSDK.h"
#include "3_transport/backends.h"
#include "3_transport/hid_status.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace prismora {
namespace {

std::atomic<transport::HidBackend*>& backendOverride() {
    static std::atomic<transport::HidBackend*> backend{nullptr};
    return backend;
}

}  // namespace

// --- backend ---------------------------------------------------------------

transport::HidBackend& hidTransportBackend() {
    transport::HidBackend* backend = backendOverride().load();
    return backend ? *backend : transport::hid();
}

ScopedHidBackend::ScopedHidBackend(transport::HidBackend& backend)
    : previous_(backendOverride().exchange(&backend)) {}

ScopedHidBackend::~ScopedHidBackend() { backendOverride().store(previous_); }

// --- enumeration and opening -----------------------------------------------

std::vector<std::string> HidFindDevicePaths(uint16_t productId) {
    std::vector<std::string> paths = hidTransportBackend().enumerate(kMakerVendorId, productId);
    std::erase_if(paths, [](const std::string& path) {
        return path.empty() || path.size() > kHidMaxPathLength ||
               path.find('\0') != std::string::npos;
    });
    return paths;
}

int HidOpenDevices(uint16_t productId, bool openDevices,
                   std::array<HidDeviceEntry, kHidMaxDevicesPerProduct>& entries, int* count) {
    for (HidDeviceEntry& entry : entries) entry = HidDeviceEntry{};
    if (count) *count = 0;

    transport::HidBackend& backend = hidTransportBackend();
    const std::vector<std::string> paths = HidFindDevicePaths(productId);
    const size_t handled = std::min(paths.size(), entries.size());
    for (size_t i = 0; i < handled; ++i) {
        HidDeviceEntry& entry = entries[i];
        entry.path = paths[i];
        entry.handle = nullptr;
        if (!openDevices || backend.installationPending()) continue;
        transport::HidHandle handle = nullptr;
        if (backend.open(entry.path, &handle) != 0 || handle == nullptr) continue;
        // The freshly opened handle starts with an empty input queue.
        backend.flushInput(handle);
        entry.handle = handle;
    }
    if (count) *count = static_cast<int>(handled);
    return SPEC_SUCCESS;
}

void HidCloseDevice(void* handle) {
    if (handle != nullptr) hidTransportBackend().close(handle);
}

// --- reports -----------------------------------------------------------------

int HidWriteReport(void* handle, size_t reportLength, uint8_t command, uint8_t param1,
                   uint8_t param2) {
    if (handle == nullptr) return transport::kHidStatusInvalidHandle;
    if (reportLength > kHidMaxReportLength) return transport::kHidStatusInvalidArgument;
    uint8_t report[kHidMaxReportLength] = {};
    report[0] = 0;  // report id
    report[1] = command;
    report[2] = param1;
    report[3] = param2;

    transport::HidBackend& backend = hidTransportBackend();
    backend.flushInput(handle);
    return backend.writeReport(handle, report, reportLength, kHidWriteTimeoutMs);
}

int HidReadReport(void* handle, size_t reportLength, std::span<uint8_t> report,
                  size_t* payloadLength) {
    if (payloadLength) *payloadLength = 0;
    const size_t length = reportLength;
    if (report.size() < length || length > kHidMaxReportLength)
        return transport::kHidStatusInvalidArgument;
    report[0] = 0;
    if (handle == nullptr) return transport::kHidStatusInvalidHandle;

    size_t received = 0;
    const int status =
        hidTransportBackend().readReport(handle, report.data(), length, kHidReadTimeoutMs, &received);
    if (status != SPEC_SUCCESS) return status;
    // A backend never claims more than the buffer it was given.
    received = std::min(received, length);
    if (payloadLength) *payloadLength = received > 1 ? received - 1 : 0;
    return SPEC_SUCCESS;
}

int HidReadBytes(void* handle, size_t reportLength, uint8_t* destination, size_t count,
                 size_t* collected) {
    if (collected) *collected = 0;
    if (count == 0) return SPEC_SUCCESS;
    if (destination == nullptr) return transport::kHidStatusInvalidArgument;

    size_t have = 0;
    uint8_t report[kHidMaxReportLength];
    while (have < count) {
        size_t payload = 0;
        const int status = HidReadReport(handle, reportLength, report, &payload);
        if (status != SPEC_SUCCESS) return status;
        if (payload == 0) break;  // the instrument has nothing more to say
        const size_t take = std::min(payload, count - have);
        std::memcpy(destination + have, report + 1, take);
        have += take;
        if (collected) *collected = have;
    }
    return SPEC_SUCCESS;
}

int HidDrainInput(void* handle, size_t reportLength) {
    if (handle == nullptr || reportLength > kHidMaxReportLength) return 0;
    transport::HidBackend& backend = hidTransportBackend();
    backend.flushInput(handle);
    uint8_t report[kHidMaxReportLength];
    int dropped = 0;
    while (dropped < kHidDrainMaxReports) {
        size_t received = 0;
        if (backend.readReport(handle, report, reportLength, kHidDrainQuietMs, &received) !=
                SPEC_SUCCESS ||
            received == 0)
            break;
        ++dropped;
    }
    return dropped;
}

// --- presence ------------------------------------------------------------------

bool HidIsPresent(const SpecDeviceRecord& record) {
    if (record.hDevice == nullptr) return false;
    if (record.nConnectionType != 0) return true;
    const size_t pathLength = strnlen(record.szDevicePath, sizeof record.szDevicePath);
    if (pathLength == 0 || pathLength == sizeof record.szDevicePath) return false;
    const std::string_view path(record.szDevicePath, pathLength);
    for (uint16_t productId : kMakerProductIds) {
        for (const std::string& listed : HidFindDevicePaths(productId))
            if (listed == path) return true;
    }
    return false;
}

}  // namespace prismora
