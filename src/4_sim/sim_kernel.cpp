#include "4_sim/sim_kernel.h"

#include "1_common/clock.h"
#include "1_common/fork_guard.h"
#include "3_transport/backends.h"
#include "4_sim/sim_kernel_port.h"
#include "4_sim/sim_registry.h"
#include "PrismoraSDK.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#if defined(__linux__)
#include <dlfcn.h>
#endif

namespace prismora::sim {
namespace {

// The port's calls against the end of the process: the bridge's threads are
// never joined, so once the simulator's statics go away no call may reach
// them.  The gate is made after the registry and so ends before it; its end
// waits (a bounded time) for the calls under way.  A forked child has none
// of the bridge's threads: its count starts at 0 and its mutex free, so its
// exit neither waits for calls that are not there nor for a mutex a
// vanished thread held.
struct PortGate {
    std::mutex mutex;
    std::condition_variable idle;
    int active = 0;
    bool closed = false;
    PortGate();
    ~PortGate() {
        std::unique_lock<std::mutex> lock(mutex);
        closed = true;
        idle.wait_for(lock, std::chrono::seconds(2), [this] { return active == 0; });
    }
};

PortGate& portGate() {
    static PortGate gate;
    return gate;
}

PortGate::PortGate() {
    forkguard::add(forkguard::kRankSimulatorPort,
                   {[] { portGate().mutex.lock(); }, [] { portGate().mutex.unlock(); },
                    [] {
                        PortGate& gate = portGate();
                        gate.active = 0;  // the calls under way were other threads'
                        gate.mutex.unlock();
                    }});
}

class PortCall {
public:
    PortCall() : gate_(portGate()) {
        std::lock_guard<std::mutex> lock(gate_.mutex);
        open_ = !gate_.closed;
        if (open_) ++gate_.active;
    }
    ~PortCall() {
        if (!open_) return;
        std::lock_guard<std::mutex> lock(gate_.mutex);
        if (--gate_.active == 0) gate_.idle.notify_all();
    }
    PortCall(const PortCall&) = delete;
    PortCall& operator=(const PortCall&) = delete;
    explicit operator bool() const { return open_; }

private:
    PortGate& gate_;
    bool open_ = false;
};

std::atomic<PrismoraKernelChanged>& changedHook() {
    static std::atomic<PrismoraKernelChanged> hook{nullptr};
    return hook;
}

// A real time-out as the simulator's nominal milliseconds.
int nominalTimeout(int realMs) {
    if (realMs <= 0) return 0;
    const double nominal = std::ceil(realMs / clock::timeScale());
    return static_cast<int>(std::clamp(nominal, 1.0, 1.0e9));
}

template <typename T>
std::shared_ptr<T> instrumentOf(const PortCall& call, int id) {
    if (!call) return nullptr;
    return std::dynamic_pointer_cast<T>(Registry::instance().find(id));
}

void copyText(char* out, size_t capacity, const std::string& text) {
    const size_t n = std::min(capacity - 1, text.size());
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

int portList(PrismoraKernelDevice* out, int capacity) {
    const PortCall call;
    if (!call) return 0;
    const auto all = Registry::instance().pluggedInstruments();
    int index = 0;
    for (const auto& instrument : all) {
        if (out != nullptr && index < capacity) {
            PrismoraKernelDevice& d = out[index];
            d = PrismoraKernelDevice{};
            const SimModel& model = instrument->model();
            const DeviceModel& row = *model.row;
            d.id = instrument->id();
            d.generation = instrument->generation();
            d.vendorId = row.vendorId;
            d.productId = row.productId;
            d.hid = model.hid() ? 1 : 0;
            d.reportLength = model.reportLength();
            if (!model.hid()) {
                d.commandEndpoint = row.pipes.command;
                d.inEndpoints[0] = row.pipes.reply;
                d.inEndpoints[1] = row.pipes.spectrum;
                d.inEndpoints[2] = row.pipes.spectrum2;
                const auto ocean = std::static_pointer_cast<OceanInstrument>(instrument);
                d.highSpeed = ocean->highSpeed() ? 1 : 0;
            }
            const FaultMode fault = instrument->faultMode();
            d.kernelDriver = fault == FaultMode::KernelDriver ? 1 : 0;
            d.noPermission = fault == FaultMode::NoPermission ? 1 : 0;
            copyText(d.serial, sizeof d.serial, instrument->serial());
            copyText(d.product, sizeof d.product, row.model ? row.model : "");
        }
        ++index;
    }
    return index;
}

int portHidWrite(int id, uint64_t generation, const uint8_t* report, size_t length,
                 int timeoutMs) {
    const PortCall call;
    const auto hid = instrumentOf<HidInstrument>(call, id);
    if (!hid) return PRISMORA_PORT_GONE;
    const int status = hid->writeReport(generation, report, length, nominalTimeout(timeoutMs));
    if (status == 0) return PRISMORA_PORT_OK;
    if (status == SPEC_ERR_TIMEOUT) return PRISMORA_PORT_TIMEOUT;
    if (status == ENODEV) return PRISMORA_PORT_GONE;
    return PRISMORA_PORT_FAILED;
}

int portHidRead(int id, uint64_t generation, uint8_t* buffer, size_t length, int timeoutMs,
                size_t* received) {
    if (received) *received = 0;
    const PortCall call;
    const auto hid = instrumentOf<HidInstrument>(call, id);
    if (!hid) return PRISMORA_PORT_GONE;
    const int status =
        hid->readReport(generation, buffer, length, nominalTimeout(timeoutMs), received, false);
    if (status == 0) return PRISMORA_PORT_OK;
    if (status == SPEC_ERR_TIMEOUT) return PRISMORA_PORT_TIMEOUT;
    if (status == ENODEV) return PRISMORA_PORT_GONE;
    return PRISMORA_PORT_FAILED;
}

void portHidOpened(int id, uint64_t generation) {
    const PortCall call;
    if (const auto hid = instrumentOf<HidInstrument>(call, id)) hid->opened(generation);
}

// A bool transfer of the Ocean instrument: failed because it is gone, or
// because nothing came in time.
int oceanStatus(bool ok, const OceanInstrument& ocean, uint64_t generation) {
    if (ok) return PRISMORA_PORT_OK;
    if (!ocean.plugged() || ocean.generation() != generation) return PRISMORA_PORT_GONE;
    return PRISMORA_PORT_TIMEOUT;
}

int portUsbDescriptor(int id, uint64_t generation, uint8_t type, uint8_t index,
                      uint16_t languageId, uint8_t* buffer, size_t length, size_t* received) {
    if (received) *received = 0;
    const PortCall call;
    const auto ocean = instrumentOf<OceanInstrument>(call, id);
    if (!ocean) return PRISMORA_PORT_GONE;
    const bool ok =
        ocean->getDescriptor(generation, type, index, languageId, buffer, length, received);
    return oceanStatus(ok, *ocean, generation);
}

int portUsbWrite(int id, uint64_t generation, uint8_t endpoint, const uint8_t* data,
                 size_t length, size_t* transferred, int timeoutMs, int repeat) {
    if (transferred) *transferred = 0;
    const PortCall call;
    const auto ocean = instrumentOf<OceanInstrument>(call, id);
    if (!ocean) return PRISMORA_PORT_GONE;
    const bool ok = ocean->writePipe(generation, endpoint, data, length, transferred,
                                     nominalTimeout(timeoutMs), repeat == 0);
    return oceanStatus(ok, *ocean, generation);
}

int portUsbRead(int id, uint64_t generation, uint8_t endpoint, uint8_t* buffer, size_t length,
                size_t* transferred, int timeoutMs) {
    if (transferred) *transferred = 0;
    const PortCall call;
    const auto ocean = instrumentOf<OceanInstrument>(call, id);
    if (!ocean) return PRISMORA_PORT_GONE;
    const bool ok = ocean->readPipe(generation, endpoint, buffer, length, transferred,
                                    nominalTimeout(timeoutMs), false);
    return oceanStatus(ok, *ocean, generation);
}

double portTimeScale() { return clock::timeScale(); }

const PrismoraKernelPort kPort{
    PRISMORA_KERNEL_PORT_VERSION,
    &portList,
    &portHidWrite,
    &portHidRead,
    &portHidOpened,
    &portUsbDescriptor,
    &portUsbWrite,
    &portUsbRead,
    &portTimeScale,
};

}  // namespace

bool connectKernelLevel(const char* level, std::FILE* messages) {
    if (level != nullptr && std::strcmp(level, "library") == 0) return false;
    const bool asked = level != nullptr && *level != '\0';
    if (asked && std::strcmp(level, "kernel") != 0) {
        if (messages)
            std::fprintf(messages,
                         "PRISMORA_SIM_LEVEL: \"%s\" is neither \"library\" nor \"kernel\"; "
                         "the simulator stays in the library\n",
                         level);
        return false;
    }
#if defined(__linux__)
    Registry::instance();  // before the gate, so that the gate ends first
    portGate();
    const auto connect = reinterpret_cast<PrismoraKernelConnect>(
        dlsym(RTLD_DEFAULT, PRISMORA_KERNEL_CONNECT_SYMBOL));
    // Without PRISMORA_SIM_LEVEL, a bridge in the process is the choice.
    if (connect == nullptr && !asked) return false;
    PrismoraKernelChanged changed = connect != nullptr ? connect(&kPort) : nullptr;
    if (changed == nullptr) {
        if (messages)
            std::fputs("PRISMORA_SIM_LEVEL=kernel: the kernel device bridge is not loaded "
                       "(run the program under scripts/kernel-sim.sh); the simulator stays in "
                       "the library\n",
                       messages);
        return false;
    }
    changedHook().store(changed);
    transport::setKernelLevel(true);
    return true;
#else
    if (messages)
        std::fputs("PRISMORA_SIM_LEVEL=kernel: only on Linux; the simulator stays in the "
                   "library\n",
                   messages);
    return false;
#endif
}

void kernelLevelChanged() {
    if (const PrismoraKernelChanged changed = changedHook().load()) changed();
}

int kernelPortCallsUnderWay() {
    PortGate& gate = portGate();
    std::lock_guard<std::mutex> lock(gate.mutex);
    return gate.active;
}

}  // namespace prismora::sim
