/*
 * Wraps the library's status-returning C calls in objects that own what they open and turn failed
 * statuses into CliError. Discovery, which heeds a serial number chosen beforehand, yields one
 * handle, and the Instrument holding it ends the device on destruction. Setters for integration
 * time, scans, boxcar, channel and corrections change the device first and then note the value in
 * a shared calibration record. calibrate() clears and refills that record, and calibrated()
 * refuses to measure once the record is stale. Simulated instruments are attached through the same
 * library and addressed by the ids it hands back.
 */
#include "prismora/device/instrument.h"

#include "PrismoraSim.h"
#include "prismora/system/status.h"
#include "prismora/system/system_scan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

namespace prismora::cli {

// The range test comes before the cast because narrowing would drop the high bits: 0x10009 would
// become 0x0009 and could match a model it does not stand for.
bool isOceanProduct(unsigned productId) {
    const ModelInfo* model =
        productId <= 0xFFFF ? findModelByProductId(static_cast<uint16_t>(productId)) : nullptr;
    return model && model->ocean;
}

// Only the low 16 bits are shown, so the result has exactly four digits and fits the buffer: 0x9
// gives "0009", and 0x10009 gives "0009" too.
std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value & 0xFFFFu);
    return text;
}

// Backslashes are doubled so that the result can be read back without ambiguity: a reported
// newline becomes \x0a, while a reported backslash followed by x0a becomes \\x0a. rawText relies
// on this.
std::string printableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte such as 0xE9 is negative and would print as ffffffe9; going
        // through unsigned char keeps it at two digits.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte > 0x7E) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

// Reads left to right and consumes each escape whole. A sequence that is cut short or has a bad
// digit is copied through character by character, so text that was never escaped survives unless
// it happens to contain a valid escape.
std::string rawText(std::string_view shown) {
    // Upper-case digits are refused because printableText writes lower-case ones only; \xE9
    // therefore stays four literal characters, while \xe9 becomes one byte.
    auto hexDigit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] == '\\' && i + 1 < shown.size() && shown[i + 1] == '\\') {
            out += '\\';
            // Skipping the second backslash keeps it from starting an escape of its own: \\x41
            // must give a backslash followed by x41, not a backslash removed and the letter A.
            ++i;
        } else if (shown[i] == '\\' && i + 3 < shown.size() && shown[i + 1] == 'x' &&
                   hexDigit(shown[i + 2]) >= 0 && hexDigit(shown[i + 3]) >= 0) {
            // For \xe9 this is 14 * 16 + 9 = 233, the byte 0xE9; the loop then steps over the
            // three characters after the backslash.
            out += static_cast<char>(hexDigit(shown[i + 2]) * 16 + hexDigit(shown[i + 3]));
            i += 3;
        } else {
            out += shown[i];
        }
    }
    return out;
}

// The LED list pointers must be null before the library fills the structure, since the destructor
// frees pBegin and ledWavelengths() tests it even when no settings were ever read.
Settings::Settings() { std::memset(&s_, 0, sizeof s_); }

// The list is released with free(), which does nothing for a null pointer. This ownership is why
// the class cannot be copied: two copies would free the same list.
Settings::~Settings() { std::free(s_.vLedWavelengths.pBegin); }

// Copies the half-open range from pBegin to pEnd, so the result stays valid after this object has
// freed the list. No list gives an empty vector.
std::vector<double> Settings::ledWavelengths() const {
    if (!s_.vLedWavelengths.pBegin) return {};
    return std::vector<double>(s_.vLedWavelengths.pBegin, s_.vLedWavelengths.pEnd);
}

// Value initialisation zeroes whatever fields of the structure are not assigned below.
SpecHLSampleParams CalibrationParams::toSampleParams() const {
    SpecHLSampleParams p{};
    p.nSampleTime = sampleTimeMs;
    p.nWavelengthSmoothing = smoothing;
    p.nSamplesToAverage = scans;
    p.fWavelengthRangeMin = rangeMin;
    p.fWavelengthRangeMax = rangeMax;
    return p;
}

namespace {
// Process-wide copy of the chosen serial number, kept for the "not found" message and
// selectedSerial(); the discovery itself is steered by the library call in selectSerial().
std::string g_selectedSerial;
}  // namespace

