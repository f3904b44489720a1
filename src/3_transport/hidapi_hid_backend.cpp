// HID backend on hidapi, hidraw flavour (Debian libhidapi-dev, pkg-config
// hidapi-hidraw).  Each instrument is a /dev/hidrawN node, opened with
// hid_open_path.
//
// How the transport contract maps onto hidraw, and what cannot be mirrored
// exactly:
//
// * Enumeration asks hidapi for the nodes of one vendor and product id.
//   hidapi matches the ids numerically, so there is no hardware-id text to
//   compare; product id 0x0060 can never be taken for 0x0006.  hidapi lists
//   a node once per top-level collection, so duplicate paths are dropped.
//
// * There is no pending device installation to wait for on Linux; the
//   nearest thing is udev still applying permissions to a new node, and an
//   open that fails then (EACCES) simply leaves the entry unopened.
//   installationPending() is always false.
//
// * Opening: the path is first opened by hand and asked for its report
//   descriptor size (HIDIOCGRDESCSIZE).  That gives the exact errno of a
//   failed open and refuses nodes that are not hidraw devices with ENOTTY;
//   hidapi 0.13 frees the device twice when that ioctl fails inside
//   hid_open_path, so such a path must never reach it.
//
// * Queue depth: hidraw keeps up to HIDRAW_BUFFER_SIZE (64) input reports
//   per open file, the depth the instruments' replies need (a spectrum is
//   at most 64 reports).  It is fixed by the kernel, nothing is set.
//
// * Report id: the instruments use unnumbered reports.  hidraw returns an
//   input report without a report id byte, so it is read into buffer + 1
//   and buffer[0] is set to 0; an output report is written with its leading
//   0 byte, which the kernel strips before sending.
//
// * Read time-out: hid_read_timeout (poll, then read) with the remaining
//   time of a monotonic deadline taken through the clock facility, so the
//   process-wide time scale applies.  No report in time gives 1460.  A node
//   that goes away (unplug) makes poll report a hang-up, which hidapi turns
//   into -1 without an errno; that becomes ENODEV.
//
// * Write time-out: a hidraw write is synchronous and cannot be cancelled
//   or given a time-out from user space.  The kernel bounds it itself: the
//   USB HID driver sends the report with its own 5000 ms limit
//   (USB_CTRL_SET_TIMEOUT) and fails the write with ETIMEDOUT, which is
//   reported as 1460.  A write may therefore block up to about 5 s instead
//   of the nominal 1000 ms.  A write that completes whole after the nominal
//   limit is reported as success: the report did reach the instrument, and
//   calling it a failure would only make the command layer send it again.
//   A short write (fewer bytes taken than the report length) gives 1460,
//   and so does a failed write that leaves no errno.
//
// * Flushing drains the queue with zero time-out reads.
//
// * Handles: values of their own (open_handles.h), never the hid_device*
//   (hidapi frees it on close, and the next open may get the same address
//   back), never reused in the process.  The backend refuses any other
//   value with EBADF (closing one does nothing), so a handle of a
//   terminated connection, or one of the bulk-USB transport, that a host
//   passes in never reaches hidapi as a device.
//
// * Threads: hidapi keeps one process-wide error text that hid_init,
//   hid_enumerate, hid_open_path and hid_close all rewrite, so those calls
//   are serialised here by one mutex (enumeration runs beside device I/O
//   under the discovery lock).  Reads, writes and flushes touch only the
//   device's own state; hidapi is not thread-safe per device, and a device
//   must never be closed while another thread reads it.  Every per-device
//   call comes from code holding SpecDeviceLock, which serialises them (the
//   collection thread included); this backend relies on that and adds no
//   per-device lock.
#include "3_transport/hidapi_hid_backend.h"
#include "3_transport/open_handles.h"
#include "3_transport/platform_backends.h"

#include "1_common/fork_guard.h"
#include "1_common/no_destructor.h"

#include "PrismoraSDK.h"
#include "1_common/clock.h"

