// The instrument as the tool uses it: one open device of the library, with
// every status checked (a failure throws CliError naming the step).
#pragma once

#include "PrismoraSDK.h"
#include "prismora/device/calibration_state.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

namespace prismora::cli {

#ifndef PRISMORA_OCEAN_ACCESS_CODE
#define PRISMORA_OCEAN_ACCESS_CODE 47056
#endif
// Passed to discovery so that Ocean Optics instruments are searched too.
inline constexpr int kOceanAccessCode = PRISMORA_OCEAN_ACCESS_CODE;

// Measurement channels of the calibrated layer.
enum Channel : int {
    kChannelRaw = 0,
    kChannelAbsorbance = 1,
    kChannelTransmittance = 2,
    kChannelIntensity = 3,
    kChannelIntensityLed = 4,
};

// "raw", "absorbance", "%T", "intensity", "intensity (LED)"; "channel N"
// for another number.
std::string channelName(int channel);
// Four lowercase hexadecimal digits: "1c6b".
std::string hex4(unsigned value);
// Whether the library lists the product id as an Ocean Optics model.
bool isOceanProduct(unsigned productId);

// A text an instrument reported, fit to show to a person or to write into a
// file: every byte outside printable ASCII becomes \xNN (two lower-case hex
// digits) and a backslash becomes \\, so nothing reaches a terminal, a
// table or a JSON document as a control byte or as invalid UTF-8.
std::string printableText(std::string_view text);
// The bytes behind a text printableText made (a serial number chosen as it
// is shown); a backslash that starts no escape stays a backslash.
std::string rawText(std::string_view shown);

// The texts are escaped with printableText.
struct Identity {
    std::string model;       // the library's display name
    std::string usbModel;    // the model its USB ids stand for ("" unknown)
    unsigned vendorId = 0;
    std::string serial;
    std::string firmware;
    unsigned productId = 0;
    int pixels = 0;              // 0: the library gives this model no pixels
    double wavelengthMin = 0.0;  // first and last pixel's wavelength, nm
    double wavelengthMax = 0.0;
};

// SpecDeviceSettings with its LED list owned (freed on destruction).
class Settings {
public:
    Settings();
    ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;
    SpecDeviceSettings* get() { return &s_; }
    const SpecDeviceSettings& operator*() const { return s_; }
    const SpecDeviceSettings* operator->() const { return &s_; }
    std::vector<double> ledWavelengths() const;

private:
    SpecDeviceSettings s_;
};

// Calibration parameters for the SpecHL_ layer.
struct CalibrationParams {
    double rangeMin = 0.0;  // nm, inclusive
    double rangeMax = 0.0;
    int smoothing = 0;      // boxcar half-width
    int scans = 1;          // recorded only (the layer chooses its own scans)
    int sampleTimeMs = 0;   // dark time for the models that take it from the caller
    SpecHLSampleParams toSampleParams() const;
};

struct StoreRecord {
    // The pixels inside the collection window: values[k] belongs to
    // wavelength firstPixel + k of the wavelength table.
    std::vector<double> values;
    int firstPixel = 0;
    int64_t timestampMs = 0;
    int64_t sequence = 0;        // 1, 2, ... per initialisation
    int status = SPEC_SUCCESS;   // of the store read: 0, -8 or -11
};

class Instrument {
public:
    // Finds and opens the first instrument (the one with the serial number
    // chosen by selectSerial(), when one is).  Throws CliError: "no
    // instrument found" (kExitNoInstrument) or the status of discovery.
    static std::unique_ptr<Instrument> open(int accessCode = kOceanAccessCode);
    // Makes later discoveries accept only this serial number ("" any).
    static void selectSerial(const std::string& serial);
    static const std::string& selectedSerial();
    // "no instrument found" with the two ways forward (doctor's checks and
    // a simulated instrument), or none with the chosen serial number.
    static std::string nothingFoundMessage();
    ~Instrument();
    Instrument(const Instrument&) = delete;
    Instrument& operator=(const Instrument&) = delete;

    void* handle() const { return handle_; }

    // Starts the background collection (and finishes an Ocean Optics
    // instrument's start-up).
    void initialize();

    Identity identity() const;
    void readSettings(Settings& settings) const;
    std::vector<double> wavelengths() const;
    std::vector<double> spectrum(bool dark) const;
    // A dark spectrum: the light source switched off for the read and then
    // to `lightAfter` (a selector of setLight), also when the read fails.
    // The masked reading of Spec_GetDarkSpectra alone is no dark on every
    // model: the Prismora (product id 6) and the Ocean Optics instruments
    // answer it with a light reading.
    std::vector<double> darkSpectrum(int lightAfter);
    std::vector<int> channelsSupported() const;
    // The record's maximum intensity: what the integration-time search
    // works towards (Spec_GetMaximumIntensity).
    int maxIntensity() const;
    // The highest raw count the detector's converter reaches; 0 when the
    // library has no figure for the model.
    int detectorFullScale() const;
    // The saturation level of the last spectrum read, in its units
    // (SpecExt_GetSaturationLevel); read it right after that spectrum.
    double saturationLevel() const;