void Instrument::selectSerial(const std::string& serial) {
    // The size constant counts the terminating null, so a text of exactly that length is already
    // one character too long.
    if (serial.size() >= SPEC_SERIAL_NUMBER_SIZE)
        throw CliError(kExitUsage, "--serial: a serial number has at most " +
                                       std::to_string(SPEC_SERIAL_NUMBER_SIZE - 1) + " characters");
    check(SpecExt_SelectSerialNumber(serial.c_str()),
          "choosing the instrument by serial number (SpecExt_SelectSerialNumber)");
    // Stored only after the library accepted the number, so a refused choice leaves the previous
    // one in the messages.
    g_selectedSerial = serial;
}

const std::string& Instrument::selectedSerial() { return g_selectedSerial; }

std::string Instrument::nothingFoundMessage() {
    if (!g_selectedSerial.empty())
        return "no instrument with serial number " + g_selectedSerial + " found";
    return "no instrument found (prismora doctor says what to check; --simulate 1c6b:0009 runs "
           "on a simulated instrument)";
}

// Offers the library one slot, and `count` goes in as that capacity and is read back as the number
// found. Success with no device is a separate case from a failed status and gets its own exit
// code.
std::unique_ptr<Instrument> Instrument::open(int accessCode) {
    void* handles[1] = {nullptr};
    int count = 1;
    check(Spec_GetDevices(accessCode, "", 0, handles, &count), "discovery (Spec_GetDevices)");
    if (count < 1 || !handles[0]) {
        // Discovery may leave a record current that it found not present.
        SpecExt_TerminateCurrentDevice();
        throw CliError(kExitNoInstrument, nothingFoundMessage());
    }
    // From here on the Instrument owns the handle and ends the device when it is destroyed.
    return std::make_unique<Instrument>(Key{}, handles[0]);
}

// The status is left unchecked because check() throws, and an exception leaving a destructor would
// end the program.
Instrument::~Instrument() {
    if (handle_) Spec_TerminateDevice(handle_);
}

void Instrument::initialize() {
    check(Spec_InitializeDevice(handle_), "initialising the instrument (Spec_InitializeDevice)");
}

// Gathers the identity from separate device reads, any of which can throw. The model table
// supplies the USB name and vendor id; a product id it does not list gets the maker's vendor id
// and an empty usbModel.
Identity Instrument::identity() const {
    Identity id;
    char name[SPEC_DEVICE_NAME_SIZE] = {};
    char serial[SPEC_SERIAL_NUMBER_SIZE] = {};
    char firmware[SPEC_FIRMWARE_VERSION_SIZE] = {};
    unsigned short productId = 0;
    check(Spec_GetDeviceName(handle_, name), "reading the name (Spec_GetDeviceName)");
    check(Spec_GetSerialNumber(handle_, serial), "reading the serial number (Spec_GetSerialNumber)");
    check(Spec_GetFirmwareVersion(handle_, firmware),
          "reading the firmware version (Spec_GetFirmwareVersion)");
    check(Spec_GetProductID(handle_, &productId), "reading the product id (Spec_GetProductID)");
    // Guarantees a terminator within each array, since the conversion to string_view in
    // printableText looks for one and would otherwise run past a completely filled buffer.
    name[sizeof name - 1] = serial[sizeof serial - 1] = firmware[sizeof firmware - 1] = '\0';
    id.model = printableText(name);
    id.serial = printableText(serial);
    id.firmware = printableText(firmware);
    id.productId = productId;
    const ModelInfo* model = findModelByProductId(productId);
    id.vendorId = model ? model->vendorId : kMakerVendorId;
    if (model) id.usbModel = model->name;
    // A model without pixels (the USB2000+) still has its identity.
    int pixels = 0;
    check(Spec_GetNumberOfPixels(handle_, &pixels), "reading the pixel count (Spec_GetNumberOfPixels)");
    // wavelengths() throws when there are no pixels, so it is called only for a positive count;
    // that also guarantees that front() and back() have an element to return.
    if (pixels > 0) {
        const std::vector<double> wl = wavelengths();
        id.pixels = static_cast<int>(wl.size());
        id.wavelengthMin = wl.front();
        id.wavelengthMax = wl.back();
    }
    return id;
}