#include <hidapi.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <mutex>
#include <sys/ioctl.h>
#include <unistd.h>

namespace prismora::transport {
namespace {

// Upper bound of reports discarded by one flush, so that an instrument that
// keeps sending cannot hold the caller forever.
constexpr int kFlushReportLimit = 4 * HIDRAW_BUFFER_SIZE;
constexpr size_t kFlushBufferSize = 1024;

// Whole milliseconds (rounded up) from now to a real deadline; 0 when it
// has passed.
int remainingMs(clock::SteadyClock::time_point deadline) {
    const auto now = clock::SteadyClock::now();
    if (now >= deadline) return 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
    const long long ms = (us + 999) / 1000;
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Opens the node by hand and checks that it is a hidraw device.  0, or the
// errno of the failed open or ioctl.
int probeHidrawNode(const char* path) {
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno != 0 ? errno : EIO;
    int descriptorSize = 0;
    int status = 0;
    if (::ioctl(fd, HIDIOCGRDESCSIZE, &descriptorSize) < 0) status = errno != 0 ? errno : ENOTTY;
    ::close(fd);
    return status;
}

class HidapiHidBackend final : public HidBackend {
public:
    explicit HidapiHidBackend(const HidapiFunctions& functions) : hid_(functions) {
        std::lock_guard<std::mutex> lock(globalMutex_);
        initialised_ = hid_.init() == 0;
    }

    const char* name() const override { return "hidapi"; }

    // Around fork() (1_common/fork_guard.h): both mutexes taken before it,
    // released after it.
    void lockForFork() {
        globalMutex_.lock();
        opened_.lockForFork();
    }
    void unlockAfterFork() {
        opened_.unlockAfterFork();
        globalMutex_.unlock();
    }

    std::vector<std::string> enumerate(uint16_t vendorId, uint16_t productId) override {
        std::vector<std::string> paths;
        // hidapi reads 0 as "any id"; no instrument has either id 0.
        if (!initialised_ || vendorId == 0 || productId == 0) return paths;
        std::lock_guard<std::mutex> lock(globalMutex_);
        hid_device_info* list = hid_.enumerate(vendorId, productId);
        for (const hid_device_info* info = list; info != nullptr; info = info->next) {
            if (info->path == nullptr || info->vendor_id != vendorId ||
                info->product_id != productId)
                continue;
            std::string path(info->path);
            if (std::find(paths.begin(), paths.end(), path) == paths.end())
                paths.push_back(std::move(path));
        }
        hid_.freeEnumeration(list);
        return paths;
    }

    bool installationPending() override { return false; }

    int open(const std::string& path, HidHandle* handle) override {
        if (handle == nullptr) return EINVAL;
        *handle = nullptr;
        if (!initialised_) return ENODEV;
        if (path.empty() || path.find('\0') != std::string::npos) return ENOENT;
        if (const int status = hid_.probeNode(path.c_str()); status != 0) return status;

        std::lock_guard<std::mutex> lock(globalMutex_);
        errno = 0;
        hid_device* opened = hid_.openPath(path.c_str());
        if (opened == nullptr) return hidapiErrnoStatus(errno, EIO);
        *handle = opened_.add(opened);
        return 0;
    }

    int writeReport(HidHandle handle, const uint8_t* report, size_t length,
                    int timeoutMs) override {
        hid_device* const device = opened_.find(handle);
        if (device == nullptr) return EBADF;
        if (report == nullptr || length == 0 || length > INT_MAX) return EINVAL;
        const auto deadline = clock::deadlineAfter(timeoutMs);
        for (;;) {
            errno = 0;
            const int written = hid_.write(device, report, length);
            const int error = errno;
            if (written >= 0)
                return static_cast<size_t>(written) == length ? 0 : SPEC_ERR_TIMEOUT;
            // Interrupted before anything was sent: try again while time is left.
            if (error == EINTR && clock::SteadyClock::now() < deadline) continue;
            // A failure that names no error is a report that did not go
            // out: the time-out status, as for a failed write without an
            // error code elsewhere.
            return hidapiErrnoStatus(error, SPEC_ERR_TIMEOUT);
        }
    }

    int readReport(HidHandle handle, uint8_t* buffer, size_t length, int timeoutMs,
                   size_t* received) override {
        if (received) *received = 0;
        hid_device* const device = opened_.find(handle);
        if (device == nullptr) return EBADF;
        if (buffer == nullptr || length < 2) return EINVAL;
        buffer[0] = 0;  // unnumbered report: hidraw delivers no report id byte
        const auto deadline = clock::deadlineAfter(timeoutMs);
        for (;;) {
            const int waitMs = remainingMs(deadline);
            errno = 0;
            const int got = hid_.readTimeout(device, buffer + 1, length - 1, waitMs);
            const int error = errno;
            if (got > 0) {
                if (received) *received = std::min(static_cast<size_t>(got), length - 1) + 1;
                return 0;
            }
            if (got == 0) {
                if (waitMs == 0 || clock::SteadyClock::now() >= deadline) return SPEC_ERR_TIMEOUT;
                // Woken without a report: do not spin on the descriptor.
                clock::sleepUntil(
                    std::min(deadline, clock::SteadyClock::now() + std::chrono::milliseconds(1)));
                continue;
            }
            if (error == EINTR) continue;
            // -1 without an errno is hidapi's report of a hang-up: the node is gone.
            return hidapiErrnoStatus(error, ENODEV);
        }
    }

    void flushInput(HidHandle handle) override {
        hid_device* const device = opened_.find(handle);
        if (device == nullptr) return;
        uint8_t scratch[kFlushBufferSize];
        for (int i = 0; i < kFlushReportLimit; ++i) {
            if (hid_.readTimeout(device, scratch, sizeof scratch, 0) <= 0) break;
        }
    }

    void close(HidHandle handle) override {
        hid_device* const device = opened_.take(handle);
        if (device == nullptr) return;  // not ours, or closed already
        std::lock_guard<std::mutex> lock(globalMutex_);
        hid_.close(device);
    }

private:
    const HidapiFunctions hid_;
    std::mutex globalMutex_;  // hidapi's process-wide state (see above)
    bool initialised_ = false;
    OpenHandles<hid_device*> opened_;  // opened here and not closed yet
};

}  // namespace

int hidapiErrnoStatus(int error, int fallback) {
    if (error == ETIMEDOUT) return SPEC_ERR_TIMEOUT;
    if (error == 0) return fallback;
    return error;
}

const HidapiFunctions& realHidapi() {
    static const HidapiFunctions functions{
        &hid_init,  &hid_enumerate,    &hid_free_enumeration, &hid_open_path,
        &hid_write, &hid_read_timeout, &hid_close,            &probeHidrawNode,
    };
    return functions;
}

std::unique_ptr<HidBackend> makeHidapiBackend(const HidapiFunctions& functions) {
    return std::make_unique<HidapiHidBackend>(functions);
}

namespace {

HidapiHidBackend& processBackend() {
    // Constructed once, thread-safely, on first use; hid_init runs there.
    // Never destroyed and hid_exit never called: handles may still be open
    // at process exit (the devices stay reachable through it until the
    // process ends), and a host thread the process does not join may still
    // be inside a call.
    static NoDestructor<HidapiHidBackend> backend(realHidapi());
    static const bool forkHooks = [] {
        forkguard::add(forkguard::kRankPlatformBackends,
                       {[] { processBackend().lockForFork(); },
                        [] { processBackend().unlockAfterFork(); },
                        [] { processBackend().unlockAfterFork(); }});
        return true;
    }();
    (void)forkHooks;
    return backend.get();
}

}  // namespace

HidBackend& hidapiBackend() { return processBackend(); }

HidBackend& builtInHidBackend() { return hidapiBackend(); }

}  // namespace prismora::transport
