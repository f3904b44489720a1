// Library statuses as the tool reports them: a short text, the status name,
// and the tool's exit code for each.
#pragma once

#include <stdexcept>
#include <string>

namespace prismora::cli {

// Exit codes of the prismora tool; one per kind of failure.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailed = 1,             // SPEC_ERR_FAILED (-1)
    kExitUsage = 2,              // bad command line
    kExitNoInstrument = 3,       // discovery found nothing
    kExitOffline = 4,            // SPEC_ERR_DEVICE_OFFLINE (-3)
    kExitTimeout = 5,            // SPEC_ERR_TIMEOUT (1460), SPEC_ERR_WAIT_TIMEOUT (-12),
                                 // SPEC_ERR_TRIGGER_TIMEOUT (-22)
    kExitUsbTransfer = 6,        // SPEC_ERR_USB_TRANSFER (1)
    kExitInvalidArgument = 7,    // SPEC_ERR_INVALID_ARGUMENT (-6)
    kExitLockTimeout = 8,        // SPEC_ERR_LOCK_TIMEOUT (-7)
    kExitNotSupported = 9,       // SPEC_ERR_NOT_SUPPORTED (-11)
    kExitAlreadyOpen = 10,       // SPEC_ERR_DEVICE_ALREADY_OPEN (-2)
    kExitAlreadyInitialized = 11,  // SPEC_ERR_ALREADY_INITIALIZED (-4)
    kExitCollectionStopped = 12,   // SPEC_ERR_COLLECTION_STOPPED (-8)
    kExitSystemError = 13,       // another positive status: an operating-system error
    kExitOutput = 14,            // an output file could not be written
    kExitCancelled = 15,         // no answer at a prompt, or interrupted
    kExitProblemsFound = 16,     // doctor: something stands in the way
    kExitUnknownStatus = 17,     // a status this tool does not know
    kExitNoData = 18,            // the measurement gave no usable values
    kExitNoChannel = 19,         // the model has no channel for the mode asked for
    kExitCalibrationStale = 20,  // a setting changed since the blank
};

struct StatusDescription {
    const char* name;  // "SPEC_ERR_DEVICE_OFFLINE"; "" for an operating-system error
    std::string text;  // "device offline"
    int exitCode;
};

StatusDescription describeStatus(int status);

// "device offline (-3)", "timed out (1460)".
std::string statusMessage(int status);

// A failure that ends the command: the one-line message for stderr and the
// exit code.
class CliError : public std::runtime_error {
public:
    CliError(int exitCode, const std::string& message)
        : std::runtime_error(message), exitCode_(exitCode) {}
    int exitCode() const { return exitCode_; }

private:
    int exitCode_;
};

// Throws CliError("<what>: <status message>") unless status is SPEC_SUCCESS.
void check(int status, const std::string& what);

}  // namespace prismora::cli
