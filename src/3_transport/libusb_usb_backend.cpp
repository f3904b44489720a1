// Bulk-USB backend on libusb-1.0.
//
// Candidates are the attached devices of vendor 0x2457 in the order libusb
// lists them.  Opening claims interface 0 (a bound kernel driver is
// detached first and re-attached on close) and drains whatever an earlier,
// interrupted session left queued on the bulk IN endpoints.  Every transfer
// has a finite time-out; after a transfer times out (or stalls) the
// endpoint's halt is cleared so that host and device agree on the data
// toggle again.  The backend remembers the handles it opened and refuses
// any other value (a handle of a terminated connection, or one of the HID
// transport, that a host passes in never reaches libusb).
#include "3_transport/libusb_usb_backend.h"

#include <libusb.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace prismora::transport {
namespace {

constexpr int kInterface = 0;
constexpr int kControlTimeoutMs = 1000;     // descriptor requests (nominal)
constexpr int kDrainTimeoutMs = 50;         // one read while draining (nominal)
constexpr int kDrainMaxReads = 16;          // per endpoint
constexpr size_t kDrainReadSize = 16384;    // whole packets at 64 and 512 bytes

// The one libusb context of the process, created on first use (static
// initialisation is thread-safe) and released at exit.  Null when libusb
// cannot start here (no usbfs, for example): the backend then sees nothing.
class LibusbContext {
public:
    LibusbContext() {
        if (libusb_init(&context_) != LIBUSB_SUCCESS) context_ = nullptr;
    }
    ~LibusbContext() {
        if (context_) libusb_exit(context_);
    }
    LibusbContext(const LibusbContext&) = delete;
    LibusbContext& operator=(const LibusbContext&) = delete;

    libusb_context* get() const { return context_; }

private:
    libusb_context* context_ = nullptr;
};

libusb_context* context() {
    static LibusbContext instance;
    return instance.get();
}

// What a UsbHandle of this backend points to.
struct OpenDevice {
    libusb_device_handle* handle = nullptr;
    bool driverDetached = false;
    bool claimed = false;

    ~OpenDevice() {
        if (handle == nullptr) return;
        if (claimed) libusb_release_interface(handle, kInterface);
        if (driverDetached) libusb_attach_kernel_driver(handle, kInterface);
        libusb_close(handle);
    }
};

OpenDevice* device(UsbHandle handle) { return static_cast<OpenDevice*>(handle); }

// The attached devices of a vendor, in list order, with a reference held.
class DeviceList {
public:
    explicit DeviceList(libusb_context* ctx) {
        if (ctx == nullptr) return;
        const ssize_t n = libusb_get_device_list(ctx, &list_);
        count_ = n > 0 ? static_cast<size_t>(n) : 0;
    }
    ~DeviceList() {
        if (list_) libusb_free_device_list(list_, 1);
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    // The index-th device of this vendor, or null.
    libusb_device* vendorDevice(uint16_t vendorId, int index) const {
        int seen = 0;
        for (size_t i = 0; i < count_; ++i) {
            libusb_device_descriptor descriptor{};
            if (libusb_get_device_descriptor(list_[i], &descriptor) != LIBUSB_SUCCESS) continue;
            if (descriptor.idVendor != vendorId) continue;
            if (seen++ == index) return list_[i];
        }
        return nullptr;
    }

private:
    libusb_device** list_ = nullptr;
    size_t count_ = 0;
};

// Bulk IN endpoint addresses of interface 0 in the active configuration.
std::vector<uint8_t> bulkInEndpoints(libusb_device* dev) {
    std::vector<uint8_t> endpoints;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(dev, &config) != LIBUSB_SUCCESS || config == nullptr)
        return endpoints;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = interface.altsetting[a];
            if (alt.bInterfaceNumber != kInterface || alt.bAlternateSetting != 0) continue;
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN &&
                    (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK)
                    endpoints.push_back(ep.bEndpointAddress);
            }
        }
    }
    libusb_free_config_descriptor(config);
    return endpoints;
}

// One bulk transfer; clears the halt after a time-out or stall.
int bulkTransfer(libusb_device_handle* handle, uint8_t endpoint, uint8_t* data, size_t length,
                 int* actual, int timeoutMs) {
    *actual = 0;
    if (length > static_cast<size_t>(INT_MAX)) return LIBUSB_ERROR_INVALID_PARAM;
    const int rc = libusb_bulk_transfer(handle, endpoint, data, static_cast<int>(length), actual,
                                        libusbTimeoutMs(timeoutMs));
    if (rc == LIBUSB_ERROR_TIMEOUT || rc == LIBUSB_ERROR_PIPE) libusb_clear_halt(handle, endpoint);
    return rc;
}

// Reads and drops what is queued on an IN endpoint.  The instruments send
// only on request, so this ends with the first read that times out.
void drain(libusb_device_handle* handle, uint8_t endpoint) {
    std::vector<uint8_t> scratch(kDrainReadSize);
    for (int i = 0; i < kDrainMaxReads; ++i) {
        int actual = 0;
        const int rc = bulkTransfer(handle, endpoint, scratch.data(), scratch.size(), &actual,
                                    kDrainTimeoutMs);
        if (rc != LIBUSB_SUCCESS || actual == 0) break;
    }
}

class LibusbBackend final : public UsbBackend {
public:
    const char* name() const override { return "libusb"; }

