#include "PrismoraSDK.h"
#include "8_api/export_frame.h"
#include "1_common/olx_mutex.h"
#include "1_common/clock.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>

namespace prismora {
namespace {

using test::findLine;
using test::LogCapture;

// Holds SpecDeviceLock on another thread for the life of the object.
class DeviceLockHolder {
public:
    DeviceLockHolder() {
        thread_ = std::thread([this] {
            SpecDeviceLock().TryLock(1000);
            held_ = true;
            while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            SpecDeviceLock().Unlock();
        });
        while (!held_) std::this_thread::yield();
    }
    ~DeviceLockHolder() {
        release_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> held_{false}, release_{false};
    std::thread thread_;
};

void* const kHandle = reinterpret_cast<void*>(0x1);

TEST(ExportFrame, LifecycleExports) {
    LogCapture log;
    EXPECT_EQ(Spec_Init(), SPEC_SUCCESS);
    EXPECT_EQ(Spec_Uninit(), SPEC_SUCCESS);
    EXPECT_EQ(Spec_Init(), SPEC_SUCCESS);
    int major = 0, minor = 0;
    EXPECT_EQ(Spec_GetDLLVersion(&major, &minor), SPEC_SUCCESS);
    const auto lines = log.lines();
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 5);
    EXPECT_EQ(lines, (std::vector<std::string>{"Spec_Init", "Spec_Uninit", "Spec_Init"}))
        << "the version query writes no log line and takes no lock";
}

void logA(const char*) {}
void logB(const char*) {}

TEST(ExportFrame, LogFunctionSlotReturnsThePreviousPointerAndLoggingStaysOnStdout) {
    EXPECT_EQ(Spec_Log_SetFunc(&logA), nullptr);
    EXPECT_EQ(Spec_Log_SetFunc(&logB), &logA);
    LogCapture log;
    Spec_Init();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Spec_Init"});
}

TEST(ExportFrame, CommonWrapperLogsNameThenLockLinesAroundTheWorker) {
    LogCapture log;
    int scans = 0;
    EXPECT_EQ(Spec_GetScansToAverage(kHandle, &scans), SPEC_SUCCESS);
    const auto lines = log.lines();
    const std::string id = std::to_string(currentThreadId());
    EXPECT_EQ(lines, (std::vector<std::string>{"Spec_GetScansToAverage", " Locking Thread ID " + id,
                                               " Un Locking Thread ID " + id}));
}

TEST(ExportFrame, WorkerThatThrowsGivesFailedAndReleasesTheLock) {
    EXPECT_EQ(deviceExport("Thrower", []() -> int { throw std::bad_alloc(); }), SPEC_ERR_FAILED);
    EXPECT_EQ(deviceExport("Thrower", []() -> int { throw std::runtime_error("x"); }),
              SPEC_ERR_FAILED);
    ASSERT_TRUE(SpecDeviceLock().TryLock(0)) << "lock released after the exception";
    SpecDeviceLock().Unlock();
}

// Every locking export, called while another thread holds the device lock,
// answers without touching its outputs.  Sentinel values show whether an
// output was written.
struct LockedCase {
    const char* name;
    std::function<int()> call;
    int expected;
};

TEST(ExportFrame, LockTimeoutLeavesOutputsUntouchedExceptThePreLockGetters) {
    ASSERT_TRUE(clock::setTimeScale(0.0005));  // 20 000 ms become 10 ms
    constexpr int kSentinel = 777;
    int i = kSentinel, i2 = kSentinel;
    unsigned short u16 = kSentinel;
    unsigned char byte = 77;
    double d = 7.5;
    char text[64];
    std::strcpy(text, "untouched");
    double values[8] = {7.5};
    int64_t ts = kSentinel;
    unsigned int ucount = 8;
    int channels[8] = {kSentinel};
    void* handles[1] = {kHandle};
    int count = 1;
    SpecDeviceSettings settings{};
    settings.nMinSampleTime = kSentinel;
    SpecHLSampleParams params{};
    const double wanted[1] = {500.0};

    const std::vector<LockedCase> cases = {
        {"GetDevices", [&] { return Spec_GetDevices(0, nullptr, 0, handles, &count); }, -7},
        {"InitializeDevice", [&] { return Spec_InitializeDevice(kHandle); }, -7},
        {"TerminateDevice", [&] { return Spec_TerminateDevice(kHandle); }, -7},
        {"GetConnectionState", [&] { return Spec_GetConnectionState(kHandle, &byte); }, -7},
        {"GetSpectra", [&] { return Spec_GetSpectra(kHandle, values); }, -7},
        {"GetDarkSpectra", [&] { return Spec_GetDarkSpectra(kHandle, values); }, -7},
        {"GetWavelengths", [&] { return Spec_GetWavelengths(kHandle, values); }, -7},
        {"GetProductID", [&] { return Spec_GetProductID(kHandle, &u16); }, -7},
        {"GetDeviceName", [&] { return Spec_GetDeviceName(kHandle, text); }, -7},
        {"GetSerialNumber", [&] { return Spec_GetSerialNumber(kHandle, text); }, -7},
        {"GetFirmwareVersion", [&] { return Spec_GetFirmwareVersion(kHandle, text); }, -7},
        {"GetIsUV_VIS", [&] { return Spec_GetIsUV_VIS(kHandle, &byte); }, -7},
        {"GetNumberOfPixels", [&] { return Spec_GetNumberOfPixels(kHandle, &i); }, -7},
        {"GetMaximumIntensity", [&] { return Spec_GetMaximumIntensity(kHandle, &i); }, -7},
        {"GetDeviceSettings", [&] { return Spec_GetDeviceSettings(kHandle, &settings); }, -7},
        {"SetScansToAverage", [&] { return Spec_SetScansToAverage(kHandle, 3); }, -7},
        {"GetScansToAverage", [&] { return Spec_GetScansToAverage(kHandle, &i); }, -7},
        {"GetMinMaxScans", [&] { return Spec_GetMinMaxScansToAverage(kHandle, &i, &i2); }, -7},
        {"SetBoxcarWidth", [&] { return Spec_SetBoxcarWidth(kHandle, 3); }, -7},
        {"GetBoxcarWidth", [&] { return Spec_GetBoxcarWidth(kHandle, &i); }, -7},
        {"GetMinMaxBoxcar", [&] { return Spec_GetMinMaxBoxcarWidth(kHandle, &i, &i2); }, -7},
        {"SetWavelengthComp", [&] { return Spec_SetWavelengthCompensation(kHandle, 1); }, -7},
        {"GetWavelengthComp", [&] { return Spec_GetWavelengthCompensation(kHandle, &byte); }, -7},
        {"SetHighRes", [&] { return Spec_SetPrismoraHighResolutionMode(0); }, -7},
        {"GetHighRes", [&] { return Spec_GetPrismoraHighResolutionMode(&byte); }, -7},
        {"SetDarkCorr", [&] { return Spec_SetUseDarkPixelCorrection(0); }, -7},
        {"GetDarkCorr", [&] { return Spec_GetUseDarkPixelCorrection(&byte); }, -7},
        {"SetIntegrationTime", [&] { return Spec_SetIntegrationTime(kHandle, 50000); }, -7},
        {"GetIntegrationTime", [&] { return Spec_GetIntegrationTime(kHandle, &i); }, -7},
        {"SetStrobeEnable", [&] { return Spec_SetStrobeEnable(kHandle, 1); }, -7},
        {"CalibrationModeChanged", [&] { return Spec_CalibrationModeChanged(kHandle, 1); }, 0},
        {"SetLED", [&] { return Spec_SetLED(kHandle, 10); }, -7},
        {"GetLED", [&] { return Spec_GetLED(kHandle, &i); }, -7},
        {"SetLEDWavelength", [&] { return Spec_SetLEDWavelength(kHandle, 405.0); }, -7},
        {"GetLEDWavelength", [&] { return Spec_GetLEDWavelength(kHandle, &d); }, -7},
        {"SetLampTimer", [&] { return Spec_SetLampPowerOffTimer(kHandle, 10); }, -7},
        {"SetActiveChannel", [&] { return Spec_SetActiveChannel(kHandle, 1); }, -7},
        {"GetActiveChannel", [&] { return Spec_GetActiveChannel(kHandle, &i); }, -7},
        {"SetCalState", [&] { return Spec_SetActiveChannelCalibrationState(kHandle, 1); }, -7},
        {"GetCalState", [&] { return Spec_GetActiveChannelCalibrationState(kHandle, &byte); }, -7},
        {"ResetCalStates", [&] { return Spec_ResetAllChannelCalibrationStates(); }, -7},
        {"GetChannels", [&] { return Spec_GetChannelsSupported(kHandle, channels, &ucount); }, -7},
        {"NewSessionReset", [&] { return Spec_NewSessionReset(); }, -7},
        {"StartBluetooth", [&] { return Spec_StartBluetoothDiscovery(); }, -7},
        {"StopBluetooth", [&] { return Spec_StopBluetoothDiscovery(); }, -7},
        {"RegisterNotification", [&] { return Spec_RegisterNotificationCallback(nullptr, nullptr); }, -7},
        {"TakeDark", [&] { return SpecHL_TakeDarkSample(kHandle, &params, false, false); }, -7},
        {"TakeDarkFull", [&] { return SpecHL_TakeDarkSampleFullParams(kHandle, 900, 400, 1, 50, 0, false, false); }, -7},
        {"SetRef", [&] { return SpecHL_SetRefSample(kHandle, &params, false); }, -7},
        {"SetRefFull", [&] { return SpecHL_SetRefSampleFullParams(kHandle, 900, 400, 1, 50, 0, false); }, -7},
        {"CalibrateIntensity", [&] { return SpecHL_CalibrateIntensity(kHandle); }, 0},
        {"ScaleDark", [&] { return SpecHL_ScaleDarkSampleTimeToRef(kHandle); }, -7},
        {"Calibrated", [&] { return SpecHL_GetCalibratedSpectra(kHandle, &params, true, 0, values, &i); }, -7},
        {"CalibratedFull", [&] { return SpecHL_GetCalibratedSpectraFullParams(kHandle, 900, 400, 1, 50, 0, true, 0, values, &i); }, -7},
        {"Single", [&] { return SpecHL_GetCalibratedSingleValues(kHandle, &params, true, 0, wanted, 1, values); }, -7},
        {"SingleFull", [&] { return SpecHL_GetCalibratedSingleValuesFullParams(kHandle, 900, 400, 1, 50, 0, true, 0, wanted, 1, values); }, -7},
        {"Search", [&] { return SpecHL_FindOptimalSampleTime(kHandle, &params, &i, nullptr); }, -7},
        {"SearchFull", [&] { return SpecHL_FindOptimalSampleTimeFullParams(kHandle, 900, 400, 1, 50, 0, &i, nullptr); }, -7},
        {"ThreadFunction", [&] { return SpecHL_GetCalibratedSpectraThreadFunction(kHandle, true, &i); }, -7},
    };

    DeviceLockHolder holder;
    for (const LockedCase& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.name;
        EXPECT_EQ(i, kSentinel) << c.name;
        EXPECT_EQ(i2, kSentinel) << c.name;
        EXPECT_EQ(u16, kSentinel) << c.name;
        EXPECT_EQ(byte, 77) << c.name;
        EXPECT_EQ(d, 7.5) << c.name;
        EXPECT_STREQ(text, "untouched") << c.name;
        EXPECT_EQ(values[0], 7.5) << c.name;
        EXPECT_EQ(ucount, 8u) << c.name;
        EXPECT_EQ(channels[0], kSentinel) << c.name;
        EXPECT_EQ(handles[0], kHandle) << c.name;
        EXPECT_EQ(count, 1) << c.name;
        EXPECT_EQ(settings.nMinSampleTime, kSentinel) << c.name;
    }
    EXPECT_EQ(Spec_GetDevice(0, nullptr, 0), nullptr);

    // The three getters that write -1 before they try the lock.
    EXPECT_EQ(Spec_GetMinSampleTime(kHandle, &i), SPEC_ERR_LOCK_TIMEOUT);
    EXPECT_EQ(i, -1);
    i = kSentinel;
    EXPECT_EQ(Spec_GetMaxSampleTime(kHandle, &i), SPEC_ERR_LOCK_TIMEOUT);
    EXPECT_EQ(i, -1);
    EXPECT_EQ(Spec_GetCalculatedDarkMaxCount(kHandle, &d), SPEC_ERR_LOCK_TIMEOUT);
    EXPECT_EQ(d, -1.0);

    // The store reader takes no device lock.
    EXPECT_EQ(SpecHL_GetCalibratedSpectraFromStore(kHandle, values, &i, &ts), SPEC_SUCCESS);
    EXPECT_EQ(i, 0);
}

TEST(ExportFrame, GetDeviceLogsBothNamesAndReturnsNullWhenTheLockIsNotObtained) {
    ASSERT_TRUE(clock::setTimeScale(0.0005));
    DeviceLockHolder holder;
    LogCapture log;
    EXPECT_EQ(Spec_GetDevice(0, nullptr, 0), nullptr);
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Spec_GetDevice");
    EXPECT_EQ(lines[1], "Spec_GetDevices");
}

TEST(ExportFrame, CalibrationModeChangedChecksItsHandleBeforeLocking) {
    LogCapture log;
    EXPECT_EQ(Spec_CalibrationModeChanged(nullptr, 1), SPEC_ERR_FAILED);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Spec_CalibrationModeChanged"});
}

TEST(ExportFrame, FullParamsFormsLogTheirOwnNameThenThePlainExport) {
    LogCapture log;
    SpecHL_TakeDarkSampleFullParams(nullptr, 900, 400, 1, 50, 0, false, false);
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "SpecHL_TakeDarkSampleFullParams");
    EXPECT_EQ(lines[1], "SpecHL_TakeDarkSample");
}

TEST(ExportFrame, ScaleDarkSampleTimeToRefWritesNoNameLine) {
    LogCapture log;
    SpecHL_ScaleDarkSampleTimeToRef(kHandle);
    const auto lines = log.lines();
    EXPECT_EQ(findLine(lines, "SpecHL_ScaleDarkSampleTimeToRef"), -1);
    EXPECT_EQ(lines.size(), 2u) << "only the two lock lines";
}

}  // namespace
}  // namespace prismora
