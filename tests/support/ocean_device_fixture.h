// Ocean Optics test helpers: a scripted bulk-USB backend for transport- and
// protocol-level cases, and a way to make the current record describe an
// Ocean Optics instrument (scripted or simulated) the way discovery does.
#pragma once

#include "2_device/device_record.h"
#include "3_transport/usb_backend.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace prismora::test {

// One scripted instrument.  Reads are answered from per-endpoint queues; an
// empty queue makes the read fail (as a silent instrument's read times out).
struct FakeOceanDevice {
    uint8_t deviceDescriptor[18] = {};
    size_t deviceDescriptorLength = 18;  // bytes returned
    bool deviceDescriptorFails = false;
    bool openFails = false;
    std::map<uint8_t, std::vector<uint8_t>> strings;  // string descriptors by index
    std::map<uint8_t, bool> stringFails;

    struct Reply {
        std::vector<uint8_t> bytes;
        bool ok = true;
    };
    std::map<uint8_t, std::deque<Reply>> replies;  // by IN endpoint
    int failWritesFrom = -1;  // writes with this index and later fail (-1: none)

    // What the host did.
    struct Transfer {
        char kind;  // 'W' or 'R'
        uint8_t endpoint;
        std::vector<uint8_t> bytes;  // written bytes
        size_t length = 0;           // requested length of a read
        int timeoutMs = 0;
    };
    std::vector<Transfer> transfers;
    int closeCount = 0;

    // A descriptor of this vendor/product with string indices 1 and 2.
    void setIdentity(uint16_t vendorId, uint16_t productId);
    // A string descriptor as an instrument sends it: length, type 3, UTF-16LE.
    void setString(uint8_t index, const std::string& text);
    void queue(uint8_t endpoint, std::vector<uint8_t> bytes, bool ok = true);

    std::vector<Transfer> writes() const;
    // Transfers as trace lines: "W 01 05 00", "R 87 17".
    std::vector<std::string> lines() const;
};

class FakeUsbBackend final : public transport::UsbBackend {
public:
    std::deque<FakeOceanDevice> devices;  // candidates in order (stable addresses)
    int openCount = 0;

    FakeOceanDevice& add(uint16_t vendorId, uint16_t productId);

    const char* name() const override { return "fake"; }
    bool openCandidate(int index, transport::UsbHandle* handle) override;
    bool getDescriptor(transport::UsbHandle handle, uint8_t type, uint8_t index,
                       uint16_t languageId, uint8_t* buffer, size_t length,
                       size_t* received) override;
    bool writePipe(transport::UsbHandle handle, uint8_t endpoint, const uint8_t* data,
                   size_t length, size_t* transferred, int timeoutMs) override;
    bool readPipe(transport::UsbHandle handle, uint8_t endpoint, uint8_t* buffer, size_t length,
                  size_t* transferred, int timeoutMs) override;
    void close(transport::UsbHandle handle) override;
};

// An information reply: the command, the slot and the text, zero-padded to
// 18 bytes.
std::vector<uint8_t> informationReply(uint8_t slot, const std::string& text);

// Resets the current record and fills what discovery sets before the
// descriptors are read: both handles, bPresent, vendor and product id and
// the endpoints of the model table row (all bits set without a row).
void makeCurrentOceanRecord(void* handle, uint16_t vendorId, uint16_t productId);

// Simulated instruments ------------------------------------------------------

// Enables the simulator, resets it, sets the time scale and attaches one
// instrument of vendor 0x2457.  Returns the simulator id (>= 1), or a
// negative status.
int attachSimulatedOcean(uint16_t productId, const char* serial = nullptr, double timeScale = 0.01);

// Opens candidate 0 and makes it the current record as discovery does:
// reset, handles, vendor/product from the device descriptor, endpoints from
// the model table, OOReadDescriptors, the serial number.  0 on success, else
// the failing step's status (-1 when nothing could be opened).
int openCurrentOcean();

// Trace lines of a simulated instrument (SpecSim_GetTrace split at line feeds).
std::vector<std::string> simTrace(int simId);

}  // namespace prismora::test
