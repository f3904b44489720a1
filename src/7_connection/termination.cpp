#include "7_connection/termination.h"

#include "PrismoraSDK.h"
#include "5_acquisition/spectrum_acquisition.h"
#include "1_common/log.h"
#include "2_device/device_record.h"
#include "3_transport/hid_transport.h"
#include "3_transport/ocean_transport.h"

namespace prismora {

void stopCollectionThread() {
    SpecDeviceRecord& r = currentRecord();
    const auto store = r.spDataStore.get();
    if (store) {
        store->setCollectionState(kCollectionOff);
        store->setThreadState(kThreadStopRequested);
    }
    if (r.pCollectionThread) {
        CollectionThread& t = *r.pCollectionThread;
        if (t.thread.joinable()) {
            // The thread keeps the states of the store it started with; a
            // record whose store was replaced since must stop that one too.
            // The same store is asked only once: a second request could land
            // after the thread had seen the first and ended, and would then
            // stand unanswered.
            if (t.store && t.store != store) {
                t.store->setCollectionState(kCollectionOff);
                t.store->setThreadState(kThreadStopRequested);
            }
            t.thread.join();
            // Joined: the thread has ended, whether it saw the request or
            // had stopped on its own before it came.
            if (t.store) t.store->setThreadState(kThreadEnded);
        }
        r.pCollectionThread.reset();
    }
}

void releaseDeviceHandles() {
    SpecDeviceRecord& r = currentRecord();
    if (r.nConnectionType != 0) return;
    if (r.nVendorId == kOceanVendorId) {
        OOCloseInterface(&r);
    } else if (r.hDevice) {
        HidCloseDevice(r.hDevice);
    }
    r.hDevice = nullptr;
    r.hDeviceFile = nullptr;
}

bool isCurrentHandle(void* handle) {
    const SpecDeviceRecord& r = currentRecord();
    return handle != nullptr && handle == r.hDevice;
}

int SpecMW_TerminateDevice(void* handle) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    SpecDeviceRecord& r = currentRecord();
    // A handle the host kept from an earlier connection (or any other value)
    // must not end the connection it now has.  A record whose handle the
    // host never received is still ended by any handle: the host has no
    // other way to name it.
    if (r.hDevice != nullptr && r.bHandleGiven != 0 && handle != r.hDevice)
        return SPEC_ERR_FAILED;
    stopCollectionThread();

    // The handles are released whether or not the instrument still answers:
    // releasing them needs no I/O, and a gone instrument's handles would
    // otherwise leak.  Only the record's own handles are ever closed.
    releaseDeviceHandles();

    r.hDevice = nullptr;
    r.szSerialNumber[0] = '\0';
    r.pHotPixels.reset();
    r.nHotPixelCount = 0;
    r.pWavelengths.reset();
    r.nWavelengthEntries = 0;
    SpecMW_ResetDeviceRecord(r);
    SpecLogWrite("terminating device!!!!!!!!");
    return SPEC_SUCCESS;
}

int terminateCurrentRecord() {
    SpecDeviceRecord& r = currentRecord();
    if (r.hDevice == nullptr) {
        // Nothing to close; a named wireless record is simply reset.
        stopCollectionThread();
        if (!r.vChannels.empty()) SpecMW_ResetDeviceRecord(r);
        return SPEC_SUCCESS;
    }
    return SpecMW_TerminateDevice(r.hDevice);
}

int SpecMW_GetConnectionState(void* handle, uint8_t* state) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (state == nullptr) return SPEC_ERR_INVALID_ARGUMENT;
    *state = 0;
    SpecDeviceRecord& r = currentRecord();
    if (r.bPresent == 1) {
        if (devicePresent(handle))
            *state = 1;
        else
            r.bPresent = 0;
    }
    return SPEC_SUCCESS;
}

}  // namespace prismora