void Instrument::readSettings(Settings& settings) const {
    check(Spec_GetDeviceSettings(handle_, settings.get()),
          "reading the settings (Spec_GetDeviceSettings)");
}

// The library call takes no length, so the buffer must be sized from the pixel count first. A
// count of zero or less is an error here, so callers never receive an empty table.
std::vector<double> Instrument::wavelengths() const {
    int pixels = 0;
    check(Spec_GetNumberOfPixels(handle_, &pixels), "reading the pixel count (Spec_GetNumberOfPixels)");
    if (pixels <= 0) throw CliError(kExitNoData, "the instrument reports no pixels");
    std::vector<double> wl(static_cast<size_t>(pixels));
    check(Spec_GetWavelengths(handle_, wl.data()), "reading the wavelengths (Spec_GetWavelengths)");
    return wl;
}

// As in wavelengths(), the pixel count sizes a buffer whose length the library is not told.
std::vector<double> Instrument::spectrum(bool dark) const {
    int pixels = 0;
    check(Spec_GetNumberOfPixels(handle_, &pixels), "reading the pixel count (Spec_GetNumberOfPixels)");
    if (pixels <= 0) throw CliError(kExitNoData, "the instrument reports no pixels");
    std::vector<double> values(static_cast<size_t>(pixels));
    if (dark)
        check(Spec_GetDarkSpectra(handle_, values.data()),
              "reading a dark spectrum (Spec_GetDarkSpectra)");
    else
        check(Spec_GetSpectra(handle_, values.data()), "reading a spectrum (Spec_GetSpectra)");
    return values;
}

std::vector<double> Instrument::darkSpectrum(int lightAfter) {
    // Outside the try block: if switching the light off fails, there is no read to undo and the
    // error goes straight to the caller.
    setLight(0);
    std::vector<double> values;
    try {
        values = spectrum(true);
    } catch (...) {
        // The read's failure is the one reported.
        if (lightAfter != 0) Spec_SetStrobeEnable(handle_, lightAfter);
        throw;
    }
    // The light is already off, so selector 0 needs no second call. A failure to restore the light
    // is reported here, and the spectrum just read is then lost.
    if (lightAfter != 0) setLight(lightAfter);
    return values;
}

std::string channelName(int channel) {
    // The order must match the values of the Channel enum, because the channel number is the
    // index.
    static const char* const kNames[] = {"raw", "absorbance", "%T", "intensity", "intensity (LED)"};
    if (channel >= 0 && channel < 5) return kNames[channel];
    return "channel " + std::to_string(channel);
}

std::vector<int> Instrument::channelsSupported() const {
    int channels[8] = {};
    unsigned count = 8;
    check(Spec_GetChannelsSupported(handle_, channels, &count),
          "reading the channels (Spec_GetChannelsSupported)");
    // `count` went in as the capacity and came back as the library's figure; the clamp keeps the
    // copy inside the array should that figure exceed 8.
    return std::vector<int>(channels, channels + std::min<unsigned>(count, 8));
}

int Instrument::maxIntensity() const {
    int value = 0;
    check(Spec_GetMaximumIntensity(handle_, &value),
          "reading the full-scale count (Spec_GetMaximumIntensity)");
    return value;
}

int Instrument::detectorFullScale() const {
    int counts = 0;
    const int status = SpecExt_GetDetectorFullScale(handle_, &counts);
    // A failed status with the count still at its initial 0 is taken as "no figure for this
    // model". Every other failure goes through check() and throws.
    if (status == SPEC_ERR_FAILED && counts == 0) return 0;
    check(status, "reading the detector's full scale (SpecExt_GetDetectorFullScale)");
    return counts;
}

double Instrument::saturationLevel() const {
    double level = 0.0;
    check(SpecExt_GetSaturationLevel(handle_, &level),
          "reading the saturation level (SpecExt_GetSaturationLevel)");
    return level;
}

int Instrument::integrationTimeUs() const {
    int us = 0;
    check(Spec_GetIntegrationTime(handle_, &us),
          "reading the integration time (Spec_GetIntegrationTime)");
    return us;
}

