// The kernel device bridge: every simulated instrument presented to this
// process as the Linux kernel presents the real one, through umockdev
// (sysfs and udev entries, device nodes, uevents), so that hidapi's hidraw
// backend and libusb's usbfs backend reach it unmodified.
//
// Loaded with LD_PRELOAD after umockdev's preload library (see
// scripts/kernel-sim.sh); the library connects to it when it loads with
// PRISMORA_SIM_LEVEL=kernel and hands it the device side of the simulated
// instruments (4_sim/sim_kernel_port.h).  The simulator stays the one source
// of instrument behaviour: this file only translates.
//
// HID instrument: usb_device > usb_interface (class 3) > hid (HID_ID,
// HID_NAME, HID_UNIQ, report_descriptor) > hidraw with a /dev/hidrawN node.
// The node is a pty: input reports are written into its master one report
// per write, so a read keeps hidraw's one-report framing and poll() waits in
// the kernel; output reports reach the ioctl handler as writes and go to the
// simulator on the node's writer thread (a hidraw write blocks until the
// instrument took the report).  Unplugging closes the master: the host sees
// the hang-up.
//
// Bulk-USB instrument: usb_device (descriptors from the model) with a
// /dev/bus/usb/001/NNN node answered by a usbfs ioctl handler.  URBs are
// queued by the handler (which runs on umockdev's thread and never blocks)
// and carried out on the node's worker thread.  The node is a FIFO whose
// fill level tells libusb's poll() whether a URB can be reaped: full = not
// writable = nothing to reap.  Unplugging completes waiting URBs with
// ESHUTDOWN and fails every later call with ENODEV.
//
// Kernel-level faults: "kernel-driver" binds a driver to interface 0 (the
// host has to detach it), "no-permission" makes opening the node fail with
// EACCES, as a node without the udev rule does.
#include "4_sim/sim_kernel_port.h"
#include "1_common/no_destructor.h"

#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/hidraw.h>
#include <linux/usbdevice_fs.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#define BRIDGE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kSliceMs = 20;             // real ms of one wait on the simulator
constexpr int kHidWriteLimitMs = 5000;   // the USB HID driver's limit (nominal)
constexpr size_t kFifoPage = 4096;

// --- nodes that refuse to open -------------------------------------------

// How many nodes refuse to open; read by the open() and access() of the
// process without a lock (see "open() of a node without permission").
int gDeniedCount = 0;

struct DeniedNodes {
    std::mutex mutex;
    std::vector<std::string> paths;

    bool denied(const char* path) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(paths.begin(), paths.end(), path) != paths.end();
    }
    void set(const std::string& path, bool deny) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = std::find(paths.begin(), paths.end(), path);
        if (deny && it == paths.end()) paths.push_back(path);
        if (!deny && it != paths.end()) paths.erase(it);
        __atomic_store_n(&gDeniedCount, static_cast<int>(paths.size()), __ATOMIC_RELEASE);
    }
};

DeniedNodes& deniedNodes() {
    static prismora::NoDestructor<DeniedNodes> nodes;
    return nodes.get();
}

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

