#include "3_transport/ocean_transport.h"

#include "1_common/fork_guard.h"

#include "2_device/model_tables.h"
#include "3_transport/backends.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

namespace prismora {
namespace {

constexpr uint8_t kDescriptorTypeDevice = 1;
constexpr uint8_t kDescriptorTypeString = 3;
constexpr uint16_t kDeviceDescriptorLanguage = 0x0409;
constexpr uint16_t kStringDescriptorLanguage = 0;

std::atomic<transport::UsbBackend*>& backendOverride() {
    static std::atomic<transport::UsbBackend*> backend{nullptr};
    return backend;
}

// Integration time last sent, and to which instrument.
struct IntegrationState {
    IntegrationState();
    std::mutex mutex;
    void* handle = nullptr;
    uint32_t microseconds = 0;
};

IntegrationState& integrationState() {
    static IntegrationState state;
    return state;
}

IntegrationState::IntegrationState() {
    forkguard::add(forkguard::kRankTransportState,
                   {[] { integrationState().mutex.lock(); },
                    [] { integrationState().mutex.unlock(); },
                    [] { integrationState().mutex.unlock(); }});
}

void forgetIntegrationTime(void* handle) {
    IntegrationState& s = integrationState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.handle == handle) {
        s.handle = nullptr;
        s.microseconds = 0;
    }
}

// A record endpoint field as a pipe address; false for 0 (no pipe) and for
// values that do not fit an address (all bits set: no pipe known).
bool pipeAddress(uint32_t endpoint, uint8_t* address) {
    if (endpoint == 0 || endpoint > 0xFF) return false;
    *address = static_cast<uint8_t>(endpoint);
    return true;
}

template <size_t N>
void copyText(char (&field)[N], std::string_view text) {
    const size_t n = std::min(text.size(), N - 1);
    if (n > 0) std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// Reads string descriptor `index` into a cleared buffer and decodes it.
bool readStringDescriptor(void* handle, uint8_t index, std::string* text) {
    if (index == 0) return false;  // index 0 names no string
    uint8_t buffer[kOceanStringBufferSize] = {};
    size_t received = 0;
    if (!oceanUsb().getDescriptor(handle, kDescriptorTypeString, index, kStringDescriptorLanguage,
                                  buffer, kOceanStringRequestSize, &received))
        return false;
    *text = decodeOceanStringDescriptor(buffer);
    return true;
}

}  // namespace

// --- backend ---------------------------------------------------------------

transport::UsbBackend& oceanUsb() {
    transport::UsbBackend* backend = backendOverride().load();
    return backend ? *backend : transport::usb();
}

ScopedOceanBackend::ScopedOceanBackend(transport::UsbBackend& backend)
    : previous_(backendOverride().exchange(&backend)) {}

ScopedOceanBackend::~ScopedOceanBackend() { backendOverride().store(previous_); }

// --- opening and closing --------------------------------------------------

bool OOOpenInterface(int index, void** fileHandle, void** usbHandle) {
    if (index < 0) return false;
    transport::UsbBackend& backend = oceanUsb();
    transport::UsbHandle handle = nullptr;
    if (!backend.openCandidate(index, &handle) || handle == nullptr) return false;

    UsbDeviceDescriptor descriptor;
    if (!OOReadDeviceDescriptor(handle, &descriptor) ||
        descriptor.idVendor() != kOceanVendorId) {
        backend.close(handle);
        return false;
    }
    if (fileHandle == nullptr && usbHandle == nullptr) {
        backend.close(handle);
        return true;
    }
    // One backend handle stands for both (see the header).
    if (fileHandle) *fileHandle = handle;
    if (usbHandle) *usbHandle = handle;
    return true;
}

void OOCloseInterface(SpecDeviceRecord* record) {
    if (record == nullptr) return;
    transport::UsbBackend& backend = oceanUsb();
    void* device = record->hDevice;
    void* file = record->hDeviceFile;
    if (device) {
        forgetIntegrationTime(device);
        backend.close(device);
    }
    if (file && file != device) {
        forgetIntegrationTime(file);
        backend.close(file);
    }
    record->hDevice = nullptr;
    record->hDeviceFile = nullptr;
}

// --- descriptors ------------------------------------------------------------

bool OOReadDeviceDescriptor(void* handle, UsbDeviceDescriptor* descriptor) {
    UsbDeviceDescriptor local;
    UsbDeviceDescriptor& d = descriptor ? *descriptor : local;
    d = UsbDeviceDescriptor{};
    if (handle == nullptr) return false;
    size_t received = 0;
    const bool ok = oceanUsb().getDescriptor(handle, kDescriptorTypeDevice, 0,
                                             kDeviceDescriptorLanguage, d.bytes,
                                             kUsbDeviceDescriptorSize, &received);
    d.received = std::min(received, kUsbDeviceDescriptorSize);
    // Whatever the backend wrote beyond what it reports is not trusted.
    std::memset(d.bytes + d.received, 0, kUsbDeviceDescriptorSize - d.received);
    return ok;
}

std::string decodeOceanStringDescriptor(const uint8_t* buffer) {
    std::string text;
    if (buffer == nullptr) return text;
    constexpr size_t kUnits = kOceanStringBufferSize / 2;
    auto unit = [buffer](size_t k) {
        return static_cast<uint16_t>(buffer[2 * k] | (buffer[2 * k + 1] << 8));
    };
    size_t k = unit(0) > 255 ? 1 : 0;
    for (; k < kUnits && text.size() < kOceanStringMaxChars; ++k) {
        const uint16_t c = unit(k);
        if (c == 0) break;
        text.push_back(c < 0x80 ? static_cast<char>(c) : ' ');
    }
    return text;
}

void applyOceanManufacturerText(SpecDeviceRecord& record, std::string_view text) {
    const size_t blank = text.find(' ');
    if (blank == std::string_view::npos) {
        copyText(record.szDeviceName, text);
        record.szFirmwareVersion[0] = '\0';
        return;
    }
    copyText(record.szDeviceName, text.substr(0, blank));
    copyText(record.szFirmwareVersion, text.substr(blank + 1));
}

void applyOceanProductText(SpecDeviceRecord& record, std::string_view text) {
    const size_t blank = text.rfind(' ');
    std::string_view kept = blank == std::string_view::npos ? text : text.substr(0, blank);
    copyText(record.szProductText, kept.substr(0, std::min(kept.size(), kOceanStringMaxChars)));
}

int OOReadDescriptors(SpecDeviceRecord* record) {
    if (record == nullptr || record->hDevice == nullptr) return SPEC_ERR_FAILED;
    UsbDeviceDescriptor descriptor;
    if (!OOReadDeviceDescriptor(record->hDevice, &descriptor)) return kOceanDescriptorUnreadable;
    if (!descriptor.complete()) return SPEC_SUCCESS;

    record->nVendorId = descriptor.idVendor();
    record->nProductId = descriptor.idProduct();
    const int32_t pixels = oceanUsablePixelCount(record->nProductId);
    if (pixels != 0) record->nPixelCount = pixels;

    std::string text;
    if (readStringDescriptor(record->hDevice, descriptor.iManufacturer(), &text))
        applyOceanManufacturerText(*record, text);
    if (readStringDescriptor(record->hDevice, descriptor.iProduct(), &text))
        applyOceanProductText(*record, text);
    return SPEC_SUCCESS;
}

// --- pipes ------------------------------------------------------------------

bool OOWritePipe(void* handle, uint32_t endpoint, const uint8_t* data, size_t length,
                 int timeoutMs) {
    uint8_t address = 0;
    if (handle == nullptr || data == nullptr || !pipeAddress(endpoint, &address)) return false;
    size_t transferred = 0;
    return oceanUsb().writePipe(handle, address, data, length, &transferred, timeoutMs);
}

bool OOReadPipe(void* handle, uint32_t endpoint, uint8_t* buffer, size_t length,
                size_t* transferred, int timeoutMs) {
    size_t moved = 0;
    uint8_t address = 0;
    bool ok = false;
    if (handle != nullptr && buffer != nullptr && pipeAddress(endpoint, &address))
        ok = oceanUsb().readPipe(handle, address, buffer, length, &moved, timeoutMs);
    if (transferred) *transferred = std::min(moved, length);
    return ok;
}

size_t OODrainPipe(void* handle, uint32_t endpoint, int firstWaitMs) {
    std::vector<uint8_t> scratch(kOceanDrainReadSize);
    size_t dropped = 0;
    int waitMs = std::max(firstWaitMs, kOceanDrainQuietMs);
    for (int i = 0; i < kOceanDrainMaxReads; ++i) {
        size_t moved = 0;
        if (!OOReadPipe(handle, endpoint, scratch.data(), scratch.size(), &moved, waitMs) ||
            moved == 0)
            break;
        dropped += moved;
        waitMs = kOceanDrainQuietMs;
    }
    return dropped;
}

// --- time-outs of spectrum transfers ----------------------------------------

void noteOceanIntegrationTime(void* handle, uint32_t microseconds) {
    IntegrationState& s = integrationState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.handle = handle;
    s.microseconds = microseconds;
}

uint32_t expectedOceanIntegrationTime(void* handle, uint32_t channelTimeUs) {
    uint32_t us = 0;
    {
        IntegrationState& s = integrationState();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (handle != nullptr && s.handle == handle) us = s.microseconds;
    }
    if (handle != nullptr) us = std::max(us, channelTimeUs);
    return us != 0 ? us : kOceanDefaultIntegrationUs;
}

int oceanSpectrumTimeoutMs(void* handle, uint32_t channelTimeUs) {
    const int64_t integrationMs =
        (static_cast<int64_t>(expectedOceanIntegrationTime(handle, channelTimeUs)) + 999) / 1000;
    const int64_t ms = 2 * integrationMs + kOceanTransferAllowanceMs;
    return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

}  // namespace prismora