// The calibration record is touched only after the device accepted the value, as in the other
// recording setters: a refused setting throws first and leaves the record as it was.
void Instrument::setIntegrationTimeUs(int us) {
    check(Spec_SetIntegrationTime(handle_, us),
          "setting the integration time (Spec_SetIntegrationTime)");
    calibration_.set(CalibrationSetting::IntegrationTime, us);
}

int Instrument::scans() const {
    int scans = 0;
    check(Spec_GetScansToAverage(handle_, &scans), "reading the scans (Spec_GetScansToAverage)");
    return scans;
}

void Instrument::setScans(int scans) {
    check(Spec_SetScansToAverage(handle_, scans), "setting the scans (Spec_SetScansToAverage)");
    calibration_.set(CalibrationSetting::Scans, scans);
}

int Instrument::boxcar() const {
    int width = 0;
    check(Spec_GetBoxcarWidth(handle_, &width), "reading the boxcar width (Spec_GetBoxcarWidth)");
    return width;
}

void Instrument::setTriggerMode(int mode, int timeoutMs) {
    const int status = SpecExt_SetTriggerMode(handle_, mode, timeoutMs);
    // Caught ahead of check() so that the user gets a message naming the model; building it reads
    // the identity from the device, which can itself throw.
    if (status == SPEC_ERR_NOT_SUPPORTED)
        throw CliError(kExitNotSupported,
                       "--trigger: the " + identity().model +
                           " has no trigger modes (Ocean Optics instruments other than the "
                           "USB2000+ have)");
    check(status, "setting the trigger mode (SpecExt_SetTriggerMode)");
}

std::optional<std::pair<int, int>> Instrument::triggerMode() const {
    int mode = 0;
    int timeoutMs = 0;
    const int status = SpecExt_GetTriggerMode(handle_, &mode, &timeoutMs);
    // A missing feature is an ordinary answer here, unlike in setTriggerMode(), so callers can
    // query any model without catching an exception.
    if (status == SPEC_ERR_NOT_SUPPORTED) return std::nullopt;
    check(status, "reading the trigger mode (SpecExt_GetTriggerMode)");
    return std::pair{mode, timeoutMs};
}

void Instrument::setBoxcar(int width) {
    check(Spec_SetBoxcarWidth(handle_, width), "setting the boxcar width (Spec_SetBoxcarWidth)");
    calibration_.set(CalibrationSetting::Boxcar, width);
}

int Instrument::channel() const {
    int channel = 0;
    check(Spec_GetActiveChannel(handle_, &channel), "reading the channel (Spec_GetActiveChannel)");
    return channel;
}

void Instrument::setChannel(int channel) {
    check(Spec_SetActiveChannel(handle_, channel), "selecting the channel (Spec_SetActiveChannel)");
    calibration_.set(CalibrationSetting::Channel, channel);
    // Each channel keeps its own integration time, which the device takes
    // on with the channel.
    calibration_.set(CalibrationSetting::IntegrationTime, integrationTimeUs());
}

void Instrument::setChannelCalibrated(bool calibrated) {
    check(Spec_SetActiveChannelCalibrationState(handle_, calibrated ? 1 : 0),
          "marking the channel calibrated (Spec_SetActiveChannelCalibrationState)");
}

void Instrument::setLight(int selector) {
    check(Spec_SetStrobeEnable(handle_, selector),
          "switching the light source (Spec_SetStrobeEnable)");
}

// Does not throw: the status is handed back with the values, and the coefficients stay empty
// unless the read succeeded.
Instrument::CorrectionValues Instrument::correctionValues() const {
    CorrectionValues v;
    double coefficients[8] = {};
    int order = -1;
    v.status = SpecExt_GetDetectorCorrections(handle_, coefficients, &order, &v.strayLight);
    // A polynomial of order n has n + 1 coefficients, so order 3 copies four values and order 7
    // fills the array of eight. The initial -1 yields none if the library leaves the order alone.
    if (v.status == SPEC_SUCCESS && order >= 0 && order < 8)
        v.coefficients.assign(coefficients, coefficients + order + 1);
    return v;
}

void Instrument::setNonlinearityCorrection(bool on) { setCorrection(on, true); }

