// Ocean Optics test helpers: the scripted bulk-USB backend for transport- and
// protocol-level cases, and a way to make the current record describe an
// Ocean Optics instrument (scripted or simulated) the way discovery does.
#pragma once

#include "2_device/device_record.h"
#include "scripted/records.h"
#include "scripted/scripted_usb.h"

#include <cstdint>
#include <string>
#include <vector>

namespace prismora::test {

// The scripted bulk-USB backend with queued replies (testing/scripted):
// each device answers from its descriptors and per-endpoint queues, any
// device's handle is accepted.
using FakeOceanDevice = scripted::UsbDevice;
using FakeUsbBackend = scripted::ScriptedUsbBackend;

// An information reply: the command, the slot and the text, zero-padded to
// 18 bytes.
std::vector<uint8_t> informationReply(uint8_t slot, const std::string& text);

// What discovery sets before the descriptors are read.
using scripted::makeCurrentOceanRecord;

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