void putLe16(std::vector<uint8_t>& v, unsigned value) {
    v.push_back(static_cast<uint8_t>(value & 0xFF));
    v.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

std::vector<uint8_t> deviceDescriptor(const PrismoraKernelDevice& d) {
    std::vector<uint8_t> v{18, 1};
    putLe16(v, d.hid || !d.highSpeed ? 0x0110 : 0x0200);
    v.insert(v.end(), {0x00, 0x00, 0x00, 64});
    putLe16(v, d.vendorId);
    putLe16(v, d.productId);
    putLe16(v, 0x0100);
    v.insert(v.end(), {1, 2, 3, 1});
    return v;
}

// HID: vendor page, one input and one output report of the model's length.
std::vector<uint8_t> reportDescriptor(const PrismoraKernelDevice& d) {
    const uint8_t count = static_cast<uint8_t>(d.reportLength - 1);
    return {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75,
            0x08, 0x95, count, 0x09, 0x01, 0x81, 0x02, 0x95, count, 0x09, 0x01, 0x91, 0x02,
            0xC0};
}

std::vector<uint8_t> configDescriptor(const PrismoraKernelDevice& d) {
    std::vector<uint8_t> iface;
    std::vector<std::pair<uint8_t, uint8_t>> endpoints;  // address, type
    if (d.hid) {
        endpoints = {{0x81, 3}, {0x01, 3}};
    } else {
        endpoints.push_back({d.commandEndpoint, 2});
        for (uint8_t in : d.inEndpoints)
            if (in != 0) endpoints.push_back({in, 2});
    }
    std::vector<uint8_t> v{9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    v.insert(v.end(), {9, 4, 0, 0, static_cast<uint8_t>(endpoints.size()),
                       static_cast<uint8_t>(d.hid ? 3 : 0xFF), 0, 0, 0});
    if (d.hid) {
        const size_t n = reportDescriptor(d).size();
        v.insert(v.end(), {9, 0x21, 0x11, 0x01, 0, 1, 0x22});
        putLe16(v, static_cast<unsigned>(n));
    }
    for (const auto& [address, type] : endpoints) {
        v.insert(v.end(), {7, 5, address, type});
        putLe16(v, d.hid ? 64 : (d.highSpeed ? 512 : 64));
        v.push_back(d.hid ? 1 : 0);
    }
    v[2] = static_cast<uint8_t>(v.size() & 0xFF);
    v[3] = static_cast<uint8_t>(v.size() >> 8);
    return v;
}

// --- one node -----------------------------------------------------------

struct Node {
    PrismoraKernelDevice device{};
    std::string usbSyspath;  // /sys/devices/... of the usb_device
    std::string devnode;     // /dev/hidrawN or /dev/bus/usb/001/NNN
    std::vector<std::string> syspaths;  // the node's device first, its parents after
    std::mutex mutex;
    std::condition_variable wake;
    bool gone = false;
    bool kernelDriverFault = false;  // guarded by mutex; `device` never changes
    virtual ~Node() = default;
};

struct HidNode final : Node {
    int master = -1;
    int openCount = 0;  // hosts holding the node open
    struct Write {
        UMockdevIoctlClient* client;
        std::vector<uint8_t> bytes;
    };
    std::deque<Write> writes;
    std::thread pump;
    std::thread writer;
};

struct Urb {
    UMockdevIoctlData* data = nullptr;  // the urb, buffer resolved inside it
    unsigned long address = 0;          // the host's address of the urb
    bool discarded = false;
};

struct UsbNode final : Node {
    int fifoRead = -1;
    int fifoWrite = -1;
    bool readable = false;  // the FIFO has room: something to reap
    bool driverBound = false;
    std::deque<std::shared_ptr<Urb>> pending;  // submitted, not complete
    std::deque<std::shared_ptr<Urb>> done;     // complete, not reaped
    std::thread worker;

    // With the mutex held: the FIFO's state follows `done`.
    void signalLocked() {
        const bool want = gone || !done.empty();
        if (want == readable) return;
        uint8_t page[kFifoPage] = {};
        if (want) {
            if (::read(fifoRead, page, sizeof page) > 0) readable = true;
        } else if (::write(fifoWrite, page, sizeof page) == static_cast<ssize_t>(sizeof page)) {
            readable = false;
        }
    }
};

class Bridge {
public:
    PrismoraKernelChanged connect(const PrismoraKernelPort* port);
    void changed();

    gboolean handleIoctl(UMockdevIoctlClient* client);
    gboolean handleWrite(UMockdevIoctlClient* client);
    void clientConnected(UMockdevIoctlClient* client);
    void clientVanished(UMockdevIoctlClient* client);
    void cleanUp();

private:
    std::shared_ptr<Node> nodeFor(const char* devnode);
    void add(const PrismoraKernelDevice& device);
    void addHid(const std::shared_ptr<HidNode>& node);
    void addUsb(const std::shared_ptr<UsbNode>& node);
    void remove(const std::shared_ptr<Node>& node);
    void updateFaults(Node& node, const PrismoraKernelDevice& now);

    void pumpHid(const std::shared_ptr<HidNode>& node);
    void writeHid(const std::shared_ptr<HidNode>& node);
    void runUsb(const std::shared_ptr<UsbNode>& node);
    gboolean usbIoctl(UsbNode& node, UMockdevIoctlClient* client, unsigned long request,
                      UMockdevIoctlData* arg);
    void carryOut(UsbNode& node, Urb& urb);

    const PrismoraKernelPort* port_ = nullptr;
    UMockdevTestbed* testbed_ = nullptr;
    UMockdevIoctlBase* handler_ = nullptr;
    std::string root_;
    pid_t owner_ = 0;

    std::mutex reconcileMutex_;  // one change at a time
    std::mutex nodesMutex_;
    std::map<std::string, std::shared_ptr<Node>> nodes_;  // by devnode, for the handler
    std::map<int, std::shared_ptr<Node>> byId_;           // the current node of an id
    int nextHidraw_ = 0;
    int nextDevnum_ = 2;
    int nextHid_ = 1;
    int nextPort_ = 1;
};

// A node without permission: the instrument's fault, or every node with
// PRISMORA_KERNEL_NO_PERMISSION=1 (a system without the udev rule).
bool denied(const PrismoraKernelDevice& device) {
    static const bool all = [] {
        const char* v = std::getenv("PRISMORA_KERNEL_NO_PERMISSION");
        return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    return all || device.noPermission != 0;
}

Bridge& bridge() {
    static prismora::NoDestructor<Bridge> instance;
    return instance.get();
}

// --- umockdev callbacks (its worker thread) -----------------------------

gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    return bridge().handleIoctl(client);
}
gboolean onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    return bridge().handleWrite(client);
}
void onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    bridge().clientConnected(client);
}
void onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    bridge().clientVanished(client);
}

