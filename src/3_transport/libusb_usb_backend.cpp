// Bulk-USB backend on libusb-1.0.
//
// Candidates are the attached devices of vendor 0x2457 in the order libusb
// lists them.  Opening claims interface 0 (a bound kernel driver is
// detached first and re-attached on close) and drains whatever an earlier,
// interrupted session left queued on the bulk IN endpoints.  Every transfer
// has a finite time-out; after a transfer times out (or stalls) the
// endpoint's halt is cleared so that host and device agree on the data
// toggle again.  Handles are values of their own (open_handles.h), never
// reused in the process; any value the backend did not give out or has
// closed is refused (a handle of a terminated connection, or one of the HID
// transport, that a host passes in never reaches libusb).
#include "3_transport/libusb_usb_backend.h"
#include "3_transport/open_handles.h"
#include "3_transport/platform_backends.h"

#include "1_common/fork_guard.h"
#include "1_common/no_destructor.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace prismora::transport {
namespace {

constexpr int kInterface = 0;
constexpr int kControlTimeoutMs = 1000;     // descriptor requests (nominal)
constexpr int kDrainTimeoutMs = 50;         // one read while draining (nominal)
constexpr int kDrainMaxReads = 16;          // per endpoint
constexpr size_t kDrainReadSize = 16384;    // whole packets at 64 and 512 bytes

// The libusb context of one backend, created on first use and released
// with the backend.  Null when libusb cannot start here (no usbfs, for
// example): the backend then sees nothing.
class LibusbContext {
public:
    explicit LibusbContext(const LibusbFunctions& usb) : usb_(usb) {}
    ~LibusbContext() {
        if (context_) usb_.exit(context_);
    }
    LibusbContext(const LibusbContext&) = delete;
    LibusbContext& operator=(const LibusbContext&) = delete;

    libusb_context* get() {
        std::call_once(started_, [this] {
            if (usb_.init(&context_) != LIBUSB_SUCCESS) context_ = nullptr;
        });
        return context_;
    }

private:
    const LibusbFunctions& usb_;
    std::once_flag started_;
    libusb_context* context_ = nullptr;
};

// What a UsbHandle of this backend names.
struct OpenDevice {
    explicit OpenDevice(const LibusbFunctions& functions) : usb(functions) {}
    OpenDevice(const OpenDevice&) = delete;
    OpenDevice& operator=(const OpenDevice&) = delete;

    const LibusbFunctions& usb;
    libusb_device_handle* handle = nullptr;
    bool driverDetached = false;
    bool claimed = false;

    ~OpenDevice() {
        if (handle == nullptr) return;
        if (claimed) usb.releaseInterface(handle, kInterface);
        if (driverDetached) usb.attachKernelDriver(handle, kInterface);
        usb.close(handle);
    }
};

// The attached devices of a vendor, in list order, with a reference held.
class DeviceList {
public:
    DeviceList(const LibusbFunctions& usb, libusb_context* ctx) : usb_(usb) {
        if (ctx == nullptr) return;
        const ssize_t n = usb_.getDeviceList(ctx, &list_);
        count_ = n > 0 ? static_cast<size_t>(n) : 0;
    }
    ~DeviceList() {
        if (list_) usb_.freeDeviceList(list_, 1);
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    // The index-th device of this vendor, or null.
    libusb_device* vendorDevice(uint16_t vendorId, int index) const {
        int seen = 0;
        for (size_t i = 0; i < count_; ++i) {
            libusb_device_descriptor descriptor{};
            if (usb_.getDeviceDescriptor(list_[i], &descriptor) != LIBUSB_SUCCESS) continue;
            if (descriptor.idVendor != vendorId) continue;
            if (seen++ == index) return list_[i];
        }
        return nullptr;
    }

private:
    const LibusbFunctions& usb_;
    libusb_device** list_ = nullptr;
    size_t count_ = 0;
};

// Bulk IN endpoint addresses of interface 0 in the active configuration.
std::vector<uint8_t> bulkInEndpoints(const LibusbFunctions& usb, libusb_device* dev) {
    std::vector<uint8_t> endpoints;
    libusb_config_descriptor* config = nullptr;
    if (usb.getActiveConfigDescriptor(dev, &config) != LIBUSB_SUCCESS || config == nullptr)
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
    usb.freeConfigDescriptor(config);
    return endpoints;
}

// One bulk transfer; clears the halt after a time-out or stall.
int bulkTransfer(const LibusbFunctions& usb, libusb_device_handle* handle, uint8_t endpoint,
                 uint8_t* data, size_t length, int* actual, int timeoutMs) {
    *actual = 0;
    if (length > static_cast<size_t>(INT_MAX)) return LIBUSB_ERROR_INVALID_PARAM;
    const int rc = usb.bulkTransfer(handle, endpoint, data, static_cast<int>(length), actual,
                                    libusbTimeoutMs(timeoutMs));
    if (rc == LIBUSB_ERROR_TIMEOUT || rc == LIBUSB_ERROR_PIPE) usb.clearHalt(handle, endpoint);
    return rc;
}

// Reads and drops what is queued on an IN endpoint.  The instruments send
// only on request, so this ends with the first read that times out.
void drain(const LibusbFunctions& usb, libusb_device_handle* handle, uint8_t endpoint) {
    std::vector<uint8_t> scratch(kDrainReadSize);
    for (int i = 0; i < kDrainMaxReads; ++i) {
        int actual = 0;
        const int rc = bulkTransfer(usb, handle, endpoint, scratch.data(), scratch.size(), &actual,
                                    kDrainTimeoutMs);
        if (rc != LIBUSB_SUCCESS || actual == 0) break;
    }
}

class LibusbBackend final : public UsbBackend {
public:
    explicit LibusbBackend(const LibusbFunctions& functions) : usb_(functions), context_(usb_) {}

