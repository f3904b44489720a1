#include "7_connection/termination.h"

#include "PrismoraSDK.h"
#include "5_acquisition/spectrum_acquisition.h"
#include "1_common/log.h"
#include "2_device/device_record.h"
#include "3_transport/hid_transport.h"
#include "3_transport/ocean_transport.h"

namespace prismora {

void stopCollectionThread() {
    SpecDeviceRecord& record = currentRecord();
    const auto store = record.spDataStore.get();
    const std::shared_ptr<BackgroundCollection> unit = std::move(record.pCollectionThread);
    record.pCollectionThread.reset();
    // The collection follows the store it started with; a record whose
    // store was replaced since has that one stopped too.  Each store is
    // asked once: a second request could land after the thread had seen
    // the first and ended, and would then stand unanswered.
    if (store && (!unit || unit->store() != store)) store->requestStop();
    if (unit) unit->stop();
}

void releaseDeviceHandles() {
    SpecDeviceRecord& record = currentRecord();
    if (record.nConnectionType != 0) return;
    if (record.nVendorId == kOceanVendorId) {
        OOCloseInterface(&record);
    } else if (record.hDevice) {
        HidCloseDevice(record.hDevice);
    }
    record.hDevice = nullptr;
    record.hDeviceFile = nullptr;
}

bool isCurrentHandle(void* handle) {
    const SpecDeviceRecord& record = currentRecord();
    return handle != nullptr && handle == record.hDevice;
}

int SpecMW_TerminateDevice(void* handle) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    SpecDeviceRecord& record = currentRecord();
    // A handle the host kept from an earlier connection (or any other value)
    // must not end the connection it now has.  A record whose handle the
    // host never received is still ended by any handle: the host has no
    // other way to name it.
    if (record.hDevice != nullptr && record.bHandleGiven != 0 && handle != record.hDevice)
        return SPEC_ERR_FAILED;
    stopCollectionThread();

    // The handles are released whether or not the instrument still answers:
    // releasing them needs no I/O, and a gone instrument's handles would
    // otherwise leak.  Only the record's own handles are ever closed.
    releaseDeviceHandles();

    record.hDevice = nullptr;
    record.szSerialNumber[0] = '\0';
    record.pHotPixels.reset();
    record.nHotPixelCount = 0;
    record.pWavelengths.reset();
    record.nWavelengthEntries = 0;
    SpecMW_ResetDeviceRecord(record);
    SpecLogWrite("terminating device!!!!!!!!");
    return SPEC_SUCCESS;
}

int terminateCurrentRecord() {
    SpecDeviceRecord& record = currentRecord();
    if (record.hDevice == nullptr) {
        // Nothing to close; a named wireless record is simply reset.
        stopCollectionThread();
        if (!record.vChannels.empty()) SpecMW_ResetDeviceRecord(record);
        return SPEC_SUCCESS;
    }
    return SpecMW_TerminateDevice(record.hDevice);
}

int SpecMW_GetConnectionState(void* handle, uint8_t* state) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (state == nullptr) return SPEC_ERR_INVALID_ARGUMENT;
    *state = 0;
    SpecDeviceRecord& record = currentRecord();
    if (record.bPresent == 1) {
        if (devicePresent(record, handle))
            *state = 1;
        else
            record.bPresent = 0;
    }
    return SPEC_SUCCESS;
}

}  // namespace prismora