void changedHook() { bridge().changed(); }

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

void removeRootAtExit();

PrismoraKernelChanged Bridge::connect(const PrismoraKernelPort* port) {
    std::lock_guard<std::mutex> lock(reconcileMutex_);
    if (port_ != nullptr) return port == port_ ? &changedHook : nullptr;
    if (port == nullptr || port->version != PRISMORA_KERNEL_PORT_VERSION) {
        std::fputs("kernel bridge: the library's port does not match this bridge\n", stderr);
        return nullptr;
    }
    testbed_ = umockdev_testbed_new();
    if (testbed_ == nullptr || !umockdev_in_mock_environment()) {
        std::fputs("kernel bridge: umockdev's preload library is not loaded\n", stderr);
        return nullptr;
    }
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    root_ = root;
    g_free(root);
    owner_ = ::getpid();
    // libusb looks for these when it starts, before any device exists.
    g_mkdir_with_parents((root_ + "/dev/bus/usb").c_str(), 0755);
    g_mkdir_with_parents((root_ + "/sys/bus/usb/devices").c_str(), 0755);
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(onIoctl), nullptr);
    g_signal_connect(handler_, "handle-write", G_CALLBACK(onWrite), nullptr);
    g_signal_connect(handler_, "client-connected", G_CALLBACK(onConnected), nullptr);
    g_signal_connect(handler_, "client-vanished", G_CALLBACK(onVanished), nullptr);
    std::atexit(&removeRootAtExit);
    port_ = port;
    return &changedHook;
}

void removeRootAtExit() { bridge().cleanUp(); }