    const char* name() const override { return "libusb"; }

    bool openCandidate(int index, UsbHandle* handle) override {
        if (handle) *handle = nullptr;
        if (handle == nullptr || index < 0) return false;
        const DeviceList list(usb_, context_.get());
        libusb_device* dev = list.vendorDevice(kOceanVendorId, index);
        if (dev == nullptr) return false;

        auto opened = std::make_unique<OpenDevice>(usb_);
        if (usb_.open(dev, &opened->handle) != LIBUSB_SUCCESS) {
            opened->handle = nullptr;
            return false;
        }
        if (usb_.kernelDriverActive(opened->handle, kInterface) == 1) {
            if (usb_.detachKernelDriver(opened->handle, kInterface) != LIBUSB_SUCCESS)
                return false;
            opened->driverDetached = true;
        }
        if (usb_.claimInterface(opened->handle, kInterface) != LIBUSB_SUCCESS) return false;
        opened->claimed = true;

        for (uint8_t endpoint : bulkInEndpoints(usb_, dev)) drain(usb_, opened->handle, endpoint);
        *handle = opened_.add(opened.release());  // owned by this backend until close()
        return true;
    }

    bool getDescriptor(UsbHandle handle, uint8_t type, uint8_t index, uint16_t languageId,
                       uint8_t* buffer, size_t length, size_t* received) override {
        if (received) *received = 0;
        OpenDevice* const open = opened_.find(handle);
        if (open == nullptr || buffer == nullptr || length == 0) return false;
        const uint16_t request = static_cast<uint16_t>(std::min<size_t>(length, 0xFFFF));
        // The standard GET_DESCRIPTOR request (what libusb_get_descriptor and
        // libusb_get_string_descriptor send), with the language asked for and
        // a time-out of our own.
        constexpr uint8_t kRequestType = static_cast<uint8_t>(LIBUSB_ENDPOINT_IN) |
                                         static_cast<uint8_t>(LIBUSB_REQUEST_TYPE_STANDARD) |
                                         static_cast<uint8_t>(LIBUSB_RECIPIENT_DEVICE);
        const int rc = usb_.controlTransfer(
            open->handle, kRequestType,
            LIBUSB_REQUEST_GET_DESCRIPTOR, static_cast<uint16_t>((type << 8) | index), languageId,
            buffer, request, libusbTimeoutMs(kControlTimeoutMs));
        if (rc < 0) return false;
        if (received) *received = static_cast<size_t>(rc);
        return true;
    }