    bool openCandidate(int index, UsbHandle* handle) override {
        if (handle) *handle = nullptr;
        if (handle == nullptr || index < 0) return false;
        const DeviceList list(context());
        libusb_device* dev = list.vendorDevice(kOceanVendorId, index);
        if (dev == nullptr) return false;

        auto opened = std::make_unique<OpenDevice>();
        if (libusb_open(dev, &opened->handle) != LIBUSB_SUCCESS) {
            opened->handle = nullptr;
            return false;
        }
        if (libusb_kernel_driver_active(opened->handle, kInterface) == 1) {
            if (libusb_detach_kernel_driver(opened->handle, kInterface) != LIBUSB_SUCCESS)
                return false;
            opened->driverDetached = true;
        }
        if (libusb_claim_interface(opened->handle, kInterface) != LIBUSB_SUCCESS) return false;
        opened->claimed = true;

        for (uint8_t endpoint : bulkInEndpoints(dev)) drain(opened->handle, endpoint);
        *handle = opened.release();  // owned by this backend until close()
        std::lock_guard<std::mutex> lock(handlesMutex_);
        handles_.insert(*handle);
        return true;
    }

    bool getDescriptor(UsbHandle handle, uint8_t type, uint8_t index, uint16_t languageId,
                       uint8_t* buffer, size_t length, size_t* received) override {
        if (received) *received = 0;
        if (!known(handle) || buffer == nullptr || length == 0) return false;
        const uint16_t request = static_cast<uint16_t>(std::min<size_t>(length, 0xFFFF));
        // The standard GET_DESCRIPTOR request (what libusb_get_descriptor and
        // libusb_get_string_descriptor send), with the language asked for and
        // a time-out of our own.
        constexpr uint8_t kRequestType = static_cast<uint8_t>(LIBUSB_ENDPOINT_IN) |
                                         static_cast<uint8_t>(LIBUSB_REQUEST_TYPE_STANDARD) |
                                         static_cast<uint8_t>(LIBUSB_RECIPIENT_DEVICE);
        const int rc = libusb_control_transfer(
            device(handle)->handle, kRequestType,
            LIBUSB_REQUEST_GET_DESCRIPTOR, static_cast<uint16_t>((type << 8) | index), languageId,
            buffer, request, libusbTimeoutMs(kControlTimeoutMs));
        if (rc < 0) return false;
        if (received) *received = static_cast<size_t>(rc);
        return true;
    }

    bool writePipe(UsbHandle handle, uint8_t endpoint, const uint8_t* data, size_t length,
                   size_t* transferred, int timeoutMs) override {
        if (transferred) *transferred = 0;
        if (!known(handle) || (data == nullptr && length > 0) ||
            (endpoint & LIBUSB_ENDPOINT_DIR_MASK) != LIBUSB_ENDPOINT_OUT)
            return false;
        // libusb takes a non-const buffer for both directions; OUT data is
        // only read.
        std::vector<uint8_t> copy(data, data + length);
        int actual = 0;
        const int rc =
            bulkTransfer(device(handle)->handle, endpoint, copy.data(), length, &actual, timeoutMs);
        if (transferred) *transferred = static_cast<size_t>(std::max(actual, 0));
        return rc == LIBUSB_SUCCESS && static_cast<size_t>(actual) == length;
    }

    bool readPipe(UsbHandle handle, uint8_t endpoint, uint8_t* buffer, size_t length,
                  size_t* transferred, int timeoutMs) override {
        if (transferred) *transferred = 0;
        if (!known(handle) || buffer == nullptr ||
            (endpoint & LIBUSB_ENDPOINT_DIR_MASK) != LIBUSB_ENDPOINT_IN)
            return false;
        if (length == 0) return true;
        libusb_device_handle* h = device(handle)->handle;
        const size_t request =
            bulkReadRequestLength(length, libusb_get_max_packet_size(libusb_get_device(h), endpoint));
        int actual = 0;
        int rc = 0;
        if (request == length) {
            rc = bulkTransfer(h, endpoint, buffer, length, &actual, timeoutMs);
        } else {
            // Whole packets are requested; only the bytes asked for are
            // handed on.
            std::vector<uint8_t> scratch(request);
            rc = bulkTransfer(h, endpoint, scratch.data(), request, &actual, timeoutMs);
            std::memcpy(buffer, scratch.data(), std::min(static_cast<size_t>(std::max(actual, 0)), length));
        }
        if (transferred) *transferred = std::min(static_cast<size_t>(std::max(actual, 0)), length);
        return rc == LIBUSB_SUCCESS;
    }

    void close(UsbHandle handle) override {
        {
            std::lock_guard<std::mutex> lock(handlesMutex_);
            if (handle == nullptr || handles_.erase(handle) == 0) return;  // not ours
        }
        std::unique_ptr<OpenDevice> owned(device(handle));
    }

private:
    bool known(UsbHandle handle) {
        if (handle == nullptr) return false;
        std::lock_guard<std::mutex> lock(handlesMutex_);
        return handles_.count(handle) != 0;
    }

    std::mutex handlesMutex_;
    std::unordered_set<UsbHandle> handles_;  // opened here and not closed yet
};

}  // namespace

UsbBackend& libusbBackend() {
    static LibusbBackend backend;
    return backend;
}

}  // namespace prismora::transport