// The testbed's directory goes with the process that made it (not with a
// forked child that exits).
void Bridge::cleanUp() {
    if (root_.empty() || ::getpid() != owner_) return;
    ::nftw(root_.c_str(), &removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::shared_ptr<Node> Bridge::nodeFor(const char* devnode) {
    std::lock_guard<std::mutex> lock(nodesMutex_);
    const auto it = nodes_.find(devnode ? devnode : "");
    return it == nodes_.end() ? nullptr : it->second;
}

void Bridge::changed() {
    std::lock_guard<std::mutex> lock(reconcileMutex_);
    if (port_ == nullptr) return;
    std::vector<PrismoraKernelDevice> now(64);
    int n = port_->list(now.data(), static_cast<int>(now.size()));
    if (n > static_cast<int>(now.size())) {
        now.resize(static_cast<size_t>(n));
        n = std::min(n, port_->list(now.data(), static_cast<int>(now.size())));
    }
    now.resize(static_cast<size_t>(std::max(n, 0)));

    std::vector<std::shared_ptr<Node>> stale;
    {
        std::lock_guard<std::mutex> nodesLock(nodesMutex_);
        for (const auto& [id, node] : byId_) {
            const auto it = std::find_if(now.begin(), now.end(), [&](const auto& d) {
                return d.id == id && d.generation == node->device.generation;
            });
            if (it == now.end()) stale.push_back(node);
        }
    }
    for (const auto& node : stale) remove(node);
    for (const PrismoraKernelDevice& device : now) {
        std::shared_ptr<Node> node;
        {
            std::lock_guard<std::mutex> nodesLock(nodesMutex_);
            const auto it = byId_.find(device.id);
            if (it != byId_.end()) node = it->second;
        }
        if (node) {
            updateFaults(*node, device);
        } else {
            add(device);
        }
    }
}

void Bridge::updateFaults(Node& node, const PrismoraKernelDevice& now) {
    deniedNodes().set(node.devnode, denied(now));
    std::lock_guard<std::mutex> lock(node.mutex);
    if (auto* usb = dynamic_cast<UsbNode*>(&node)) {
        if (now.kernelDriver && !node.kernelDriverFault) usb->driverBound = true;
        if (!now.kernelDriver) usb->driverBound = false;
    }
    node.kernelDriverFault = now.kernelDriver != 0;
}

void Bridge::add(const PrismoraKernelDevice& device) {
    std::shared_ptr<Node> node;
    if (device.hid) {
        auto hid = std::make_shared<HidNode>();
        hid->device = device;
        addHid(hid);
        node = hid;
    } else {
        auto usb = std::make_shared<UsbNode>();
        usb->device = device;
        usb->driverBound = device.kernelDriver != 0;
        usb->kernelDriverFault = device.kernelDriver != 0;
        addUsb(usb);
        node = usb;
    }
    if (node->devnode.empty()) return;
    deniedNodes().set(node->devnode, denied(device));
    std::lock_guard<std::mutex> lock(nodesMutex_);
    nodes_[node->devnode] = node;
    byId_[device.id] = node;
}

// The usb_device record of one instrument, its node under /dev/bus/usb.
std::string usbDeviceRecord(const PrismoraKernelDevice& d, const std::string& path, int devnum,
                            int port) {
    char ids[160];
    std::snprintf(ids, sizeof ids,
                  "A: idVendor=%04x\nA: idProduct=%04x\nA: bcdDevice=0100\nA: busnum=1\n"
                  "A: devnum=%d\nA: devpath=%d\nA: speed=%s\n",
                  d.vendorId, d.productId, devnum, port, !d.hid && d.highSpeed ? "480" : "12");
    char node[64];
    std::snprintf(node, sizeof node, "bus/usb/001/%03d", devnum);
    std::string r = "P: " + path + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n";
    r += "E: BUSNUM=001\nE: DEVNUM=" + std::string(node + 12) + "\n";
    r += "E: DEVNAME=/dev/" + std::string(node) + "\n";
    r += ids;
    r += "A: bConfigurationValue=1\nA: bNumInterfaces=1\nA: manufacturer=" +
         std::string(d.vendorId == 0x2457 ? "Ocean Optics" : "Prismora") + "\n";
    r += "A: product=" + std::string(d.product) + "\nA: serial=" + std::string(d.serial) + "\n";
    r += "H: descriptors=" + hex(deviceDescriptor(d)) + hex(configDescriptor(d)) + "\n";
    r += "N: " + std::string(node) + "\n\n";
    return r;
}

void Bridge::addHid(const std::shared_ptr<HidNode>& node) {
    const PrismoraKernelDevice& d = node->device;
    const int port = nextPort_++;
    const int devnum = nextDevnum_++;
    const int hidraw = nextHidraw_++;
    const int sequence = nextHid_++;
    const std::string usbPath = "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port);
    const std::string ifPath = usbPath + "/1-" + std::to_string(port) + ":1.0";
    char hidName[64];
    std::snprintf(hidName, sizeof hidName, "0003:%04X:%04X.%04X", d.vendorId, d.productId,
                  sequence);
    const std::string hidPath = ifPath + "/" + hidName;
    const std::string rawName = "hidraw" + std::to_string(hidraw);
    const std::string rawPath = hidPath + "/hidraw/" + rawName;
    char hidId[64];
    std::snprintf(hidId, sizeof hidId, "0003:%08X:%08X", d.vendorId, d.productId);

    std::string record = usbDeviceRecord(d, usbPath, devnum, port);
    record += "P: " + ifPath +
              "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=usbhid\n"
              "A: bInterfaceNumber=00\nA: bInterfaceClass=03\nA: bAlternateSetting=0\n"
              "A: bNumEndpoints=02\n\n";
    record += "P: " + hidPath + "\nE: SUBSYSTEM=hid\nE: DRIVER=hid-generic\nE: HID_ID=" + hidId +
              "\nE: HID_NAME=" + std::string(d.product) + "\nE: HID_UNIQ=" + d.serial +
              "\nE: HID_PHYS=usb-0000:00:14.0-" + std::to_string(port) + "/input0\n" +
              "H: report_descriptor=" + hex(reportDescriptor(d)) + "\n\n";
    record += "P: " + rawPath + "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/" + rawName +
              "\nA: dev=" + std::to_string(240) + ":" + std::to_string(hidraw) +
              "\nL: device=../../../" + hidName + "\nN: " + rawName + "\n\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &error)) {
        std::fprintf(stderr, "kernel bridge: %s\n", error ? error->message : "add failed");
        g_clear_error(&error);
        return;
    }
    // The node: a pty of our own, raw, one report per write.
    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
    termios tio{};
    ::tcgetattr(master, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(master, TCSANOW, &tio);
    ::close(slave);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    const std::string nodePath = root_ + "/dev/" + rawName;
    ::unlink(nodePath.c_str());
    if (::symlink(name, nodePath.c_str()) != 0) {
        ::close(master);
        return;
    }
    node->master = master;
    node->devnode = "/dev/" + rawName;
    node->usbSyspath = "/sys" + usbPath;
    umockdev_testbed_attach_ioctl(testbed_, node->devnode.c_str(), handler_, nullptr);
    node->pump = std::thread([this, node] { pumpHid(node); });
    node->writer = std::thread([this, node] { writeHid(node); });
    node->syspaths = {"/sys" + rawPath, "/sys" + hidPath, "/sys" + ifPath, "/sys" + usbPath};
}

void Bridge::addUsb(const std::shared_ptr<UsbNode>& node) {
    const PrismoraKernelDevice& d = node->device;
    const int port = nextPort_++;
    const int devnum = nextDevnum_++;
    const std::string usbPath = "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port);
    const std::string ifPath = usbPath + "/1-" + std::to_string(port) + ":1.0";
    std::string record = usbDeviceRecord(d, usbPath, devnum, port);
    record += "P: " + ifPath +
              "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n"
              "A: bInterfaceNumber=00\nA: bInterfaceClass=ff\nA: bAlternateSetting=0\n\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &error)) {
        std::fprintf(stderr, "kernel bridge: %s\n", error ? error->message : "add failed");
        g_clear_error(&error);
        return;
    }
    char devnode[64];
    std::snprintf(devnode, sizeof devnode, "/dev/bus/usb/001/%03d", devnum);
    const std::string nodePath = root_ + devnode;
    ::unlink(nodePath.c_str());
    if (::mkfifo(nodePath.c_str(), 0666) != 0) return;
    node->fifoRead = ::open(nodePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    node->fifoWrite = ::open(nodePath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (node->fifoRead < 0 || node->fifoWrite < 0) return;
    uint8_t page[kFifoPage] = {};
    while (::write(node->fifoWrite, page, sizeof page) == static_cast<ssize_t>(sizeof page)) {
    }
    node->devnode = devnode;
    node->usbSyspath = "/sys" + usbPath;
    umockdev_testbed_attach_ioctl(testbed_, devnode, handler_, nullptr);
    node->worker = std::thread([this, node] { runUsb(node); });
    node->syspaths = {"/sys" + ifPath, "/sys" + usbPath};
}

void Bridge::remove(const std::shared_ptr<Node>& node) {
    {
        std::lock_guard<std::mutex> lock(nodesMutex_);
        byId_.erase(node->device.id);
    }
    deniedNodes().set(node->devnode, false);
    {
        std::lock_guard<std::mutex> lock(node->mutex);
        node->gone = true;
    }
    node->wake.notify_all();
    if (auto* hid = dynamic_cast<HidNode*>(node.get())) {
        if (hid->pump.joinable()) hid->pump.join();
        if (hid->writer.joinable()) hid->writer.join();
        if (hid->master >= 0) ::close(hid->master);  // the host sees the hang-up
        hid->master = -1;
    } else if (auto* usb = dynamic_cast<UsbNode*>(node.get())) {
        if (usb->worker.joinable()) usb->worker.join();
        // What the worker did not start is killed by the disconnect.
        std::lock_guard<std::mutex> lock(node->mutex);
        for (auto& urb : usb->pending) {
            auto* u = reinterpret_cast<usbdevfs_urb*>(urb->data->data);
            u->status = -ESHUTDOWN;
            u->actual_length = 0;
            usb->done.push_back(urb);
        }
        usb->pending.clear();
        usb->signalLocked();
    }
    // The removal as the kernel reports it, children first (the testbed
    // adds devices with their uevent, but removes them silently).
    for (const std::string& path : node->syspaths)
        umockdev_testbed_uevent(testbed_, path.c_str(), "remove");
    if (!node->usbSyspath.empty())
        umockdev_testbed_remove_device(testbed_, node->usbSyspath.c_str());
    ::unlink((root_ + node->devnode).c_str());
}

// --- HID ------------------------------------------------------------------

void Bridge::pumpHid(const std::shared_ptr<HidNode>& node) {
    const PrismoraKernelDevice d = node->device;
    std::vector<uint8_t> report(static_cast<size_t>(d.reportLength));
    for (;;) {
        {
            // As usbhid: the interrupt endpoint is polled only while a host
            // holds the node open, and a new open finds an empty queue.
            std::unique_lock<std::mutex> lock(node->mutex);
            if (node->openCount == 0) {
                node->wake.wait(lock, [&] { return node->gone || node->openCount > 0; });
                if (!node->gone) ::tcflush(node->master, TCOFLUSH);
            }
            if (node->gone) return;
        }
        size_t received = 0;
        const int status =
            port_->hidRead(d.id, d.generation, report.data(), report.size(), kSliceMs * 5,
                           &received);
        if (status == PRISMORA_PORT_GONE || status == PRISMORA_PORT_FAILED) {
            std::unique_lock<std::mutex> lock(node->mutex);
            node->wake.wait(lock, [&] { return node->gone; });
            return;
        }
        if (status != PRISMORA_PORT_OK || received < 2) continue;
        // hidraw delivers an unnumbered report without its id byte.
        const uint8_t* bytes = report.data() + 1;
        const size_t length = received - 1;
        for (;;) {
            const ssize_t n = ::write(node->master, bytes, length);
            if (n == static_cast<ssize_t>(length)) break;
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
            std::lock_guard<std::mutex> lock(node->mutex);
            if (node->gone) return;
            pollfd p{node->master, POLLOUT, 0};
            ::poll(&p, 1, kSliceMs);
        }
    }
}

void Bridge::writeHid(const std::shared_ptr<HidNode>& node) {
    const PrismoraKernelDevice d = node->device;
    for (;;) {
        HidNode::Write w;
        {
            std::unique_lock<std::mutex> lock(node->mutex);
            node->wake.wait(lock, [&] { return node->gone || !node->writes.empty(); });
            if (node->writes.empty()) return;
            w = std::move(node->writes.front());
            node->writes.pop_front();
        }
        int status = PRISMORA_PORT_GONE;
        {
            bool gone = false;
            {
                std::lock_guard<std::mutex> lock(node->mutex);
                gone = node->gone;
            }
            if (!gone)
                status = port_->hidWrite(
                    d.id, d.generation, w.bytes.data(), w.bytes.size(),
                    std::max(1, static_cast<int>(kHidWriteLimitMs * port_->timeScale())));
        }
        switch (status) {
            case PRISMORA_PORT_OK:
                umockdev_ioctl_client_complete(w.client, static_cast<glong>(w.bytes.size()), 0);
                break;
            case PRISMORA_PORT_TIMEOUT:
                umockdev_ioctl_client_complete(w.client, -1, ETIMEDOUT);
                break;
            case PRISMORA_PORT_GONE:
                umockdev_ioctl_client_complete(w.client, -1, ENODEV);
                break;
            default:
                umockdev_ioctl_client_complete(w.client, -1, EINVAL);
                break;
        }
        g_object_unref(w.client);
    }
}

gboolean Bridge::handleWrite(UMockdevIoctlClient* client) {
    const auto node = std::dynamic_pointer_cast<HidNode>(
        nodeFor(umockdev_ioctl_client_get_devnode(client)));
    if (!node) return FALSE;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    HidNode::Write w;
    w.bytes.assign(arg->data, arg->data + arg->data_len);
    std::lock_guard<std::mutex> lock(node->mutex);
    if (node->gone) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    w.client = UMOCKDEV_IOCTL_CLIENT(g_object_ref(client));
    node->writes.push_back(std::move(w));
    node->wake.notify_all();
    return TRUE;
}

void Bridge::clientConnected(UMockdevIoctlClient* client) {
    const auto node = std::dynamic_pointer_cast<HidNode>(
        nodeFor(umockdev_ioctl_client_get_devnode(client)));
    if (!node) return;
    {
        std::lock_guard<std::mutex> lock(node->mutex);
        ++node->openCount;
    }
    node->wake.notify_all();
    port_->hidOpened(node->device.id, node->device.generation);
}

void Bridge::clientVanished(UMockdevIoctlClient* client) {
    const auto node = std::dynamic_pointer_cast<HidNode>(
        nodeFor(umockdev_ioctl_client_get_devnode(client)));
    if (!node) return;
    std::lock_guard<std::mutex> lock(node->mutex);
    if (node->openCount > 0) --node->openCount;
}

gboolean Bridge::handleIoctl(UMockdevIoctlClient* client) {
    const auto node = nodeFor(umockdev_ioctl_client_get_devnode(client));
    if (!node) return FALSE;
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    if (auto* usb = dynamic_cast<UsbNode*>(node.get())) return usbIoctl(*usb, client, request, arg);

    const PrismoraKernelDevice& d = node->device;
    {
        std::lock_guard<std::mutex> lock(node->mutex);
        if (node->gone) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
    }
    const std::vector<uint8_t> descriptor = reportDescriptor(d);
    GError* error = nullptr;
    if (request == HIDIOCGRDESCSIZE) {
        UMockdevIoctlData* out = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), &error);
        if (!out) {
            g_clear_error(&error);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        *reinterpret_cast<int*>(out->data) = static_cast<int>(descriptor.size());
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(out);
        return TRUE;
    }
    if (request == HIDIOCGRDESC) {
        UMockdevIoctlData* out =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_report_descriptor), &error);
        if (!out) {
            g_clear_error(&error);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        auto* r = reinterpret_cast<hidraw_report_descriptor*>(out->data);
        const size_t n = std::min<size_t>(r->size, descriptor.size());
        std::memcpy(r->value, descriptor.data(), n);
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(out);
        return TRUE;
    }
    if (request == HIDIOCGRAWINFO) {
        UMockdevIoctlData* out =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_devinfo), &error);
        if (!out) {
            g_clear_error(&error);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        auto* info = reinterpret_cast<hidraw_devinfo*>(out->data);
        info->bustype = 3;
        info->vendor = static_cast<__s16>(d.vendorId);
        info->product = static_cast<__s16>(d.productId);
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(out);
        return TRUE;
    }
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
}

