#include "drivers/driver_support.h"
#include "scripted/records.h"

#include "1_common/olx_mutex.h"
#include "7_connection/initialisation.h"
#include "7_connection/termination.h"
#include "3_transport/hid_transport.h"
#include "3_transport/ocean_transport.h"

#include <array>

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
    scripted::makeCurrentHidRecord(entries[0].handle, productId, entries[0].path);
    return entries[0].handle;
}

void* openOceanInstrument(uint16_t productId) {
    void* file = nullptr;
    void* usb = nullptr;
    if (!OOOpenInterface(0, &file, &usb) || usb == nullptr) return nullptr;
    scripted::makeCurrentOceanRecord(usb, kOceanVendor, productId);
    currentRecord().hDeviceFile = file;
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