void Instrument::setStrayLightCorrection(bool on) { setCorrection(on, false); }

// Shared body of the two correction setters; `nonlinearity` picks the library call, the wording,
// the flag and the calibration setting together.
void Instrument::setCorrection(bool on, bool nonlinearity) {
    const char* what = nonlinearity ? "nonlinearity" : "stray-light";
    const int status = nonlinearity ? SpecExt_SetNonlinearityCorrection(handle_, on ? 1 : 0)
                                    : SpecExt_SetStrayLightCorrection(handle_, on ? 1 : 0);
    if (status == SPEC_ERR_NOT_SUPPORTED) {
        const Identity id = identity();
        throw CliError(kExitNotSupported,
                       std::string("no ") + what + " correction on the " +
                           (id.usbModel.empty() ? id.model : id.usbModel) +
                           ": only Ocean Optics instruments store correction values");
    }
    check(status, std::string("switching the ") + what + " correction " + (on ? "on" : "off") +
                      (nonlinearity ? " (SpecExt_SetNonlinearityCorrection)"
                                    : " (SpecExt_SetStrayLightCorrection)"));
    (nonlinearity ? nonlinearity_ : strayLight_) = on;
    calibration_.set(nonlinearity ? CalibrationSetting::NonlinearityCorrection
                                  : CalibrationSetting::StrayLightCorrection,
                     on ? 1 : 0);
}

bool Instrument::connected() const {
    unsigned char state = 0;
    check(Spec_GetConnectionState(handle_, &state),
          "reading the connection state (Spec_GetConnectionState)");
    return state != 0;
}

// Works on a copy of the parameters in the library's form and writes the found time back into
// `params`, so that a later calibrated() call with the same object uses it. An exception at any
// step leaves the record cleared, because it is filled only at the end.
int Instrument::calibrate(CalibrationParams& params, const CalibrationHooks& hooks) {
    auto step = [&](const char* label) {
        // The step callback is optional, and calling an empty std::function would throw.
        if (hooks.step) hooks.step(label);
    };
    SpecHLSampleParams p = params.toSampleParams();
    calibration_.clear();  // until the new blank is complete
    step("dark sample, light off");
    check(SpecHL_TakeDarkSample(handle_, &p, true, true), "dark sample (SpecHL_TakeDarkSample)");
    step("searching the integration time");
    int ms = 0;
    check(SpecHL_FindOptimalSampleTime(handle_, &p, &ms, hooks.onTrial),
          "integration-time search (SpecHL_FindOptimalSampleTime)");
    if (ms <= 0) throw CliError(kExitFailed, "the integration-time search found no time");
    // The dark sample was taken with the caller's time; from the reference on, the found time
    // applies. That difference is why the dark is scaled to the reference afterwards.
    p.nSampleTime = ms;
    params.sampleTimeMs = ms;
    step("reference sample");
    check(SpecHL_SetRefSample(handle_, &p, true), "reference sample (SpecHL_SetRefSample)");
    check(SpecHL_ScaleDarkSampleTimeToRef(handle_),
          "scaling the dark to the reference time (SpecHL_ScaleDarkSampleTimeToRef)");
    // Integration time, scans, boxcar and channel are read back from the device rather than taken
    // from `params`, so the record holds what is in force after the steps above. The time is kept
    // in microseconds here, while the search returns milliseconds.
    calibration_.taken(integrationTimeUs(), scans(), boxcar(), channel(), nonlinearity_ ? 1 : 0,
                       strayLight_ ? 1 : 0);
    return ms;
}

std::vector<double> Instrument::calibrated(const CalibrationParams& params, int mode) const {
    // Tested before any device call, so a stale blank is reported without taking a measurement.
    if (calibration_.stale()) throw CliError(kExitCalibrationStale, calibration_.message());
    int pixels = 0;
    check(Spec_GetNumberOfPixels(handle_, &pixels), "reading the pixel count (Spec_GetNumberOfPixels)");
    if (pixels <= 0) throw CliError(kExitNoData, "the instrument reports no pixels");
    // Prefilled with NaN so that pixels the library does not write cannot be mistaken for a
    // measured zero. The vector keeps one entry per pixel and is not cut to `count`.
    std::vector<double> values(static_cast<size_t>(pixels),
                               std::numeric_limits<double>::quiet_NaN());
    int count = pixels;
    const SpecHLSampleParams p = params.toSampleParams();
    check(SpecHL_GetCalibratedSpectra(handle_, &p, true, mode, values.data(), &count),
          "measuring the sample (SpecHL_GetCalibratedSpectra)");
    return values;
}