    bool writePipe(UsbHandle handle, uint8_t endpoint, const uint8_t* data, size_t length,
                   size_t* transferred, int timeoutMs) override {
        if (transferred) *transferred = 0;
        OpenDevice* const open = opened_.find(handle);
        if (open == nullptr || (data == nullptr && length > 0) ||
            (endpoint & LIBUSB_ENDPOINT_DIR_MASK) != LIBUSB_ENDPOINT_OUT)
            return false;
        // libusb takes a non-const buffer for both directions; OUT data is
        // only read.
        std::vector<uint8_t> copy(data, data + length);
        int actual = 0;
        const int rc = bulkTransfer(usb_, open->handle, endpoint, copy.data(), length,
                                    &actual, timeoutMs);
        if (transferred) *transferred = static_cast<size_t>(std::max(actual, 0));
        return rc == LIBUSB_SUCCESS && static_cast<size_t>(actual) == length;
    }

    bool readPipe(UsbHandle handle, uint8_t endpoint, uint8_t* buffer, size_t length,
                  size_t* transferred, int timeoutMs) override {
        if (transferred) *transferred = 0;
        OpenDevice* const open = opened_.find(handle);
        if (open == nullptr || buffer == nullptr ||
            (endpoint & LIBUSB_ENDPOINT_DIR_MASK) != LIBUSB_ENDPOINT_IN)
            return false;
        if (length == 0) return true;
        libusb_device_handle* h = open->handle;
        const size_t request =
            bulkReadRequestLength(length, usb_.getMaxPacketSize(usb_.getDevice(h), endpoint));
        int actual = 0;
        int rc = 0;
        if (request == length) {
            rc = bulkTransfer(usb_, h, endpoint, buffer, length, &actual, timeoutMs);
        } else {
            // Whole packets are requested; only the bytes asked for are
            // handed on.
            std::vector<uint8_t> scratch(request);
            rc = bulkTransfer(usb_, h, endpoint, scratch.data(), request, &actual, timeoutMs);
            std::memcpy(buffer, scratch.data(), std::min(static_cast<size_t>(std::max(actual, 0)), length));
        }
        if (transferred) *transferred = std::min(static_cast<size_t>(std::max(actual, 0)), length);
        return rc == LIBUSB_SUCCESS;
    }

    // Around fork() (1_common/fork_guard.h).
    void lockForFork() { opened_.lockForFork(); }
    void unlockAfterFork() { opened_.unlockAfterFork(); }

    void close(UsbHandle handle) override {
        std::unique_ptr<OpenDevice> owned(opened_.take(handle));  // null: not ours
    }

private:
    const LibusbFunctions usb_;
    LibusbContext context_;
    OpenHandles<OpenDevice*> opened_;  // opened here and not closed yet
};

}  // namespace

const LibusbFunctions& realLibusb() {
    static const LibusbFunctions functions{
        &libusb_init,
        &libusb_exit,
        &libusb_get_device_list,
        &libusb_free_device_list,
        &libusb_get_device_descriptor,
        &libusb_get_active_config_descriptor,
        &libusb_free_config_descriptor,
        &libusb_open,
        &libusb_close,
        &libusb_get_device,
        &libusb_get_max_packet_size,
        &libusb_kernel_driver_active,
        &libusb_detach_kernel_driver,
        &libusb_attach_kernel_driver,
        &libusb_claim_interface,
        &libusb_release_interface,
        &libusb_bulk_transfer,
        &libusb_clear_halt,
        &libusb_control_transfer,
    };
    return functions;
}

std::unique_ptr<UsbBackend> makeLibusbBackend(const LibusbFunctions& functions) {
    return std::make_unique<LibusbBackend>(functions);
}

namespace {

LibusbBackend& processBackend() {
    // Never destroyed (nor libusb's context ended): devices may still be
    // open at process exit (they stay reachable through it until the
    // process ends), and a host thread the process does not join may still
    // be inside a call.
    static NoDestructor<LibusbBackend> backend(realLibusb());
    static const bool forkHooks = [] {
        forkguard::add(forkguard::kRankPlatformBackends + 1,
                       {[] { processBackend().lockForFork(); },
                        [] { processBackend().unlockAfterFork(); },
                        [] { processBackend().unlockAfterFork(); }});
        return true;
    }();
    (void)forkHooks;
    return backend.get();
}

}  // namespace

UsbBackend& libusbBackend() { return processBackend(); }

UsbBackend& builtInUsbBackend() { return libusbBackend(); }

}  // namespace prismora::transport
