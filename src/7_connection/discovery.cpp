#include "7_connection/discovery.h"

#include "PrismoraSDK.h"
#include "5_acquisition/transfer_timing.h"
#include "1_common/log.h"
#include "1_common/clock.h"
#include "2_device/device_record.h"
#include "2_device/model_tables.h"
#include "7_connection/termination.h"
#include "4_protocol/hid_protocol.h"
#include "4_protocol/hid_wavelengths.h"
#include "4_protocol/instrument_protocol.h"
#include "4_protocol/ocean_protocol.h"
#include "3_transport/hid_transport.h"
#include "3_transport/ocean_transport.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#ifndef PRISMORA_OCEAN_ACCESS_CODE
#define PRISMORA_OCEAN_ACCESS_CODE 47056
#endif

namespace prismora {
namespace {

constexpr int kOceanCandidateIndices = 8;
constexpr int kOceanMaxCandidates = 4;
constexpr int kSerialRetries = 17;
constexpr int kSerialRetryPauseMs = 400;
constexpr uint32_t kNoPipe = 0xFFFFFFFFu;

// Model designations of the wireless instruments, searched in this order.
struct WirelessName {
    const char* fragment;
    int productId;
};
constexpr WirelessName kWirelessNames[] = {
    {"Emission", 13},
    {"UV-VIS", 10},
    {"Visible", 26},
    {"Fluoro", 15},
};
constexpr int kWirelessDefaultProductId = 17;

struct OceanCandidate {
    void* file = nullptr;
    void* usb = nullptr;
};

void closeCandidate(const OceanCandidate& c) {
    SpecDeviceRecord scratch;
    scratch.hDevice = c.usb;
    scratch.hDeviceFile = c.file;
    OOCloseInterface(&scratch);
}

// Releases the handles of the current record (an accepted Ocean Optics
// candidate that a later one or a maker's instrument replaces).
void releaseReplacedRecord() {
    SpecDeviceRecord& record = currentRecord();
    if (record.hDevice == nullptr) return;
    releaseDeviceHandles();
}

// The serial number later discoveries accept ("" = any).  Read and written
// under SpecDeviceLock.
std::string& selectedSerial() {
    static std::string serial;
    return serial;
}

bool serialSelected(const char* serial) {
    const std::string& wanted = selectedSerial();
    return wanted.empty() || wanted == serial;
}

bool serialLooksValid(const char* s) {
    for (int i = 0; i < 3; ++i)
        if (!std::isalnum(static_cast<unsigned char>(s[i]))) return false;
    return s[1] != 'W';
}

// Identifies an Ocean Optics candidate into `temp` (a reset record holding
// the candidate's handles): descriptors, pipes, serial number (waiting for
// a readable one, and after the last repeated query taking the text as it
// is) and the model values.  False when a step fails.
bool identifyOceanCandidate(const OceanCandidate& c, SpecDeviceRecord& temp) {
    SpecMW_ResetDeviceRecord(temp);
    temp.hDevice = c.usb;
    temp.hDeviceFile = c.file;
    temp.bPresent = 1;
    temp.nCommandEndpoint = temp.nReplyEndpoint = kNoPipe;
    temp.nSpectrumEndpoint = temp.nSpectrumEndpoint2 = kNoPipe;

    UsbDeviceDescriptor descriptor;
    if (!OOReadDeviceDescriptor(temp.hDevice, &descriptor)) return false;
    temp.nVendorId = descriptor.idVendor();
    temp.nProductId = descriptor.idProduct();
    // Found on the bulk-USB search: the Ocean Optics command set, whatever
    // the product id.
    temp.pProtocol = &oceanOpticsProtocol();
    if (const DeviceModel* row = findOceanModel(temp.nProductId)) {
        temp.nCommandEndpoint = row->pipes.command;
        temp.nReplyEndpoint = row->pipes.reply;
        temp.nSpectrumEndpoint = row->pipes.spectrum;
        temp.nSpectrumEndpoint2 = row->pipes.spectrum2;
    }
    if (OOReadDescriptors(&temp) != SPEC_SUCCESS) return false;
    // An instrument that names another vendor when asked again is not the
    // candidate that was opened; the record must say "Ocean Optics", for
    // termination closes its handle by that.
    if (temp.nVendorId != kOceanVendorId) return false;
    if (OOQuerySerialNumber(&temp) != SPEC_SUCCESS) return false;
    for (int retry = 0; retry < kSerialRetries && !serialLooksValid(temp.szSerialNumber); ++retry) {
        clock::sleepMs(kSerialRetryPauseMs);
        if (OOQuerySerialNumber(&temp) != SPEC_SUCCESS) return false;
    }
    applyOceanModelValues(temp);
    return true;
}

// Returns true when the candidate became the current record.
bool acceptOceanCandidate(const OceanCandidate& c) {
    SpecDeviceRecord temp;
    if (!identifyOceanCandidate(c, temp)) return false;
    if (!serialSelected(temp.szSerialNumber)) return false;
    releaseReplacedRecord();
    currentRecord() = temp;
    return true;
}

std::vector<OceanCandidate> gatherOceanCandidates() {
    std::vector<OceanCandidate> candidates;
    for (int i = 0; i < kOceanCandidateIndices &&
                    static_cast<int>(candidates.size()) < kOceanMaxCandidates;
         ++i) {
        OceanCandidate c;
        if (!OOOpenInterface(i, &c.file, &c.usb)) continue;
        if (c.file == nullptr || c.usb == nullptr) {
            closeCandidate(c);
            continue;
        }
        UsbDeviceDescriptor descriptor;
        if (!OOReadDeviceDescriptor(c.usb, &descriptor) || descriptor.idVendor() == kOceanVendorId)
            candidates.push_back(c);
        else
            closeCandidate(c);
    }
    return candidates;
}

void oceanSearch() {
    for (const OceanCandidate& c : gatherOceanCandidates())
        if (!acceptOceanCandidate(c)) closeCandidate(c);
}

// Identifies one opened maker's instrument into `temp`, which is made the
// current record first (a failed identification is ended by terminating
// it): the information query and the display name.  The caller decides
// what becomes of the current record afterwards.
int identifyHidInstrument(const HidDeviceEntry& entry, uint16_t productId,
                          SpecDeviceRecord& temp) {
    SpecMW_ResetDeviceRecord(temp);
    temp.hDevice = entry.handle;
    temp.nVendorId = kMakerVendorId;
    temp.nProductId = productId;
    temp.pProtocol = &makerHidProtocol();
    temp.nConnectionType = 0;
    std::strncpy(temp.szDevicePath, entry.path.c_str(), sizeof temp.szDevicePath - 1);
    currentRecord() = temp;
    // An earlier session killed in the middle of a reply can leave the
    // instrument still sending it: those reports must not be taken for
    // the answer to the information request.
    HidDrainInput(temp.hDevice, HidReportLength(temp));

    SpecLogWrite("Setting up device info");
    const int status = HidSetupDeviceInfo(&temp);
    SpecMW_SetDisplayName(&temp);
    return status;
}

// Puts the current record back as it was when the scope began (listing and
// the serial check identify instruments through the current record).
class CurrentRecordScope {
public:
    CurrentRecordScope() : saved_(currentRecord()) {}
    ~CurrentRecordScope() { currentRecord() = saved_; }
    CurrentRecordScope(const CurrentRecordScope&) = delete;
    CurrentRecordScope& operator=(const CurrentRecordScope&) = delete;

private:
    SpecDeviceRecord saved_;
};

// With a selected serial number: identifies the `n` opened instruments of
// one product id and keeps only the one with that serial number, moved to
// entries[0]; the others are closed.  Returns 1 when it was there, else 0.
int keepSelectedHidInstrument(std::array<HidDeviceEntry, kHidMaxDevicesPerProduct>& entries,
                              int n, uint16_t productId) {
    int kept = -1;
    {
        CurrentRecordScope scope;
        for (int i = 0; i < n && i < kHidMaxDevicesPerProduct; ++i) {
            SpecDeviceRecord temp;
            const HidDeviceEntry& entry = entries[static_cast<size_t>(i)];
            if (kept < 0 && identifyHidInstrument(entry, productId, temp) == SPEC_SUCCESS &&
                serialSelected(temp.szSerialNumber))
                kept = i;
            else
                HidCloseDevice(entry.handle);
        }
    }
    if (kept < 0) return 0;
    std::swap(entries[0], entries[static_cast<size_t>(kept)]);
    return 1;
}

// Copies a record text (NUL-terminated within `fromSize`) into a field.
void copyField(char* to, size_t size, const char* from, size_t fromSize) {
    const size_t n = std::min(strnlen(from, fromSize), size - 1);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

void addListed(const SpecDeviceRecord& record, SpecExtInstrument* list, int capacity, int* count) {
    if (list != nullptr && *count < capacity) {
        SpecExtInstrument& item = list[*count];
        item = SpecExtInstrument{};
        item.nVendorId = record.nVendorId;
        item.nProductId = record.nProductId;
        copyField(item.szDisplayName, sizeof item.szDisplayName, record.szDeviceName,
                  sizeof record.szDeviceName);
        copyField(item.szSerialNumber, sizeof item.szSerialNumber, record.szSerialNumber,
                  sizeof record.szSerialNumber);
        copyField(item.szFirmwareVersion, sizeof item.szFirmwareVersion, record.szFirmwareVersion,
                  sizeof record.szFirmwareVersion);
    }
    *count += 1;
}

int wirelessPath(const char* name) {
    SpecDeviceRecord temp;
    SpecMW_ResetDeviceRecord(temp);
    temp.nVendorId = kMakerVendorId;
    temp.nProductId = static_cast<uint16_t>(wirelessProductId(name));
    temp.pProtocol = &makerHidProtocol();
    temp.nConnectionType = 1;
    releaseReplacedRecord();
    currentRecord() = temp;
    return SPEC_ERR_NOT_SUPPORTED;
}

bool currentDevicePresent() {
    const SpecDeviceRecord& record = currentRecord();
    return protocolOf(record).present(record, record.hDevice);
}

}  // namespace

int oceanAccessCode() { return PRISMORA_OCEAN_ACCESS_CODE; }

int wirelessProductId(const char* name) {
    if (name != nullptr)
        for (const WirelessName& w : kWirelessNames)
            if (std::strstr(name, w.fragment) != nullptr) return w.productId;
    return kWirelessDefaultProductId;
}

int SpecMW_Getdevices(int accessCode, const char* name, int connectionType, void** handles,
                      int* count) {
    SpecDeviceRecord& current = currentRecord();
    if (current.hDevice != nullptr) return SPEC_ERR_DEVICE_ALREADY_OPEN;
    SpecLogWrite("Inside of SpecMW_Getdevices");
    // The handle array must hold at least one entry.
    if (handles == nullptr || count == nullptr || *count < 1) return SPEC_ERR_INVALID_ARGUMENT;
    for (int i = 0; i < *count; ++i) handles[i] = nullptr;
    *count = 0;

    if (accessCode == oceanAccessCode()) oceanSearch();

    int found = 0;
    uint16_t productId = 0;
    std::array<HidDeviceEntry, kHidMaxDevicesPerProduct> entries{};
    if (connectionType == 0) {
        for (uint16_t pid : kMakerSearchOrder) {
            int n = 0;
            HidOpenDevices(pid, true, entries, &n);
            if (n > 0 && !selectedSerial().empty()) n = keepSelectedHidInstrument(entries, n, pid);
            if (n > 0) {
                found = n;
                productId = pid;
                break;
            }
        }
    } else if (connectionType == 1 || connectionType == 2) {
        return wirelessPath(name);
    }
    SpecLogf("Got this many Specs: %d", found);

    if (found > 0) {
        // Only the first instrument is kept; the others are closed again.
        for (int i = 1; i < found && i < kHidMaxDevicesPerProduct; ++i)
            HidCloseDevice(entries[static_cast<size_t>(i)].handle);
        releaseReplacedRecord();

        SpecDeviceRecord temp;
        const int status = identifyHidInstrument(entries[0], productId, temp);
        if (status != SPEC_SUCCESS) {
            if (temp.hDevice != nullptr) SpecMW_TerminateDevice(temp.hDevice);
            return status;
        }
        currentRecord() = temp;
        SpecLogWrite("Building wavelength array");
        SpecDeviceRecord& found = currentRecord();
        BuildWavelengthArray(&found);
        HidSetWavelengthCompensation(found, found.hDevice, 0);
    }

    SpecDeviceRecord& record = currentRecord();
    if (record.hDevice == nullptr) {
        record.bPresent = 0;
        return SPEC_SUCCESS;
    }
    if (!currentDevicePresent()) {
        record.bPresent = 0;
        return SPEC_SUCCESS;
    }
    record.bPresent = 1;
    MeasureTransferTiming(record);
    SpecLogf("SpecOverhead = %f", record.settings.fSpecOverhead);
    SpecLogf("TransportTime = %f", record.settings.fTransportTime);
    handles[*count] = record.hDevice;
    *count += 1;
    record.bHandleGiven = 1;
    return SPEC_SUCCESS;
}

int selectSerialNumber(const char* serial) {
    if (serial == nullptr || serial[0] == '\0') {
        selectedSerial().clear();
        return SPEC_SUCCESS;
    }
    const size_t length = strnlen(serial, kSelectableSerialSize);
    if (length >= kSelectableSerialSize) return SPEC_ERR_INVALID_ARGUMENT;
    selectedSerial().assign(serial, length);
    SpecLogf("Selected serial number %s", selectedSerial().c_str());
    return SPEC_SUCCESS;
}

int listInstruments(int accessCode, SpecExtInstrument* list, int capacity, int* count) {
    if (currentRecord().hDevice != nullptr) return SPEC_ERR_DEVICE_ALREADY_OPEN;
    if (count == nullptr || capacity < 0 || (list == nullptr && capacity > 0))
        return SPEC_ERR_INVALID_ARGUMENT;
    *count = 0;
    CurrentRecordScope scope;

    if (accessCode == oceanAccessCode()) {
        for (const OceanCandidate& c : gatherOceanCandidates()) {
            SpecDeviceRecord temp;
            if (identifyOceanCandidate(c, temp)) addListed(temp, list, capacity, count);
            closeCandidate(c);
        }
    }
    for (uint16_t pid : kMakerSearchOrder) {
        std::array<HidDeviceEntry, kHidMaxDevicesPerProduct> entries{};
        int n = 0;
        HidOpenDevices(pid, true, entries, &n);
        for (int i = 0; i < n && i < kHidMaxDevicesPerProduct; ++i) {
            const HidDeviceEntry& entry = entries[static_cast<size_t>(i)];
            SpecDeviceRecord temp;
            if (identifyHidInstrument(entry, pid, temp) == SPEC_SUCCESS)
                addListed(temp, list, capacity, count);
            HidCloseDevice(entry.handle);
        }
    }
    SpecLogf("Listed this many Specs: %d", *count);
    return SPEC_SUCCESS;
}

int SpecMW_FindDevices(char* paths, int connectionType, int* count) {
    if (count == nullptr) return SPEC_ERR_INVALID_ARGUMENT;
    if (connectionType == 1 || connectionType == 2) {
        *count = 0;
        return SPEC_SUCCESS;
    }
    if (connectionType != 0) return SPEC_SUCCESS;
    if (paths == nullptr) return SPEC_ERR_INVALID_ARGUMENT;
    *count = 0;
    for (uint16_t pid : kMakerSearchOrder) {
        std::array<HidDeviceEntry, kHidMaxDevicesPerProduct> entries{};
        int n = 0;
        HidOpenDevices(pid, false, entries, &n);
        if (n >= 1) {
            for (int i = 0; i < n && i < kHidMaxDevicesPerProduct; ++i) {
                char* slot = paths + static_cast<size_t>(i) * SPEC_DEVICE_PATH_SIZE;
                std::strncpy(slot, entries[static_cast<size_t>(i)].path.c_str(),
                             SPEC_DEVICE_PATH_SIZE - 1);
                slot[SPEC_DEVICE_PATH_SIZE - 1] = '\0';
            }
            *count = n;
            SpecLogWrite("FOUND a DEVICE");
            break;
        }
    }
    return SPEC_SUCCESS;
}

}  // namespace prismora