// --- bulk USB -------------------------------------------------------------

gboolean Bridge::usbIoctl(UsbNode& node, UMockdevIoctlClient* client, unsigned long request,
                          UMockdevIoctlData* arg) {
    GError* error = nullptr;
    std::unique_lock<std::mutex> lock(node.mutex);
    auto fail = [&](int e) {
        umockdev_ioctl_client_complete(client, -1, e);
        return TRUE;
    };
    if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
        if (node.done.empty()) return fail(node.gone ? ENODEV : EAGAIN);
        const std::shared_ptr<Urb> urb = node.done.front();
        node.done.pop_front();
        node.signalLocked();
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
        if (!slot) {
            g_clear_error(&error);
            return fail(EFAULT);
        }
        umockdev_ioctl_data_set_ptr(slot, 0, urb->data);
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(slot);
        g_object_unref(urb->data);
        urb->data = nullptr;
        return TRUE;
    }
    if (node.gone) return fail(ENODEV);
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* out = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), &error);
            if (!out) {
                g_clear_error(&error);
                return fail(EFAULT);
            }
            *reinterpret_cast<uint32_t*>(out->data) =
                USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
            umockdev_ioctl_client_complete(client, 0, 0);
            g_object_unref(out);
            return TRUE;
        }
        case USBDEVFS_CLAIMINTERFACE:
            if (node.driverBound) return fail(EBUSY);
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_RELEASEINTERFACE:
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESET:
        case USBDEVFS_RESETEP:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_GETDRIVER: {
            UMockdevIoctlData* out =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), &error);
            if (!out) {
                g_clear_error(&error);
                return fail(EFAULT);
            }
            auto* g = reinterpret_cast<usbdevfs_getdriver*>(out->data);
            if (!node.driverBound || g->interface != 0) {
                g_object_unref(out);
                return fail(ENODATA);
            }
            std::snprintf(g->driver, sizeof g->driver, "%s", "usbserial_generic");
            umockdev_ioctl_client_complete(client, 0, 0);
            g_object_unref(out);
            return TRUE;
        }
        case USBDEVFS_IOCTL: {
            UMockdevIoctlData* out =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), &error);
            if (!out) {
                g_clear_error(&error);
                return fail(EFAULT);
            }
            const auto* io = reinterpret_cast<const usbdevfs_ioctl*>(out->data);
            const int code = io->ioctl_code;
            const int ifno = io->ifno;
            g_object_unref(out);
            if (ifno != 0) return fail(EINVAL);
            if (code == static_cast<int>(USBDEVFS_DISCONNECT)) {
                if (!node.driverBound) return fail(ENODATA);
                node.driverBound = false;
            } else if (code == static_cast<int>(USBDEVFS_CONNECT)) {
                node.driverBound = node.kernelDriverFault;
            } else {
                return fail(ENOTTY);
            }
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_SUBMITURB: {
            UMockdevIoctlData* data =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
            if (!data) {
                g_clear_error(&error);
                return fail(EFAULT);
            }
            auto* u = reinterpret_cast<usbdevfs_urb*>(data->data);
            if ((u->type != USBDEVFS_URB_TYPE_BULK && u->type != USBDEVFS_URB_TYPE_CONTROL) ||
                u->buffer_length < 0 ||
                (u->type == USBDEVFS_URB_TYPE_CONTROL && u->buffer_length < 8)) {
                g_object_unref(data);
                return fail(EINVAL);
            }
            if (u->buffer_length > 0) {
                UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
                    data, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(u->buffer_length),
                    &error);
                if (!buffer) {
                    g_clear_error(&error);
                    g_object_unref(data);
                    return fail(EFAULT);
                }
                g_object_unref(buffer);  // held by data
            }
            auto urb = std::make_shared<Urb>();
            urb->data = data;
            urb->address = data->client_addr;
            node.pending.push_back(urb);
            node.wake.notify_all();
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_DISCARDURB: {
            const unsigned long address = *reinterpret_cast<const unsigned long*>(arg->data);
            for (auto& urb : node.pending) {
                if (urb->address == address) {
                    urb->discarded = true;
                    umockdev_ioctl_client_complete(client, 0, 0);
                    return TRUE;
                }
            }
            return fail(EINVAL);
        }
        default:
            return fail(ENOTTY);
    }
}