std::optional<StoreRecord> Instrument::latest(size_t pixels) const {
    if (pixels == 0) throw CliError(kExitNoData, "the instrument reports no pixels");
    StoreRecord record;
    record.values.assign(pixels, std::numeric_limits<double>::quiet_NaN());
    // Values, first pixel, time stamp and sequence in one copy.
    SpecExtStoreRecord r{};
    const int status =
        SpecExt_ReadStoreRecord(handle_, record.values.data(), static_cast<int>(record.values.size()), &r);
    // These two statuses are let through because a record may still come with them; it is then
    // returned with its status for the caller to judge. Other failures throw at once.
    if (status != SPEC_SUCCESS && status != SPEC_ERR_COLLECTION_STOPPED &&
        status != SPEC_ERR_NOT_SUPPORTED)
        check(status, "reading the collection store (SpecExt_ReadStoreRecord)");
    // Without a record, the statuses let through above become errors after all, while success
    // simply means that nothing has been stored yet.
    if (r.nCount <= 0) {
        if (status != SPEC_SUCCESS) check(status, "reading the collection store (SpecExt_ReadStoreRecord)");
        return std::nullopt;
    }
    record.firstPixel = r.nFirstPixel;
    record.timestampMs = r.nTimestampMs;
    record.sequence = r.nSequence;
    // Cuts the buffer to the pixels delivered: with 2048 pixels and a record of 300, 300 values
    // remain. The upper bound stops resize() from growing the vector and adding zeros that were
    // never measured.
    record.values.resize(std::min(static_cast<size_t>(r.nCount), pixels));
    record.status = status;
    return record;
}

// Hands the status back unchecked, since a time-out is a normal outcome for a caller that polls. A
// negative limit, such as an overrun remaining time, counts as 0.
int Instrument::waitForRecord(int64_t afterSequence, int limitMs) const {
    return SpecExt_WaitForStoreRecord(handle_, afterSequence, std::max(limitMs, 0));
}

void requireChannel(const Instrument& dev, int channel) {
    std::vector<int> channels = dev.channelsSupported();
    if (std::find(channels.begin(), channels.end(), channel) != channels.end()) return;
    // Sorted only for the message, so channels reported as 3, 0 read "raw, intensity".
    std::sort(channels.begin(), channels.end());
    std::string names;
    for (int c : channels) names += (names.empty() ? "" : ", ") + channelName(c);
    const Identity id = dev.identity();
    // Falls back from the USB model name to the reported name and finally to the ids, for example
    // "1c6b:0009", so the message always names something.
    const std::string model = !id.usbModel.empty() ? id.usbModel
                              : !id.model.empty()  ? id.model
                                                   : hex4(id.vendorId) + ":" + hex4(id.productId);
    throw CliError(kExitNoChannel, "the " + model + " has no " + channelName(channel) +
                                       " channel; its channels: " + (names.empty() ? "none" : names));
}

// Splits at the first colon; a second one lands in the product part and is refused as a non-digit.
// When only the product part is bad, *vendorId has already been written, so the outputs count only
// if the result is true.
bool Simulation::parseIds(const std::string& text, uint16_t* vendorId, uint16_t* productId) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    auto parse = [](std::string part, uint16_t* out) {
        // The length test leaves a bare "0x" unstripped, and its x then fails the digit test.
        if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X'))
            part = part.substr(2);
        // At most four digits fit 16 bits, so the cast below loses nothing. The digit test also
        // shuts out the signs and leading blanks that strtoul would accept.
        if (part.empty() || part.size() > 4) return false;
        if (part.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
        *out = static_cast<uint16_t>(std::strtoul(part.c_str(), nullptr, 16));
        return true;
    };
    return parse(text.substr(0, colon), vendorId) && parse(text.substr(colon + 1), productId);
}

