#include "prismora/system/status.h"

#include "PrismoraSDK.h"

#include <cstring>

namespace prismora::cli {

StatusDescription describeStatus(int status) {
    switch (status) {
    case SPEC_SUCCESS: return {"SPEC_SUCCESS", "success", kExitOk};
    case SPEC_ERR_FAILED: return {"SPEC_ERR_FAILED", "failed", kExitFailed};
    case SPEC_ERR_DEVICE_ALREADY_OPEN:
        return {"SPEC_ERR_DEVICE_ALREADY_OPEN", "device already open", kExitAlreadyOpen};
    case SPEC_ERR_DEVICE_OFFLINE:
        return {"SPEC_ERR_DEVICE_OFFLINE", "device offline", kExitOffline};
    case SPEC_ERR_ALREADY_INITIALIZED:
        return {"SPEC_ERR_ALREADY_INITIALIZED", "already initialised", kExitAlreadyInitialized};
    case SPEC_ERR_INVALID_ARGUMENT:
        return {"SPEC_ERR_INVALID_ARGUMENT", "invalid argument", kExitInvalidArgument};
    case SPEC_ERR_LOCK_TIMEOUT:
        return {"SPEC_ERR_LOCK_TIMEOUT", "device busy, lock timed out", kExitLockTimeout};
    case SPEC_ERR_COLLECTION_STOPPED:
        return {"SPEC_ERR_COLLECTION_STOPPED", "collection stopped", kExitCollectionStopped};
    case SPEC_ERR_NOT_SUPPORTED:
        return {"SPEC_ERR_NOT_SUPPORTED", "not supported", kExitNotSupported};
    case SPEC_ERR_WAIT_TIMEOUT:
        return {"SPEC_ERR_WAIT_TIMEOUT", "no new spectrum in time", kExitTimeout};
    case SPEC_ERR_CORRECTIONS_DIFFER:
        return {"SPEC_ERR_CORRECTIONS_DIFFER",
                "dark or reference taken under other detector corrections",
                kExitCalibrationStale};
    case SPEC_ERR_TRIGGER_TIMEOUT:
        return {"SPEC_ERR_TRIGGER_TIMEOUT", "no trigger within the trigger time-out", kExitTimeout};
    case SPEC_ERR_TRIGGER_WAIT_ENDED:
        return {"SPEC_ERR_TRIGGER_WAIT_ENDED", "the wait for a trigger was ended", kExitCancelled};
    case SPEC_ERR_USB_TRANSFER:
        return {"SPEC_ERR_USB_TRANSFER", "USB transfer failed", kExitUsbTransfer};
    case SPEC_ERR_TIMEOUT: return {"SPEC_ERR_TIMEOUT", "timed out", kExitTimeout};
    default: break;
    }
    if (status > 0) {
        return {"", std::string("system error: ") + std::strerror(status), kExitSystemError};
    }
    return {"", "unknown status", kExitUnknownStatus};
}

std::string statusMessage(int status) {
    return describeStatus(status).text + " (" + std::to_string(status) + ")";
}

void check(int status, const std::string& what) {
    if (status == SPEC_SUCCESS) return;
    throw CliError(describeStatus(status).exitCode, what + ": " + statusMessage(status));
}

}  // namespace prismora::cli