// One URB against the simulator; the URB's status and length are set.
void Bridge::carryOut(UsbNode& node, Urb& urb) {
    const PrismoraKernelDevice d = node.device;
    auto* u = reinterpret_cast<usbdevfs_urb*>(urb.data->data);
    auto* buffer = static_cast<uint8_t*>(u->buffer);
    const size_t length = static_cast<size_t>(u->buffer_length);
    auto discarded = [&] {
        std::lock_guard<std::mutex> lock(node.mutex);
        return urb.discarded || node.gone;
    };
    if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
        const uint8_t* s = buffer;
        const unsigned wValue = s[2] | (s[3] << 8);
        const unsigned wIndex = s[4] | (s[5] << 8);
        const size_t wLength = std::min<size_t>(s[6] | (s[7] << 8), length - 8);
        size_t received = 0;
        int status = PRISMORA_PORT_FAILED;
        if (s[0] == 0x80 && s[1] == 6)
            status = port_->usbDescriptor(d.id, d.generation, static_cast<uint8_t>(wValue >> 8),
                                          static_cast<uint8_t>(wValue & 0xFF),
                                          static_cast<uint16_t>(wIndex), buffer + 8, wLength,
                                          &received);
        u->actual_length = status == PRISMORA_PORT_OK ? static_cast<int>(received) : 0;
        u->status = status == PRISMORA_PORT_OK     ? 0
                    : status == PRISMORA_PORT_GONE ? -ESHUTDOWN
                                                   : -EPIPE;
        return;
    }
    const uint8_t endpoint = u->endpoint;
    size_t moved = 0;
    int status = PRISMORA_PORT_TIMEOUT;
    for (int attempt = 0; status == PRISMORA_PORT_TIMEOUT; ++attempt) {
        if (discarded()) break;
        if (endpoint & 0x80) {
            status = port_->usbRead(d.id, d.generation, endpoint, buffer, length, &moved,
                                    kSliceMs);
        } else {
            status = port_->usbWrite(d.id, d.generation, endpoint, buffer, length, &moved,
                                     kSliceMs, attempt > 0 ? 1 : 0);
        }
    }
    u->actual_length = static_cast<int>(moved);
    if (status == PRISMORA_PORT_TIMEOUT) {
        std::lock_guard<std::mutex> lock(node.mutex);
        if (node.gone) status = PRISMORA_PORT_GONE;
    }
    switch (status) {
        case PRISMORA_PORT_OK: u->status = 0; break;
        case PRISMORA_PORT_GONE: u->status = -ESHUTDOWN; break;
        case PRISMORA_PORT_TIMEOUT:  // discarded while waiting
            u->status = -ENOENT;
            break;
        default: u->status = -EPIPE; break;
    }
}

