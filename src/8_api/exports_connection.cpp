// Connection exports: discovery, initialisation, termination, connection
// state and the wireless entry points (which answer "not supported").
#include "PrismoraSDK.h"
#include "8_api/export_frame.h"
#include "1_common/wait_cancel.h"
#include "7_connection/discovery.h"
#include "7_connection/initialisation.h"
#include "7_connection/termination.h"

using namespace prismora;

extern "C" {

SPEC_API int Spec_GetDevices(int accessCode, const char* name, int connectionType,
                             void** handles, int* count) {
    return deviceExport("Spec_GetDevices", [&] {
        return SpecMW_Getdevices(accessCode, name, connectionType, handles, count);
    });
}

SPEC_API void* Spec_GetDevice(int accessCode, const char* name, int connectionType) {
    guarded(0, [] {
        SpecLogWrite("Spec_GetDevice");
        return 0;
    });
    void* handles[1] = {nullptr};
    int count = 1;
    const int status = deviceExport("Spec_GetDevices", [&] {
        return SpecMW_Getdevices(accessCode, name, connectionType, handles, &count);
    });
    return status == SPEC_SUCCESS && count > 0 ? handles[0] : nullptr;
}

SPEC_API int Spec_FindDevices(char* paths, int connectionType, int* count) {
    guarded(0, [] {
        SpecLogWrite("Spec_FindDevices");
        return 0;
    });
    return lockedCall(SpecDiscoveryLock(), SPEC_ERR_LOCK_TIMEOUT,
                      [&] { return SpecMW_FindDevices(paths, connectionType, count); });
}

SPEC_API int Spec_StartBluetoothDiscovery(void) {
    return deviceExport("Spec_StartBluetoothDiscovery", [] { return SPEC_ERR_NOT_SUPPORTED; });
}

SPEC_API int Spec_StopBluetoothDiscovery(void) {
    return deviceExport("Spec_StopBluetoothDiscovery", [] { return SPEC_SUCCESS; });
}

SPEC_API int Spec_RegisterNotificationCallback(SpecNotificationCallback /*callback*/,
                                               void* /*context*/) {
    return deviceExport("Spec_RegisterNotificationCallback",
                        [] { return SPEC_ERR_NOT_SUPPORTED; });
}

SPEC_API int Spec_InitializeDevice(void* handle) {
    return deviceExport("Spec_InitializeDevice", [&] { return InitializeDevice(handle); });
}

SPEC_API int Spec_TerminateDevice(void* handle) {
    // A request waiting for a trigger holds the lock: it is ended first.
    waits::endWaits();
    return deviceExport("Spec_TerminateDevice", [&] { return SpecMW_TerminateDevice(handle); });
}

SPEC_API int SpecExt_TerminateCurrentDevice(void) {
    waits::endWaits();
    return deviceExport("SpecExt_TerminateCurrentDevice", [] { return terminateCurrentRecord(); });
}

SPEC_API int SpecExt_ListInstruments(int accessCode, SpecExtInstrument* list, int capacity,
                                     int* count) {
    return deviceExport("SpecExt_ListInstruments",
                        [&] { return listInstruments(accessCode, list, capacity, count); });
}

SPEC_API int SpecExt_SelectSerialNumber(const char* serial) {
    return deviceExport("SpecExt_SelectSerialNumber", [&] { return selectSerialNumber(serial); });
}

SPEC_API int Spec_GetConnectionState(void* handle, unsigned char* state) {
    return deviceExport("Spec_GetConnectionState",
                        [&] { return SpecMW_GetConnectionState(handle, state); });
}

}  // extern "C"
