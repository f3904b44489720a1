// Bad host input: null pointers, zero and short capacities, negative counts,
// NaN and infinite wavelengths and windows, out-of-range channels,
// selectors, times and levels, for every export that takes such an
// argument.  Each call returns a status (the documented one where there is
// one) and crashes nothing; afterwards the connection still measures.  Run
// against a maker's instrument and an Ocean Optics one, each case on a
// fresh connection.
#include "reliability/reliability_support.h"

#include "PrismoraSim.h"
#include "support/sim_scope.h"

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace prismora::reliability {
namespace {

// Passed to each SimScope, and again to the simulator after its reset. The scale multiplies
// simulated time, so a 50 s integration takes about 50 ms of real time at 0.001, and the whole
// table can run against every model.
constexpr double kTimeScale = 0.001;
// Switches off the comparison with an exact status for one case. The status must still pass
// isLibraryStatus, so a case marked kAny fails on an undocumented value. INT_MIN itself therefore
// cannot be used as an expected status.
constexpr int kAny = INT_MIN;  // any documented status
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Spec_GetSpectra and Spec_GetWavelengths are given an array without a capacity, so the buffer has
// to hold a full spectrum of the largest model. Several cases also pass the literal 4096 as the
// capacity of this buffer. If this constant is lowered, those literals must be lowered too, or
// they would promise the library more room than there is.
constexpr size_t kValues = 4096;  // more than any model's pixel count

// What one case works with, built anew for each pass of the test loop. The test fills in device
// and pixels after discovery. The struct does not own the handle: nothing is released when it goes
// out of scope, and a case may end the connection itself and leave the old pointer value here.
struct Context {
    void* device = nullptr;
    int pixels = 0;
    // Written with parentheses on purpose of meaning: the braced form {kValues} would make a
    // vector with the single element 4096.0 instead of 4096 zeros, and the library would write
    // past its end.
    std::vector<double> values = std::vector<double>(kValues);
};

// One row of the table: the call makes the bad request on the open connection and returns the
// status to be judged. A case that makes several calls has to check the others itself, because the
// test sees just the returned one.
struct Case {
    // Labels the failure trace and the watchdog, so it should identify the export and the bad
    // argument without further context.
    const char* name;
    std::function<int(Context&)> call;
    int expected;  // a status, or kAny
};

// An ordinary parameter block that is valid by default: 350 to 900 nm, 30 ms, smoothing 1, one
// sample. A case overrides just the value it wants to spoil, so a rejection can be put down to
// that value. For example, params(350, 900, -1, 1) is wrong in its sample time alone.
SpecHLSampleParams params(double minNm = 350.0, double maxNm = 900.0, int sampleTimeMs = 30,
                          int smoothing = 1) {
    // The braces zero the whole struct, so a field not set below reaches the library as zero and
    // not as an indeterminate value.
    SpecHLSampleParams p{};
    p.nSampleTime = sampleTimeMs;
    p.nWavelengthSmoothing = smoothing;
    p.nSamplesToAverage = 1;
    p.fWavelengthRangeMin = minNm;
    p.fWavelengthRangeMax = maxNm;
    return p;
}

// A calibrated spectrum over this window: its status; the count must be
// that of the window (no pixel, or every pixel).
int calibratedOver(Context& c, double minNm, double maxNm, bool everyPixel) {
    // NaN, infinite and reversed limits are passed on unchanged. A comparison with NaN is false,
    // so no pixel lies inside a NaN window and the count must be 0. From minus to plus infinity
    // every pixel lies inside, and the count must equal c.pixels.
    const SpecHLSampleParams p = params(minNm, maxNm);
    // Goes in as the capacity of the buffer and comes back as the number of values, so it must be
    // set before the call.
    int count = static_cast<int>(c.values.size());
    const int status = SpecHL_GetCalibratedSpectra(c.device, &p, false, 0, c.values.data(), &count);
    // The count is judged on success alone. After a failure the returned status already fails the
    // case, as the window cases that use this helper expect SPEC_SUCCESS.
    if (status == SPEC_SUCCESS) {
        EXPECT_EQ(count, everyPixel ? c.pixels : 0);
    }
    return status;
}

// The table is built on the first call and then shared by all model instances. Its lambdas capture
// nothing and receive what they need through Context, so a row holds no state from one model to
// the next. New rows should keep to this, and should put back any setting that is not tied to the
// connection.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        // --- connection -----------------------------------------------------
        {"InitializeDevice null", [](Context&) { return Spec_InitializeDevice(nullptr); }, SPEC_ERR_FAILED},
        {"TerminateDevice null", [](Context&) { return Spec_TerminateDevice(nullptr); }, SPEC_ERR_FAILED},
        {"GetConnectionState null state", [](Context& c) { return Spec_GetConnectionState(c.device, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetConnectionState null handle", [](Context&) { unsigned char s = 7; return Spec_GetConnectionState(nullptr, &s); }, SPEC_ERR_FAILED},
        {"GetDevices while current", [](Context&) { int n = 1; return Spec_GetDevices(kAccessCode, nullptr, 0, nullptr, &n); }, SPEC_ERR_DEVICE_ALREADY_OPEN},
        {"FindDevices null paths", [](Context&) { int n = 0; return Spec_FindDevices(nullptr, 0, &n); }, SPEC_ERR_INVALID_ARGUMENT},
        {"FindDevices null count", [](Context&) { char p[SPEC_MAX_FOUND_DEVICES * SPEC_DEVICE_PATH_SIZE]; return Spec_FindDevices(p, 0, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"FindDevices odd type", [](Context&) { int n = 3; return Spec_FindDevices(nullptr, -9, &n); }, SPEC_SUCCESS},
        {"RegisterNotificationCallback null", [](Context&) { return Spec_RegisterNotificationCallback(nullptr, nullptr); }, SPEC_ERR_NOT_SUPPORTED},
        {"GetDLLVersion null", [](Context&) { return Spec_GetDLLVersion(nullptr, nullptr); }, SPEC_SUCCESS},
        // --- identity and settings: null outputs --------------------------------
        {"GetProductID null", [](Context& c) { return Spec_GetProductID(c.device, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetDeviceName null", [](Context& c) { return Spec_GetDeviceName(c.device, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetSerialNumber null", [](Context& c) { return Spec_GetSerialNumber(c.device, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetFirmwareVersion null", [](Context& c) { return Spec_GetFirmwareVersion(c.device, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetIsUV_VIS null", [](Context& c) { return Spec_GetIsUV_VIS(c.device, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetNumberOfPixels null", [](Context& c) { return Spec_GetNumberOfPixels(c.device, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetMaximumIntensity null", [](Context& c) { return Spec_GetMaximumIntensity(c.device, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetMinSampleTime null", [](Context& c) { return Spec_GetMinSampleTime(c.device, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetMaxSampleTime null", [](Context& c) { return Spec_GetMaxSampleTime(c.device, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetCalculatedDarkMaxCount null", [](Context& c) { return Spec_GetCalculatedDarkMaxCount(c.device, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetDeviceSettings null", [](Context& c) { return Spec_GetDeviceSettings(c.device, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetScansToAverage null", [](Context& c) { return Spec_GetScansToAverage(c.device, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetMinMaxScansToAverage null", [](Context& c) { int a = 0; return Spec_GetMinMaxScansToAverage(c.device, &a, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetBoxcarWidth null", [](Context& c) { return Spec_GetBoxcarWidth(c.device, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetMinMaxBoxcarWidth null", [](Context& c) { int a = 0; return Spec_GetMinMaxBoxcarWidth(c.device, nullptr, &a); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetWavelengthCompensation null", [](Context& c) { return Spec_GetWavelengthCompensation(c.device, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetPrismoraHighResolutionMode null", [](Context&) { return Spec_GetPrismoraHighResolutionMode(nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetUseDarkPixelCorrection null", [](Context&) { return Spec_GetUseDarkPixelCorrection(nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetIntegrationTime null", [](Context& c) { return Spec_GetIntegrationTime(c.device, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetLED null", [](Context& c) { return Spec_GetLED(c.device, nullptr); }, SPEC_ERR_FAILED},
        {"GetLEDWavelength null", [](Context& c) { return Spec_GetLEDWavelength(c.device, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetActiveChannel null", [](Context& c) { return Spec_GetActiveChannel(c.device, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetActiveChannelCalibrationState null", [](Context& c) { return Spec_GetActiveChannelCalibrationState(c.device, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        // --- counts and capacities ------------------------------------------------
        {"GetChannelsSupported null list", [](Context& c) { unsigned n = 8; return Spec_GetChannelsSupported(c.device, nullptr, &n); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetChannelsSupported null count", [](Context& c) { int l[8]; return Spec_GetChannelsSupported(c.device, l, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetChannelsSupported capacity 0", [](Context& c) { int l[8]; unsigned n = 0; return Spec_GetChannelsSupported(c.device, l, &n); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetChannelsSupported capacity 4", [](Context& c) { int l[8]; unsigned n = 4; return Spec_GetChannelsSupported(c.device, l, &n); }, SPEC_ERR_INVALID_ARGUMENT},
        {"SetScansToAverage negative", [](Context& c) { return Spec_SetScansToAverage(c.device, INT_MIN); }, SPEC_SUCCESS},
        {"SetBoxcarWidth negative", [](Context& c) { return Spec_SetBoxcarWidth(c.device, INT_MIN); }, SPEC_ERR_INVALID_ARGUMENT},
        {"SetBoxcarWidth huge, then a spectrum", [](Context& c) {
             // Returns the first status that is not a success, so a refused width is reported as
             // such and the spectrum is not tried. If the width is accepted, the spectrum is
             // measured with INT_MAX in force, which exercises the smoothing at the edges of the
             // array and not just the setter.
             const int status = Spec_SetBoxcarWidth(c.device, INT_MAX);
             return status != SPEC_SUCCESS ? status : Spec_GetSpectra(c.device, c.values.data());
         }, SPEC_SUCCESS},
        // --- spectra ------------------------------------------------------------
        {"GetWavelengths null", [](Context& c) { return Spec_GetWavelengths(c.device, nullptr); }, SPEC_ERR_FAILED},
        {"GetSpectra null", [](Context& c) { return Spec_GetSpectra(c.device, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetDarkSpectra null", [](Context& c) { return Spec_GetDarkSpectra(c.device, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetSpectra null handle", [](Context& c) { return Spec_GetSpectra(nullptr, c.values.data()); }, SPEC_ERR_FAILED},
        // --- device controls: values out of range -------------------------------
        {"SetIntegrationTime -1, then a spectrum", [](Context& c) {
             // The setter may accept or refuse the value, so its status is checked here for being
             // a documented one. The returned status is that of the spectrum, which shows whether
             // the library still answers after the bad time.
             const int status = Spec_SetIntegrationTime(c.device, -1);
             EXPECT_TRUE(isLibraryStatus(status));
             return Spec_GetSpectra(c.device, c.values.data());
         }, kAny},
        {"SetIntegrationTime INT_MIN, then a spectrum", [](Context& c) {
             // Checked in place because the status of the spectrum below takes the return value.
             EXPECT_TRUE(isLibraryStatus(Spec_SetIntegrationTime(c.device, INT_MIN)));
             return Spec_GetSpectra(c.device, c.values.data());
         }, kAny},
        {"SetIntegrationTime INT_MAX, then a spectrum", [](Context& c) {
             // If this time is accepted, the spectrum that follows may have to wait on a very long
             // integration. It must still come back with a documented status before the watchdog
             // ends the wait, and any status of that kind will do.
             EXPECT_TRUE(isLibraryStatus(Spec_SetIntegrationTime(c.device, INT_MAX)));
             return Spec_GetSpectra(c.device, c.values.data());
         }, kAny},
        {"SetActiveChannel -1", [](Context& c) { return Spec_SetActiveChannel(c.device, -1); }, SPEC_ERR_INVALID_ARGUMENT},
        {"SetActiveChannel 5", [](Context& c) { return Spec_SetActiveChannel(c.device, 5); }, SPEC_ERR_INVALID_ARGUMENT},
        {"SetActiveChannel INT_MAX", [](Context& c) { return Spec_SetActiveChannel(c.device, INT_MAX); }, SPEC_ERR_INVALID_ARGUMENT},
        {"SetActiveChannel INT_MIN", [](Context& c) { return Spec_SetActiveChannel(c.device, INT_MIN); }, SPEC_ERR_INVALID_ARGUMENT},
        {"SetActiveChannelCalibrationState INT_MAX", [](Context& c) { return Spec_SetActiveChannelCalibrationState(c.device, INT_MAX); }, SPEC_SUCCESS},
        {"SetStrobeEnable -1", [](Context& c) { return Spec_SetStrobeEnable(c.device, -1); }, SPEC_SUCCESS},
        {"SetStrobeEnable INT_MAX", [](Context& c) { return Spec_SetStrobeEnable(c.device, INT_MAX); }, SPEC_SUCCESS},
        {"CalibrationModeChanged INT_MIN", [](Context& c) { return Spec_CalibrationModeChanged(c.device, INT_MIN); }, SPEC_SUCCESS},
        {"SetLED INT_MIN", [](Context& c) { return Spec_SetLED(c.device, INT_MIN); }, SPEC_SUCCESS},
        {"SetLED INT_MAX", [](Context& c) { return Spec_SetLED(c.device, INT_MAX); }, SPEC_SUCCESS},
        {"SetLEDWavelength NaN", [](Context& c) { return Spec_SetLEDWavelength(c.device, kNaN); }, SPEC_SUCCESS},
        {"SetLEDWavelength infinite", [](Context& c) { return Spec_SetLEDWavelength(c.device, -kInf); }, SPEC_SUCCESS},
        {"SetLampPowerOffTimer INT_MIN", [](Context& c) { return Spec_SetLampPowerOffTimer(c.device, INT_MIN); }, SPEC_SUCCESS},
        {"SetLampPowerOffTimer INT_MAX", [](Context& c) { return Spec_SetLampPowerOffTimer(c.device, INT_MAX); }, SPEC_SUCCESS},
        {"SetWavelengthCompensation INT_MIN", [](Context& c) { return Spec_SetWavelengthCompensation(c.device, INT_MIN); }, kAny},
        {"SetPrismoraHighResolutionMode INT_MAX", [](Context&) {
             // The status is kept before the mode is set again, so the case reports on the INT_MAX
             // call and not on the one that restores it.
             const int status = Spec_SetPrismoraHighResolutionMode(INT_MAX);
             // This setter takes no handle, so the mode is not bound to the connection of this
             // case. Setting it to 1 keeps INT_MAX from staying in force for the cases that
             // follow.
             Spec_SetPrismoraHighResolutionMode(1);
             return status;
         }, SPEC_SUCCESS},
        // --- calibrated layer: null blocks and pointers ----------------------------
        {"TakeDarkSample null params", [](Context& c) { return SpecHL_TakeDarkSample(c.device, nullptr, true, true); }, SPEC_ERR_INVALID_ARGUMENT},
        {"SetRefSample null params", [](Context& c) { return SpecHL_SetRefSample(c.device, nullptr, true); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetCalibratedSpectra null params", [](Context& c) { int n = 4096; return SpecHL_GetCalibratedSpectra(c.device, nullptr, false, 0, c.values.data(), &n); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetCalibratedSpectra null values", [](Context& c) { const auto p = params(); int n = 4096; return SpecHL_GetCalibratedSpectra(c.device, &p, false, 0, nullptr, &n); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetCalibratedSpectra null count", [](Context& c) { const auto p = params(); return SpecHL_GetCalibratedSpectra(c.device, &p, false, 0, c.values.data(), nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetCalibratedSpectra capacity 0", [](Context& c) { const auto p = params(); int n = 0; return SpecHL_GetCalibratedSpectra(c.device, &p, false, 0, c.values.data(), &n); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetCalibratedSpectra capacity one short", [](Context& c) { const auto p = params(); int n = c.pixels - 1; return SpecHL_GetCalibratedSpectra(c.device, &p, false, 0, c.values.data(), &n); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetCalibratedSpectra negative capacity", [](Context& c) { const auto p = params(); int n = INT_MIN; return SpecHL_GetCalibratedSpectra(c.device, &p, false, 0, c.values.data(), &n); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetCalibratedSpectra odd mode", [](Context& c) { const auto p = params(); int n = 4096; return SpecHL_GetCalibratedSpectra(c.device, &p, false, INT_MIN, c.values.data(), &n); }, SPEC_SUCCESS},
        {"GetCalibratedSingleValues null params", [](Context& c) { const double w = 500; double v = 0; return SpecHL_GetCalibratedSingleValues(c.device, nullptr, false, 0, &w, 1, &v); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetCalibratedSingleValues negative count", [](Context& c) { const auto p = params(); const double w = 500; double v = 0; return SpecHL_GetCalibratedSingleValues(c.device, &p, false, 0, &w, -1, &v); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetCalibratedSingleValues null wavelengths", [](Context& c) { const auto p = params(); double v[3]; return SpecHL_GetCalibratedSingleValues(c.device, &p, false, 0, nullptr, 3, v); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetCalibratedSingleValues null values", [](Context& c) { const auto p = params(); const double w[3] = {1, 2, 3}; return SpecHL_GetCalibratedSingleValues(c.device, &p, false, 0, w, 3, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetCalibratedSingleValues none asked", [](Context& c) { const auto p = params(); return SpecHL_GetCalibratedSingleValues(c.device, &p, false, 0, nullptr, 0, nullptr); }, SPEC_SUCCESS},
        {"FindOptimalSampleTime null params", [](Context& c) { int t = 0; return SpecHL_FindOptimalSampleTime(c.device, nullptr, &t, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"FindOptimalSampleTime null result", [](Context& c) { const auto p = params(); return SpecHL_FindOptimalSampleTime(c.device, &p, nullptr, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"OneStepCalibration null params", [](Context& c) { int t = 0; return SpecHL_OneStepCalibration(c.device, nullptr, &t); }, SPEC_ERR_INVALID_ARGUMENT},
        {"OneStepCalibration null result", [](Context& c) { auto p = params(); return SpecHL_OneStepCalibration(c.device, &p, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetCalibratedSpectraThreadFunction null count", [](Context& c) { return SpecHL_GetCalibratedSpectraThreadFunction(c.device, true, nullptr); }, SPEC_SUCCESS},
        {"GetCalibratedSpectraFromStore null values", [](Context&) { int n = 0; int64_t t = 0; return SpecHL_GetCalibratedSpectraFromStore(nullptr, nullptr, &n, &t); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetCalibratedSpectraFromStore null count", [](Context& c) { int64_t t = 0; return SpecHL_GetCalibratedSpectraFromStore(nullptr, c.values.data(), nullptr, &t); }, SPEC_ERR_INVALID_ARGUMENT},
        {"GetCalibratedSpectraFromStore null time", [](Context& c) { int n = 0; return SpecHL_GetCalibratedSpectraFromStore(nullptr, c.values.data(), &n, nullptr); }, SPEC_ERR_INVALID_ARGUMENT},
        // --- calibrated layer: NaN, infinities and odd numbers ----------------------
        {"window NaN", [](Context& c) { return calibratedOver(c, kNaN, kNaN, false); }, SPEC_SUCCESS},
        {"window NaN to infinity", [](Context& c) { return calibratedOver(c, kNaN, kInf, false); }, SPEC_SUCCESS},
        {"window infinite", [](Context& c) { return calibratedOver(c, -kInf, kInf, true); }, SPEC_SUCCESS},
        {"window reversed infinite", [](Context& c) { return calibratedOver(c, kInf, -kInf, false); }, SPEC_SUCCESS},
        {"FullParams window NaN", [](Context& c) { int n = 4096; return SpecHL_GetCalibratedSpectraFullParams(c.device, kNaN, kNaN, -5, -5, -5, true, 99, c.values.data(), &n); }, kAny},
        {"single values at NaN and infinities", [](Context& c) {
             // The window is valid here and the requested wavelengths are not; the next case turns
             // this round, with a plain 500 nm and a NaN window.
             const auto p = params();
             // The last entry is finite yet far outside any spectrum, so it passes a test for NaN
             // or infinity and has to be handled by the range logic.
             const double w[] = {kNaN, kInf, -kInf, -1.0e300};
             // Needs as many elements as w, since the count of 4 below covers both arrays. The
             // values are not examined; the case is about the status.
             double v[4] = {};
             return SpecHL_GetCalibratedSingleValues(c.device, &p, false, 0, w, 4, v);
         }, SPEC_SUCCESS},
        {"single values over a NaN window", [](Context& c) {
             const auto p = params(kNaN, kNaN);
             const double w[] = {500.0};
             double v[1] = {};
             return SpecHL_GetCalibratedSingleValues(c.device, &p, false, 0, w, 1, v);
         }, SPEC_SUCCESS},
        {"search over a NaN window", [](Context& c) { const auto p = params(kNaN, kNaN); int t = 0; return SpecHL_FindOptimalSampleTime(c.device, &p, &t, nullptr); }, SPEC_SUCCESS},
        {"search over an infinite window", [](Context& c) { const auto p = params(-kInf, kInf); int t = 0; return SpecHL_FindOptimalSampleTime(c.device, &p, &t, nullptr); }, SPEC_SUCCESS},
        {"dark sample, negative time and smoothing", [](Context& c) { const auto p = params(350, 900, INT_MIN, INT_MIN); return SpecHL_TakeDarkSample(c.device, &p, true, true); }, kAny},
        {"reference, negative time", [](Context& c) { const auto p = params(350, 900, -1, 1); return SpecHL_SetRefSample(c.device, &p, true); }, kAny},
        {"reference, huge smoothing", [](Context& c) { const auto p = params(350, 900, 30, INT_MAX); return SpecHL_SetRefSample(c.device, &p, true); }, SPEC_SUCCESS},
        {"FullParams reference NaN window", [](Context& c) { return SpecHL_SetRefSampleFullParams(c.device, kNaN, kNaN, INT_MIN, 30, -1, true); }, SPEC_SUCCESS},
        {"the handle of a terminated connection", [](Context& c) {
             // Ends the connection but leaves the pointer value in c.device, which all the calls
             // below then use. The test ends the current connection once more after the case, and
             // that call must succeed even though this one came first.
             EXPECT_EQ(Spec_TerminateDevice(c.device), SPEC_SUCCESS);
             const auto p = params();
             // The buffer's full capacity, so a short array cannot be the reason for the status of
             // the calibrated spectrum.
             int n = static_cast<int>(c.values.size());
             int t = 0;
             unsigned char b = 0;
             // The elements of a braced list are evaluated from left to right, so the calls run in
             // the order written. Measuring and setting come first; initialising and terminating
             // the old handle come last, so that they cannot influence the calls before them.
             const int statuses[] = {
                 Spec_GetSpectra(c.device, c.values.data()),
                 Spec_GetWavelengths(c.device, c.values.data()),
                 Spec_SetIntegrationTime(c.device, 30000),
                 Spec_SetStrobeEnable(c.device, 1),
                 Spec_SetActiveChannel(c.device, 1),
                 Spec_GetConnectionState(c.device, &b),
                 SpecHL_GetCalibratedSpectra(c.device, &p, true, 0, c.values.data(), &n),
                 SpecHL_SetRefSample(c.device, &p, true),
                 SpecHL_FindOptimalSampleTime(c.device, &p, &t, nullptr),
                 Spec_InitializeDevice(c.device),
                 Spec_TerminateDevice(c.device),
             };
             // Hands back the first undocumented status, which the test then reports by its value.
             for (int status : statuses)
                 if (!isLibraryStatus(status)) return status;
             // Means that each status above was a documented one, not that the calls succeeded:
             // using an ended connection may well give an error.
             return SPEC_SUCCESS;
         }, SPEC_SUCCESS},
        {"scale dark without samples", [](Context& c) { return SpecHL_ScaleDarkSampleTimeToRef(c.device); }, SPEC_SUCCESS},
        {"intensity background on channel 0", [](Context& c) { return SpecHL_CalibrateIntensity(c.device); }, SPEC_ERR_INVALID_ARGUMENT},
    };
    return table;
}

// An empty fixture that just carries the model. The connection is made inside the test and not in
// a SetUp, because SetUp would run once per model while the test needs a new connection for each
// row.
class BadHostInput : public ::testing::TestWithParam<Model> {};

// Each pass attaches a simulated instrument, discovers it, runs one row under a watchdog and
// judges the status, then replaces the instrument and takes a spectrum. A failed EXPECT lets the
// remaining rows run; a failed ASSERT ends the test for this model, as later steps would have no
// usable device.
TEST_P(BadHostInput, EveryExportAnswersWithAStatus) {
    const Model m = GetParam();
    QuietLog quiet;
    for (const Case& c : cases()) {
        // Adds the row's name to failures raised in this pass, including the EXPECTs inside the
        // lambdas and in calibratedOver.
        SCOPED_TRACE(c.name);
        test::SimScope sim(kTimeScale);
        sim.attach(m.vendorId, m.productId);
        Context context;
        // This leaves a connection current while the row runs, which is why the row that calls
        // Spec_GetDevices expects SPEC_ERR_DEVICE_ALREADY_OPEN.
        context.device = test::discoverDevice(kAccessCode);
        ASSERT_NE(context.device, nullptr);
        // Used for the capacity that is one short (pixels - 1) and for the count expected of an
        // unbounded window.
        context.pixels = pixelsOf(context.device);
        // With 0 pixels an empty window and a full one would both expect a count of 0, and the two
        // kinds of window case could not be told apart.
        ASSERT_GT(context.pixels, 0);
        // Averaging a single scan keeps each spectrum short.
        ASSERT_EQ(Spec_SetScansToAverage(context.device, 1), SPEC_SUCCESS);
        {
            // Lives in its own block, so it covers the call and its checks and is gone before the
            // recovery steps below.
            Watchdog watchdog(std::string(m.name) + ": " + c.name);
            const int status = c.call(context);
            EXPECT_TRUE(isLibraryStatus(status)) << status;
            // The check above applies to every row; this one adds the exact status where the row
            // names it.
            if (c.expected != kAny) {
                EXPECT_EQ(status, c.expected);
            }
        }
        // Whatever happened, the library ends the connection and makes a
        // new one that measures.  (A fresh instrument: the old one may still
        // be busy with what it was told, such as a 50 s integration.)
        EXPECT_EQ(SpecExt_TerminateCurrentDevice(), SPEC_SUCCESS);
        ASSERT_EQ(SpecSim_Reset(), SPEC_SUCCESS);
        // Set again after the reset, and before the instrument is attached, so that the recovery
        // runs at the same speed as the case.
        ASSERT_EQ(SpecSim_SetTimeScale(kTimeScale), SPEC_SUCCESS);
        sim.attach(m.vendorId, m.productId);
        // A new variable, because context.device may refer to a connection that has ended.
        void* device = test::discoverDevice(kAccessCode);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(Spec_SetScansToAverage(device, 1), SPEC_SUCCESS);
        // The proof of recovery: a plain spectrum must succeed, whatever the row did. The row's
        // buffer is reused, as its contents are no longer needed.
        EXPECT_EQ(Spec_GetSpectra(device, context.values.data()), SPEC_SUCCESS);
    }
}

// Checks the arguments of Spec_GetDevices while no connection is current. The parameterised test
// cannot do this, since its rows run with a device open and would get
// SPEC_ERR_DEVICE_ALREADY_OPEN. One model is enough to have something to find.
TEST(BadHostInputDiscovery, HandleArraysAndCountsAreChecked) {
    QuietLog quiet;
    test::SimScope sim(kTimeScale);
    sim.attach(kMaker, 9);
    // Two slots, matching the count of 2 in the rows that pass a true capacity.
    void* handles[2] = {nullptr, nullptr};
    // Hides the outer Case within this test. The rows call one function with different arguments,
    // so plain data serves in place of a lambda.
    struct Case {
        const char* name;
        void** handles;
        int count;
        // When set, a null pointer is passed for the count and the count field has no effect.
        bool nullCount;
        int connectionType;
        int expected;
    };
    // Not static, because the rows hold the address of the local handles array.
    const Case table[] = {
        {"null handles", nullptr, 1, false, 0, SPEC_ERR_INVALID_ARGUMENT},
        {"null count", handles, 0, true, 0, SPEC_ERR_INVALID_ARGUMENT},
        {"capacity 0", handles, 0, false, 0, SPEC_ERR_INVALID_ARGUMENT},
        {"negative capacity", handles, INT_MIN, false, 0, SPEC_ERR_INVALID_ARGUMENT},
        {"unknown connection type", handles, 2, false, -3, SPEC_SUCCESS},
        {"wireless without a name", handles, 2, false, 1, SPEC_ERR_NOT_SUPPORTED},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        // The library receives a pointer to the count, and the table is const, so each row works
        // on a copy.
        int count = c.count;
        Watchdog watchdog(c.name);
        EXPECT_EQ(Spec_GetDevices(kAccessCode, nullptr, c.connectionType, c.handles,
                                  c.nullCount ? nullptr : &count),
                  c.expected);
        // Needed between rows: the unknown connection type is expected to succeed, and a
        // connection left current by it could make the next row report an open device in place of
        // SPEC_ERR_NOT_SUPPORTED. It must also succeed after the rows that opened nothing.
        EXPECT_EQ(SpecExt_TerminateCurrentDevice(), SPEC_SUCCESS);
    }
    // Spec_GetDevice returns a handle and no status, so null is how it reports failure.
    EXPECT_EQ(Spec_GetDevice(kAccessCode, nullptr, 99), nullptr);
    // Discovery would not give a handle if the call above had left a connection current, so this
    // also tests that the failed call cleaned up after itself.
    EXPECT_NE(test::discoverDevice(kAccessCode), nullptr) << "nothing was left current";
}

// Every model runs the complete table as a test of its own, named through modelName. Before adding
// a model, check that its pixel count stays below kValues.
INSTANTIATE_TEST_SUITE_P(HidAndOcean, BadHostInput,
                         ::testing::Values(Model{kMaker, 9, "PrismoraPlus"},
                                           Model{kMaker, 6, "Prismora"},
                                           Model{kOcean, 0x1014, "USB650"},
                                           Model{kOcean, 0x1022, "USB4000"}),
                         modelName);

}  // namespace
}  // namespace prismora::reliability