void Bridge::runUsb(const std::shared_ptr<UsbNode>& node) {
    for (;;) {
        std::shared_ptr<Urb> urb;
        {
            std::unique_lock<std::mutex> lock(node->mutex);
            node->wake.wait(lock, [&] { return node->gone || !node->pending.empty(); });
            if (node->gone) return;
            urb = node->pending.front();
        }
        carryOut(*node, *urb);
        std::lock_guard<std::mutex> lock(node->mutex);
        const auto it = std::find(node->pending.begin(), node->pending.end(), urb);
        if (it == node->pending.end()) continue;
        node->pending.erase(it);
        node->done.push_back(urb);
        node->signalLocked();
    }
}

// --- open() of a node without permission ------------------------------------
//
// Every open() and access() of the process comes here, the thread
// sanitizer's own among them: its symbolizer opens /proc/self/exe and the
// libraries while it writes a report, and instrumented code there enters
// the race detector again, which then waits for the lock its report holds
// (a case hung that way under ctest).  So these functions are not
// instrumented, and their usual path (no refused node, or a path outside
// /dev) touches nothing but a counter; only a device path while nodes are
// refused looks at the list.

#define BRIDGE_UNINSTRUMENTED __attribute__((no_sanitize("thread")))

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

BRIDGE_UNINSTRUMENTED inline bool hasMode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// A node made without the permission a udev rule would give: EACCES.
BRIDGE_UNINSTRUMENTED bool refused(const char* path) {
    if (path == nullptr || __atomic_load_n(&gDeniedCount, __ATOMIC_ACQUIRE) == 0) return false;
    if (path[0] != '/' || path[1] != 'd' || path[2] != 'e' || path[3] != 'v' || path[4] != '/')
        return false;
    if (!deniedNodes().denied(path)) return false;
    errno = EACCES;
    return true;
}

}  // namespace

