#include "drivers/driver_support.h"

#include "1_common/olx_mutex.h"
#include "7_connection/initialisation.h"
#include "2_device/model_tables.h"
#include "7_connection/termination.h"
#include "3_transport/hid_transport.h"
#include "3_transport/ocean_transport.h"

#include <array>
#include <cstdio>

namespace prismora::fuzz {

void resetLibrary() {
    terminateCurrentRecord();
    SpecMW_ResetDeviceRecord(currentRecord());
    setHighResolutionMode(1);
    setUseDarkPixelCorrection(1);
}

void* openMakerInstrument(uint16_t productId) {
    std::array<HidDeviceEntry, kHidMaxDevicesPerProduct> entries{};
    int count = 0;
    HidOpenDevices(productId, true, entries, &count);
    if (count < 1 || entries[0].handle == nullptr) return nullptr;
    for (int i = 1; i < count && i < kHidMaxDevicesPerProduct; ++i)
        HidCloseDevice(entries[static_cast<size_t>(i)].handle);
    SpecDeviceRecord& r = currentRecord();
    SpecMW_ResetDeviceRecord(r);
    r.hDevice = entries[0].handle;
    r.nVendorId = kMakerVendor;
    r.nProductId = productId;
    std::snprintf(r.szDevicePath, sizeof r.szDevicePath, "%s", entries[0].path.c_str());
    return r.hDevice;
}

void* openOceanInstrument(uint16_t productId) {
    void* file = nullptr;
    void* usb = nullptr;
    if (!OOOpenInterface(0, &file, &usb) || usb == nullptr) return nullptr;
    SpecDeviceRecord& r = currentRecord();
    SpecMW_ResetDeviceRecord(r);
    r.hDevice = usb;
    r.hDeviceFile = file;
    r.bPresent = 1;
    r.nVendorId = kOceanVendor;
    r.nProductId = productId;
    r.nCommandEndpoint = r.nReplyEndpoint = r.nSpectrumEndpoint = r.nSpectrumEndpoint2 =
        0xFFFFFFFFu;
    if (const OOModelEntry* row = findOceanModel(productId)) {
        r.nCommandEndpoint = row->nCommandEndpoint;
        r.nReplyEndpoint = row->nReplyEndpoint;
        r.nSpectrumEndpoint = row->nSpectrumEndpoint;
        r.nSpectrumEndpoint2 = row->nSpectrumEndpoint2;
    }
    return usb;
}

int initialiseWithoutCollection(void* handle) {
    if (!SpecDeviceLock().TryLock(kExportLockLimitMs)) return SPEC_ERR_LOCK_TIMEOUT;
    const int status = InitializeDevice(handle);
    stopCollectionThread();
    SpecDeviceLock().Unlock();
    return status;
}

}  // namespace prismora::fuzz