std::vector<Simulation::Entry> Simulation::parseList(const std::string& text) {
    std::vector<Entry> list;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        Entry e;
        // The serial number is everything after the first @, so it may contain another @ but no
        // comma. "1c6b:0009@" is refused below, because an @ promises a serial number.
        const size_t at = part.find('@');
        if (at != std::string::npos) {
            e.serial = part.substr(at + 1);
            part.resize(at);
        }
        if (!parseIds(part, &e.vendorId, &e.productId) ||
            (at != std::string::npos && e.serial.empty()))
            throw CliError(kExitUsage, "--simulate: expected VID:PID in hexadecimal (e.g. 1c6b:0009), "
                                       "optionally with @SERIAL, in a list separated by commas, "
                                       "not \"" + text + "\"");
        list.push_back(std::move(e));
    }
    // getline() yields no last empty part after a trailing comma, so that case is tested here; an
    // empty part elsewhere already failed in parseIds(). The empty list is tested first because
    // back() on an empty text is undefined.
    if (list.empty() || text.back() == ',')
        throw CliError(kExitUsage, "--simulate: expected VID:PID in hexadecimal (e.g. 1c6b:0009), "
                                   "not \"" + text + "\"");
    return list;
}

// Simulation is enabled and cleared before anything is attached, so ids_ lists just the
// instruments attached here, in the order given.
Simulation::Simulation(const std::vector<Entry>& instruments) {
    check(SpecSim_Enable(1), "enabling simulation (SpecSim_Enable)");
    check(SpecSim_Reset(), "clearing the simulated instruments (SpecSim_Reset)");
    for (const Entry& e : instruments) {
        // The result is either a positive id or an error status. A null serial number asks for the
        // model's default.
        const int id = SpecSim_Attach(e.vendorId, e.productId, e.serial.empty() ? nullptr : e.serial.c_str());
        if (id == SPEC_ERR_INVALID_ARGUMENT) {
            char ids[16];
            std::snprintf(ids, sizeof ids, "%04x:%04x", e.vendorId, e.productId);
            throw CliError(kExitUsage,
                           e.serial.empty()
                               ? std::string("--simulate: no simulated instrument has the ids ") + ids +
                                     " (see prismora --help for the list)"
                               : std::string("--simulate: no simulated instrument ") + ids +
                                     " with serial number \"" + e.serial + "\"");
        }
        if (id <= 0) check(id, "attaching a simulated instrument (SpecSim_Attach)");
        ids_.push_back(id);
    }
}

void Simulation::setSample(double centerNm, double fwhmNm, double absorbance) const {
    for (int id : ids_)
        check(SpecSim_SetSample(id, centerNm, fwhmNm, absorbance),
              "placing the simulated sample (SpecSim_SetSample)");
}

// Stops at the first instrument that refuses; those before it in the list keep the new fault.
void Simulation::setFault(const std::string& fault) const {
    for (int id : ids_) {
        const int status = SpecSim_SetFault(id, fault.c_str());
        if (status == SPEC_ERR_INVALID_ARGUMENT)
            throw CliError(kExitUsage, "--sim-fault: unknown fault \"" + fault + "\"");
        check(status, "setting the simulated fault (SpecSim_SetFault)");
    }
}

void Simulation::setTriggerPeriod(const std::string& ms) const {
    for (int id : ids_) {
        // Whatever the failing status, it is reported as a bad period, with the text as the user
        // gave it.
        if (SpecSim_SetProperty(id, "trigger-period", ms.c_str()) != SPEC_SUCCESS)
            throw CliError(kExitUsage, "--sim-trigger-period: not a period for this instrument: \"" +
                                           ms + "\"");
    }
}

// Stops at the first refusal like setFault(), so earlier instruments may already have the fault
// when false is returned. `error` is written only in that case.
bool Simulation::trySetFault(const std::string& fault, std::string& error) const {
    for (int id : ids_) {
        if (SpecSim_SetFault(id, fault.c_str()) != SPEC_SUCCESS) {
            error = "unknown fault \"" + fault + "\"";
            return false;
        }
    }
    return true;
}

}  // namespace prismora::cli