BRIDGE_EXPORT PrismoraKernelChanged prismora_kernel_bridge_connect(
    const PrismoraKernelPort* port) {
    return bridge().connect(port);
}

// open() and open64() take the mode only with O_CREAT or O_TMPFILE; a
// refused node fails before the next definition is asked.
#define BRIDGE_OPEN_WITH_MODE(name)                                               \
    BRIDGE_EXPORT BRIDGE_UNINSTRUMENTED int name(const char* path, int flags, ...) { \
        mode_t mode = 0;                                                          \
        if (hasMode(flags)) {                                                     \
            va_list ap;                                                           \
            va_start(ap, flags);                                                  \
            mode = static_cast<mode_t>(va_arg(ap, int));                          \
            va_end(ap);                                                           \
        }                                                                         \
        if (refused(path)) return -1;                                             \
        static const auto real = next<int (*)(const char*, int, ...)>(#name);     \
        return real(path, flags, mode);                                           \
    }

BRIDGE_OPEN_WITH_MODE(open)
BRIDGE_OPEN_WITH_MODE(open64)
#undef BRIDGE_OPEN_WITH_MODE

BRIDGE_EXPORT BRIDGE_UNINSTRUMENTED int __open_2(const char* path, int flags) {
    if (refused(path)) return -1;
    static const auto real = next<int (*)(const char*, int)>("__open_2");
    return real(path, flags);
}

BRIDGE_EXPORT BRIDGE_UNINSTRUMENTED int __open64_2(const char* path, int flags) {
    if (refused(path)) return -1;
    static const auto real = next<int (*)(const char*, int)>("__open64_2");
    return real(path, flags);
}

BRIDGE_EXPORT BRIDGE_UNINSTRUMENTED int access(const char* path, int mode) {
    if (mode != F_OK && refused(path)) return -1;
    static const auto real = next<int (*)(const char*, int)>("access");
    return real(path, mode);
}