    int integrationTimeUs() const;
    void setIntegrationTimeUs(int us);
    int scans() const;
    void setScans(int scans);
    int boxcar() const;
    void setBoxcar(int width);
    int channel() const;
    void setChannel(int channel);
    void setChannelCalibrated(bool calibrated);
    void setLight(int selector);
    // Trigger mode (SPEC_TRIGGER_*) and trigger time-out; a model without
    // trigger modes is refused with one line (kExitNotSupported).
    void setTriggerMode(int mode, int timeoutMs);
    // The trigger mode and time-out in force; none for a model without
    // trigger modes.
    std::optional<std::pair<int, int>> triggerMode() const;
    bool connected() const;
    // The detector corrections of an Ocean Optics instrument, off until set
    // (SpecExt_SetNonlinearityCorrection, SpecExt_SetStrayLightCorrection).
    // Throws CliError (kExitNotSupported) naming the model on the maker's
    // instruments, which store no correction values.
    void setNonlinearityCorrection(bool on);
    void setStrayLightCorrection(bool on);
    bool nonlinearityCorrection() const { return nonlinearity_; }
    bool strayLightCorrection() const { return strayLight_; }
    // The correction values the instrument stores (SpecExt_GetDetectorCorrections):
    // `status` SPEC_ERR_NOT_SUPPORTED on the maker's instruments, another
    // status when they could not be read or are not plausible.
    struct CorrectionValues {
        int status = SPEC_ERR_NOT_SUPPORTED;
        std::vector<double> coefficients;  // order 0 first
        double strayLight = 0.0;           // counts
    };
    CorrectionValues correctionValues() const;

    // Dark with the light off, integration-time search, reference; the dark
    // is then rescaled to the reference time.  `onTrial` receives each trial
    // time of the search (ms).  Returns the found time in ms.
    struct CalibrationHooks {
        std::function<void(const std::string&)> step;
        void (*onTrial)(int ms) = nullptr;
    };
    int calibrate(CalibrationParams& params, const CalibrationHooks& hooks);
    // The settings of the last blank and what was set since (the setters
    // above record it; a failed calibration leaves no blank).
    const CalibrationState& calibration() const { return calibration_; }
    // Calibrated spectrum of the active channel (one value per pixel, NaN
    // outside the window).  Throws CliError (kExitCalibrationStale) when a
    // setting changed since the blank: those values would be wrong.
    std::vector<double> calibrated(const CalibrationParams& params, int mode) const;
    // The latest record of the collection store; `pixels` is the pixel
    // count (read once: the store is read without the device lock, and so
    // is nothing else here).
    std::optional<StoreRecord> latest(size_t pixels) const;
    // Waits up to `limitMs` (at the library's time scale), without the
    // device lock, for a record with a sequence above `afterSequence`: 0,
    // SPEC_ERR_WAIT_TIMEOUT, or why none can come.
    int waitForRecord(int64_t afterSequence, int limitMs) const;

    // Only open() makes instruments.
    struct Key {
        explicit Key() = default;
    };
    Instrument(Key, void* handle) : handle_(handle) {}

private:
    void setCorrection(bool on, bool nonlinearity);

    void* handle_;
    CalibrationState calibration_;
    bool nonlinearity_ = false;
    bool strayLight_ = false;
};

// Throws CliError (kExitNoChannel) unless the instrument has `channel`; the
// message names the model and the channels it has.
void requireChannel(const Instrument& dev, int channel);

// Simulated instruments for --simulate.
class Simulation {
public:
    struct Entry {
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        std::string serial;  // "" for the model's default
    };
    // Parses "vid:pid" (hexadecimal).  Returns false when the text is not
    // of that form.
    static bool parseIds(const std::string& text, uint16_t* vendorId, uint16_t* productId);
    // Parses a list "vid:pid[@serial],..." as PRISMORA_SIMULATE takes it.
    // Throws CliError (kExitUsage) naming the entry that is not of that form.
    static std::vector<Entry> parseList(const std::string& text);
    // Enables simulation, detaches whatever PRISMORA_SIMULATE attached (the
    // command line wins over the environment) and attaches these
    // instruments.  Throws CliError.
    explicit Simulation(const std::vector<Entry>& instruments);
    const std::vector<int>& ids() const { return ids_; }
    // The sample and the fault apply to every simulated instrument.
    void setSample(double centerNm, double fwhmNm, double absorbance) const;
    void setFault(const std::string& fault) const;
    // The `trigger-period` property of every simulated instrument.
    void setTriggerPeriod(const std::string& ms) const;
    // The same without throwing: false, and why, when the simulator does
    // not know the fault or cannot set it.
    bool trySetFault(const std::string& fault, std::string& error) const;

private:
    std::vector<int> ids_;
};

}  // namespace prismora::cli
