// The kernel level of simulation: the simulated instruments seen from a
// bridge that presents them to the process as kernel devices (sysfs and udev
// entries, hidraw and usbfs nodes), so that the library's own hidapi and
// libusb backends reach them as they would reach real instruments.
//
// The bridge is test support (testing/kernel), loaded into the process
// before the library (LD_PRELOAD, see scripts/kernel-sim.sh).  With
// PRISMORA_SIM_LEVEL=kernel the library looks it up when it loads, hands it
// this port (the device side of every simulated instrument) and routes its
// transfers to the platform backends while simulation stays enabled: the
// time scale, faults, samples and traces still come from the simulator.
//
// Plain C: the bridge is a separate shared object.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PRISMORA_KERNEL_PORT_VERSION 1

// One plugged-in simulated instrument as the bridge needs it.
struct PrismoraKernelDevice {
    int id;               // SpecSim_Attach id
    uint64_t generation;  // changes on every re-plug
    uint16_t vendorId;
    uint16_t productId;
    int hid;              // 1: HID (hidraw), 0: bulk USB (usbfs)
    int reportLength;     // HID: bytes per report including the report id
    uint8_t commandEndpoint;   // bulk USB: OUT endpoint
    uint8_t inEndpoints[3];    // bulk USB: IN endpoints, 0 = none
    int highSpeed;        // bulk USB: link at 480 Mbit/s
    int kernelDriver;     // a kernel driver is bound to interface 0
    int noPermission;     // the node cannot be opened (no udev rule)
    char serial[32];
    char product[64];
};

// Status of a port transfer.
enum {
    PRISMORA_PORT_OK = 0,
    PRISMORA_PORT_TIMEOUT = 1,  // nothing within the time-out
    PRISMORA_PORT_GONE = 2,     // unplugged (or another generation)
    PRISMORA_PORT_FAILED = 3,   // refused (bad endpoint, bad length)
};

// Time-outs are real milliseconds; the port converts them to the
// simulator's time scale.  Calls may block up to their time-out and may
// run on any thread; none takes a lock the caller holds.
struct PrismoraKernelPort {
    uint32_t version;  // PRISMORA_KERNEL_PORT_VERSION
    // The plugged-in instruments in attach order; returns how many there
    // are (only the first `capacity` are stored).
    int (*list)(struct PrismoraKernelDevice* out, int capacity);
    // HID: one output report (report id first) the host wrote; one input
    // report the instrument sends.  A pull that times out is not traced.
    int (*hidWrite)(int id, uint64_t generation, const uint8_t* report, size_t length,
                    int timeoutMs);
    int (*hidRead)(int id, uint64_t generation, uint8_t* buffer, size_t length, int timeoutMs,
                   size_t* received);
    // HID: a host opened the node.
    void (*hidOpened)(int id, uint64_t generation);
    // Bulk USB: a standard GET_DESCRIPTOR request; bulk transfers.  A read
    // that times out is not traced: at the kernel level the host's own
    // time-outs are not seen by the instrument (as with hidraw).
    int (*usbDescriptor)(int id, uint64_t generation, uint8_t type, uint8_t index,
                         uint16_t languageId, uint8_t* buffer, size_t length, size_t* received);
    // repeat 1: the same transfer again after a time-out (not traced again).
    int (*usbWrite)(int id, uint64_t generation, uint8_t endpoint, const uint8_t* data,
                    size_t length, size_t* transferred, int timeoutMs, int repeat);
    int (*usbRead)(int id, uint64_t generation, uint8_t endpoint, uint8_t* buffer,
                   size_t length, size_t* transferred, int timeoutMs);
    // Real time per nominal millisecond of the simulator (1.0 real time).
    double (*timeScale)(void);
};

// Exported by the bridge.  Takes the port (valid for the life of the
// process) and returns the function the library calls after every change
// of the plugged-in set or of a fault, or null when the bridge cannot run.
typedef void (*PrismoraKernelChanged)(void);
typedef PrismoraKernelChanged (*PrismoraKernelConnect)(const struct PrismoraKernelPort* port);
#define PRISMORA_KERNEL_CONNECT_SYMBOL "prismora_kernel_bridge_connect"

#ifdef __cplusplus
}  // extern "C"
#endif
