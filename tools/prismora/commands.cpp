#include "prismora/commands.h"

#include "PrismoraSDK.h"
#include "PrismoraSim.h"
#include "prismora/console.h"
#include "prismora/instrument.h"
#include "prismora/measurement.h"
#include "prismora/plot.h"
#include "prismora/status.h"
#include "prismora/system_scan.h"
#include "prismora/terminal_view.h"
#include "prismora/writers.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace prismora::cli {
namespace {

// ---------------------------------------------------------------- options

struct CommonOptions {
    std::string simulate;  // "vid:pid"
    std::string sample;    // "center,fwhm,absorbance"
    std::string log;       // library log file; "" discards it
    double timeScale = 0.0;
    std::string simFault;
};

struct OutputOptions {
    std::string csv;
    std::string jcamp;
    std::string plot;
    bool json = false;
};

struct SpectrumOptions {
    double integrationMs = 0.0;
    int scans = 0;
    int boxcar = -1;
    bool dark = false;
    bool noDarkCorrection = false;
    int light = -1;
};

struct CalibratedOptions {
    std::string range;  // "min,max"
    int smoothing = -1;
    int scans = 0;
    bool yes = false;
};

struct WatchOptions {
    std::string mode = "raw";
    int count = 0;
    int intervalMs = 200;
    double timeoutS = 10.0;
};

struct DoctorOptions {
    std::string systemRoot = "/";
};

struct SampleSpec {
    double center = 0.0;
    double fwhm = 0.0;
    double absorbance = 0.0;
};

// Parsed and checked common options, and the simulation they set up.
struct Context {
    CommonOptions common;
    std::optional<SampleSpec> sample;
    std::optional<Simulation> simulation;

    // Puts the simulated sample in the light path (after the reference).
    bool insertSample() const {
        if (!simulation || !sample) return false;
        simulation->setSample(sample->center, sample->fwhm, sample->absorbance);
        return true;
    }
};

const char* const kSimulateHelp =
    "Run on a simulated instrument with these USB ids (hexadecimal), e.g. 1c6b:0009 (Prismora "
    "Plus); the maker's 1c6b:0006, 0009, 000a, 000d, 000f, 0011, 001a and Ocean Optics "
    "2457:1002, 1012, 1014, 101e, 1022, 1024";
const char* const kSampleHelp =
    "Simulated sample in the light path: Gaussian absorption band CENTER_NM,FWHM_NM,ABSORBANCE "
    "(needs --simulate)";

void addCommonOptions(CLI::App* cmd, CommonOptions& o) {
    cmd->add_option("--simulate", o.simulate, kSimulateHelp)->type_name("VID:PID");
    cmd->add_option("--sample", o.sample, kSampleHelp)->type_name("C,FWHM,A");
    cmd->add_option("--log", o.log,
                    "Write the library's diagnostic log to FILE (by default it is discarded)")
        ->type_name("FILE");
    // For tests: faster simulated time, and faults of the simulated instrument.
    cmd->add_option("--time-scale", o.timeScale, "Simulated time scale (1 = real time)")
        ->group("")
        ->check(CLI::PositiveNumber);
    cmd->add_option("--sim-fault", o.simFault, "Fault of the simulated instrument")->group("");
}

void addOutputOptions(CLI::App* cmd, OutputOptions& o) {
    cmd->add_option("--csv", o.csv,
                    "Write wavelength,value rows with a header line to FILE ('-': standard output)")
        ->type_name("FILE");
    cmd->add_flag("--json", o.json, "Print the result as JSON instead of a table");
    cmd->add_option("--jcamp", o.jcamp,
                    "Write a JCAMP-DX 4.24 file (XYPOINTS) to FILE ('-': standard output)")
        ->type_name("FILE");
    cmd->add_option("--plot", o.plot, "Draw the spectrum into FILE.png or FILE.svg")
        ->type_name("FILE");
}

void addCalibratedOptions(CLI::App* cmd, CalibratedOptions& o) {
    cmd->add_option("--range", o.range,
                    "Wavelength window MIN,MAX in nm (default: the instrument's window)")
        ->type_name("MIN,MAX");
    cmd->add_option("--boxcar", o.smoothing, "Boxcar half-width in pixels (default: as set)")
        ->check(CLI::NonNegativeNumber);
    cmd->add_option("--scans", o.scans, "Scans averaged for the sample measurement")
        ->check(CLI::PositiveNumber);
    cmd->add_flag("-y,--yes", o.yes, "Do not wait for Enter before the blank and the sample");
}

std::vector<double> parseNumbers(const std::string& text, size_t expected, const char* option) {
    std::vector<double> values;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        char* end = nullptr;
        errno = 0;
        const double v = std::strtod(part.c_str(), &end);
        if (part.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) {
            values.clear();
            break;
        }
        values.push_back(v);
    }
    if (values.size() != expected || (!text.empty() && text.back() == ','))
        throw CliError(kExitUsage, std::string(option) + ": expected " + std::to_string(expected) +
                                       " numbers separated by commas, not \"" + text + "\"");
    return values;
}

SampleSpec parseSample(const std::string& text) {
    const std::vector<double> v = parseNumbers(text, 3, "--sample");
    if (!(v[0] > 0.0) || !(v[1] > 0.0) || v[2] < 0.0)
        throw CliError(kExitUsage,
                       "--sample: the centre and width must be above 0 nm and the absorbance "
                       "at least 0");
    return {v[0], v[1], v[2]};
}

std::pair<double, double> parseRange(const std::string& text) {
    const std::vector<double> v = parseNumbers(text, 2, "--range");
    if (!(v[0] < v[1]))
        throw CliError(kExitUsage, "--range: MIN must be below MAX");
    return {v[0], v[1]};
}

void checkOutputOptions(const OutputOptions& o) {
    int toStdout = (o.csv == "-") + (o.jcamp == "-") + (o.json ? 1 : 0);
    if (toStdout > 1)
        throw CliError(kExitUsage, "only one of --csv -, --jcamp - and --json can use standard output");
    if (!o.csv.empty()) checkCreatable(o.csv);
    if (!o.jcamp.empty()) checkCreatable(o.jcamp);
    if (!o.plot.empty()) {
        const PlotFormat format = plotFormatFor(o.plot);
        checkCreatable(o.plot);
        checkPlotDriver(format);
    }
}

// Checks the common options and sets up logging and simulation.  Runs after
// parsing and before the first device call.
Context prepare(const CommonOptions& common) {
    Context ctx;
    ctx.common = common;
    uint16_t vendorId = 0, productId = 0;
    if (!common.simulate.empty() && !Simulation::parseIds(common.simulate, &vendorId, &productId))
        throw CliError(kExitUsage, "--simulate: expected VID:PID in hexadecimal (e.g. 1c6b:0009), "
                                   "not \"" + common.simulate + "\"");
    if (!common.sample.empty()) {
        ctx.sample = parseSample(common.sample);
        if (common.simulate.empty())
            throw CliError(kExitUsage, "--sample needs --simulate (a real sample goes in by hand)");
    }
    if (!common.simFault.empty() && common.simulate.empty())
        throw CliError(kExitUsage, "--sim-fault needs --simulate");

    Console::divertLibraryLog(common.log);
    if (common.timeScale > 0.0)
        check(SpecSim_SetTimeScale(common.timeScale), "setting the time scale (SpecSim_SetTimeScale)");
    if (!common.simulate.empty()) ctx.simulation.emplace(vendorId, productId);
    return ctx;
}

// Opens the instrument and applies a simulated fault, if one was asked for.
std::unique_ptr<Instrument> openInstrument(const Context& ctx, bool initialize) {
    auto dev = Instrument::open();
    if (initialize) dev->initialize();
    if (ctx.simulation && !ctx.common.simFault.empty()) ctx.simulation->setFault(ctx.common.simFault);
    return dev;
}

void fillIdentity(Measurement& m, const Identity& id) {
    m.instrument = id.model;
    m.serial = id.serial;
    m.firmware = id.firmware;
}

// Writes the files and the standard-output form of a measurement.
void emit(const Measurement& m, const OutputOptions& o) {
    if (!o.csv.empty()) writeOutput(o.csv, [&](std::ostream& out) { writeCsv(out, m); });
    if (!o.jcamp.empty()) writeOutput(o.jcamp, [&](std::ostream& out) { writeJcamp(out, m); });
    if (!o.plot.empty()) plotMeasurement(m, o.plot);
    std::ostream& out = Console::out();
    if (o.json) {
        out << toJson(m).dump(2) << "\n";
    } else if (o.csv != "-" && o.jcamp != "-") {
        const bool files = !o.csv.empty() || !o.jcamp.empty() || !o.plot.empty();
        writeTable(out, m, !files);
        if (!o.csv.empty()) out << "csv: " << o.csv << "\n";
        if (!o.jcamp.empty()) out << "jcamp: " << o.jcamp << "\n";
        if (!o.plot.empty()) out << "plot: " << o.plot << "\n";
    }
    out.flush();
}

std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value & 0xFFFFu);
    return text;
}

bool isOceanProduct(unsigned productId) { return productId >= 0x1000; }

// --------------------------------------------------------------- commands

int runList(const Context& ctx, bool json) {
    auto dev = openInstrument(ctx, false);
    const Identity id = dev->identity();
    int attached = 1;
    if (!isOceanProduct(id.productId)) {
        std::vector<char> paths(SPEC_MAX_FOUND_DEVICES * SPEC_DEVICE_PATH_SIZE, '\0');
        int count = 0;
        if (Spec_FindDevices(paths.data(), 0, &count) == SPEC_SUCCESS && count > 1) attached = count;
    }
    std::ostream& out = Console::out();
    if (json) {
        nlohmann::json j;
        j["instruments"] = nlohmann::json::array({{
            {"model", id.model},
            {"kind", isOceanProduct(id.productId) ? "ocean" : "hid"},
            {"product_id", id.productId},
            {"serial", id.serial},
            {"firmware", id.firmware},
            {"pixels", id.pixels},
            {"wavelength_min_nm", id.wavelengthMin},
            {"wavelength_max_nm", id.wavelengthMax},
        }});
        j["same_model_attached"] = attached;
        out << j.dump(2) << "\n";
        return kExitOk;
    }
    char row[256];
    std::snprintf(row, sizeof row, "%-36s %-7s %-12s %-9s %6s  %s\n", "MODEL", "PID", "SERIAL",
                  "FIRMWARE", "PIXELS", "WAVELENGTHS");
    out << row;
    const std::string range = fixed(id.wavelengthMin, 1) + "-" + fixed(id.wavelengthMax, 1) + " nm";
    std::snprintf(row, sizeof row, "%-36s %-7s %-12s %-9s %6d  %s\n", id.model.c_str(),
                  hex4(id.productId).c_str(), id.serial.c_str(), id.firmware.c_str(), id.pixels,
                  range.c_str());
    out << row;
    if (attached > 1)
        out << attached << " instruments of this model are attached; the library opens the "
            << "first one it finds.\n";
    return kExitOk;
}

int runInfo(const Context& ctx, bool json) {
    auto dev = openInstrument(ctx, false);
    const Identity id = dev->identity();
    Settings s;
    dev->readSettings(s);
    const int integration = dev->integrationTimeUs();
    const int scans = dev->scans();
    const int boxcar = dev->boxcar();
    const int fullScale = dev->maxIntensity();
    const std::vector<int> channels = dev->channelsSupported();
    const bool connected = dev->connected();
    int major = 0, minor = 0;
    Spec_GetDLLVersion(&major, &minor);
    std::ostream& out = Console::out();
    if (json) {
        nlohmann::json j = {
            {"model", id.model},
            {"kind", isOceanProduct(id.productId) ? "ocean" : "hid"},
            {"product_id", id.productId},
            {"serial", id.serial},
            {"firmware", id.firmware},
            {"pixels", id.pixels},
            {"wavelength_min_nm", id.wavelengthMin},
            {"wavelength_max_nm", id.wavelengthMax},
            {"window_nm", {s->fWavelengthWindowMin, s->fWavelengthWindowMax}},
            {"integration_time_us", integration},
            {"integration_time_limits_us", {s->nMinSampleTime, s->nMaxSampleTime}},
            {"scans", scans},
            {"scans_limits", {s->nMinScansToAverage, s->nMaxScansToAverage}},
            {"boxcar", boxcar},
            {"boxcar_limits", {s->nMinBoxcarWidth, s->nMaxBoxcarWidth}},
            {"full_scale_counts", fullScale},
            {"channels", channels},
            {"led_wavelengths_nm", s.ledWavelengths()},
            {"read_time_ms_per_ms", s->fSpecOverhead},
            {"read_overhead_ms", s->fTransportTime},
            {"connected", connected},
            {"library_version", std::to_string(major) + "." + std::to_string(minor)},
        };
        out << j.dump(2) << "\n";
        return kExitOk;
    }
    auto line = [&](const char* key, const std::string& value) {
        char text[64];
        std::snprintf(text, sizeof text, "%-22s", key);
        out << text << value << "\n";
    };
    line("model", id.model);
    line("product id", "0x" + hex4(id.productId) +
                           (isOceanProduct(id.productId) ? " (Ocean Optics, bulk USB)" : " (HID)"));
    line("serial", id.serial);
    line("firmware", id.firmware);
    line("pixels", std::to_string(id.pixels));
    line("wavelengths", fixed(id.wavelengthMin, 2) + " - " + fixed(id.wavelengthMax, 2) + " nm");
    line("window", fixed(s->fWavelengthWindowMin, 1) + " - " + fixed(s->fWavelengthWindowMax, 1) + " nm");
    line("integration time", fixed(integration / 1000.0, 1) + " ms (" +
                                 fixed(s->nMinSampleTime / 1000.0, 1) + " - " +
                                 fixed(s->nMaxSampleTime / 1000.0, 1) + " ms)");
    line("scans to average", std::to_string(scans) + " (" + std::to_string(s->nMinScansToAverage) +
                                 " - " + std::to_string(s->nMaxScansToAverage) + ")");
    line("boxcar half-width", std::to_string(boxcar) + " (" + std::to_string(s->nMinBoxcarWidth) +
                                  " - " + std::to_string(s->nMaxBoxcarWidth) + ")");
    line("full scale", std::to_string(fullScale) + " counts");
    std::string channelText;
    static const char* const kChannelNames[] = {"raw", "absorbance", "%T", "intensity",
                                                "intensity (LED)"};
    for (int c : channels) {
        if (!channelText.empty()) channelText += ", ";
        channelText += std::to_string(c) + " " + (c >= 0 && c < 5 ? kChannelNames[c] : "?");
    }
    line("channels", channelText.empty() ? "none" : channelText);
    std::string leds;
    for (double w : s.ledWavelengths()) leds += (leds.empty() ? "" : ", ") + fixed(w, 0) + " nm";
    if (!leds.empty()) line("LED wavelengths", leds);
    line("read time", fixed(s->fSpecOverhead, 3) + " ms per ms + " + fixed(s->fTransportTime, 1) +
                          " ms");
    line("connected", connected ? "yes" : "no");
    line("library", std::to_string(major) + "." + std::to_string(minor));
    return kExitOk;
}

int runSpectrum(const Context& ctx, const SpectrumOptions& o, const OutputOptions& out) {
    auto dev = openInstrument(ctx, true);
    if (o.noDarkCorrection)
        check(Spec_SetUseDarkPixelCorrection(0),
              "switching dark-pixel correction off (Spec_SetUseDarkPixelCorrection)");
    if (o.integrationMs > 0.0) {
        const double us = std::round(o.integrationMs * 1000.0);
        if (us > 2.0e9) throw CliError(kExitUsage, "--integration-time: too long");
        dev->setIntegrationTimeUs(static_cast<int>(us));
    }
    if (o.scans > 0) dev->setScans(o.scans);
    if (o.boxcar >= 0) dev->setBoxcar(o.boxcar);
    if (o.light >= 0) dev->setLight(o.light);
    ctx.insertSample();

    const Identity id = dev->identity();
    const std::vector<double> wl = dev->wavelengths();
    std::vector<double> values;
    {
        Progress progress(Console::errIsTerminal() && dev->scans() > 1);
        progress.step("reading " + std::to_string(dev->scans()) + " scans");
        values = dev->spectrum(o.dark);
        progress.finish();
    }
    Measurement m = makeMeasurement(o.dark ? Quantity::DarkCounts : Quantity::Counts, wl, values);
    fillIdentity(m, id);
    m.integrationTimeUs = dev->integrationTimeUs();
    m.scans = dev->scans();
    m.boxcar = dev->boxcar();
    dev.reset();
    if (m.values.empty()) throw CliError(kExitNoData, "the spectrum has no values");
    emit(m, out);
    return kExitOk;
}

Progress* g_searchProgress = nullptr;

void onSearchTrial(int ms) {
    if (g_searchProgress) g_searchProgress->detail("trying " + std::to_string(ms) + " ms");
}

void askUser(const CalibratedOptions& o, const Context& ctx, const std::string& message) {
    if (o.yes || ctx.simulation) return;
    if (!waitForEnter(message))
        throw CliError(kExitCancelled, "no answer on standard input (use --yes to skip the prompts)");
}

// Calibrates the channel on the blank: window and smoothing from the options
// or the instrument, then dark (light off), search, reference.
CalibrationParams calibrateOnBlank(Instrument& dev, const CalibratedOptions& o, const Context& ctx,
                                   int channel) {
    Settings s;
    dev.readSettings(s);
    CalibrationParams params;
    if (!o.range.empty()) {
        std::tie(params.rangeMin, params.rangeMax) = parseRange(o.range);
    } else if (s->fWavelengthWindowMax > s->fWavelengthWindowMin) {
        params.rangeMin = s->fWavelengthWindowMin;
        params.rangeMax = s->fWavelengthWindowMax;
    } else {
        const Identity id = dev.identity();
        params.rangeMin = id.wavelengthMin;
        params.rangeMax = id.wavelengthMax;
    }
    params.smoothing = o.smoothing >= 0 ? o.smoothing : dev.boxcar();
    if (o.scans > 0) dev.setScans(o.scans);
    params.scans = dev.scans();
    params.sampleTimeMs = std::max(1, dev.integrationTimeUs() / 1000);
    dev.setChannel(channel);

    askUser(o, ctx, "Put the blank (the reference, e.g. a cuvette of solvent) in the light path.");
    Progress progress(Console::errIsTerminal());
    g_searchProgress = &progress;
    Instrument::CalibrationHooks hooks;
    hooks.step = [&](const std::string& label) { progress.step(label); };
    hooks.onTrial = &onSearchTrial;
    try {
        const int ms = dev.calibrate(params, hooks);
        progress.detail(std::to_string(ms) + " ms");
        progress.finish();
    } catch (...) {
        progress.finish("failed");
        g_searchProgress = nullptr;
        throw;
    }
    g_searchProgress = nullptr;
    return params;
}

int runCalibrated(const Context& ctx, const CalibratedOptions& o, const OutputOptions& out,
                  bool transmittance) {
    if (!o.range.empty()) parseRange(o.range);  // report a bad window before any device work
    auto dev = openInstrument(ctx, true);
    const int channel = transmittance ? kChannelTransmittance : kChannelAbsorbance;
    const int mode = transmittance ? SPEC_MODE_TRANSMITTANCE : SPEC_MODE_ABSORBANCE;
    CalibrationParams params = calibrateOnBlank(*dev, o, ctx, channel);

    if (!ctx.insertSample())
        askUser(o, ctx, "Now put the sample in the light path.");
    std::vector<double> values;
    {
        Progress progress(Console::errIsTerminal());
        progress.step("measuring the sample");
        values = dev->calibrated(params, mode);
        progress.finish();
    }
    const Identity id = dev->identity();
    const std::vector<double> wl = dev->wavelengths();
    Measurement m = makeMeasurement(transmittance ? Quantity::Transmittance : Quantity::Absorbance,
                                    wl, values);
    fillIdentity(m, id);
    m.integrationTimeUs = dev->integrationTimeUs();
    m.scans = dev->scans();
    m.boxcar = dev->boxcar();
    dev.reset();
    if (m.values.empty())
        throw CliError(kExitNoData, "no values in the wavelength window " + fixed(params.rangeMin, 1) +
                                        "-" + fixed(params.rangeMax, 1) + " nm");
    emit(m, out);
    return kExitOk;
}

std::atomic<bool> g_interrupted{false};

void onInterrupt(int) { g_interrupted = true; }

int runWatch(const Context& ctx, const WatchOptions& w, const CalibratedOptions& o) {
    Quantity quantity = Quantity::Counts;
    int channel = kChannelRaw;
    if (w.mode == "absorbance") {
        quantity = Quantity::Absorbance;
        channel = kChannelAbsorbance;
    } else if (w.mode == "transmittance") {
        quantity = Quantity::Transmittance;
        channel = kChannelTransmittance;
    }
    if (!o.range.empty()) parseRange(o.range);
    auto dev = openInstrument(ctx, true);
    if (channel == kChannelRaw) {
        if (o.scans > 0) dev->setScans(o.scans);
        if (o.smoothing >= 0) dev->setBoxcar(o.smoothing);
        ctx.insertSample();
    } else {
        calibrateOnBlank(*dev, o, ctx, channel);
        if (!ctx.insertSample()) askUser(o, ctx, "Now put the sample in the light path.");
    }
    // The background collection stores spectra of the active channel while
    // it is marked calibrated.
    dev->setChannelCalibrated(true);
    const std::vector<double> wl = dev->wavelengths();
    const Identity id = dev->identity();

    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    std::ostream& out = Console::out();
    const bool terminal = Console::outIsTerminal();
    int frames = 0;
    int drawnLines = 0;
    int64_t lastTimestamp = -1;
    auto lastChange = std::chrono::steady_clock::now();
    if (terminal) out << "\033[?25l";
    auto restore = [&] {
        if (terminal) out << "\033[?25h";
        out.flush();
    };
    try {
        while (!g_interrupted && (w.count <= 0 || frames < w.count)) {
            const std::optional<StoreRecord> record = dev->latest();
            if (record && record->status == SPEC_ERR_COLLECTION_STOPPED)
                check(record->status, "background collection");
            if (record && record->status == SPEC_ERR_NOT_SUPPORTED)
                throw CliError(kExitNotSupported, "the background collection is not running (-11)");
            if (record && record->timestampMs != lastTimestamp) {
                lastTimestamp = record->timestampMs;
                lastChange = std::chrono::steady_clock::now();
                ++frames;
                std::vector<double> x(wl.begin(),
                                      wl.begin() + static_cast<long>(std::min(wl.size(), record->values.size())));
                const auto band = findPeak(x, record->values, quantity == Quantity::Transmittance);
                const auto when = std::chrono::system_clock::time_point(
                    std::chrono::milliseconds(record->timestampMs));
                std::string summary = utcTimestamp(when) + "  " + quantityName(quantity);
                if (band) {
                    summary += (quantity == Quantity::Transmittance ? "  minimum " : "  peak ") +
                               fixed(band->value, quantity == Quantity::Counts ? 0 : 3) + " " +
                               quantityUnit(quantity) + " at " + fixed(band->wavelength, 1) + " nm";
                } else {
                    summary += "  no values";
                }
                if (terminal) {
                    if (drawnLines > 0) out << "\033[" << drawnLines << "A";
                    std::vector<std::string> lines = {id.model + "  serial " + id.serial +
                                                      "  (Ctrl-C stops)", summary};
                    for (std::string& l : renderChart(x, record->values, Console::outColumns(), 14))
                        lines.push_back(std::move(l));
                    for (const std::string& l : lines) out << "\r\033[K" << l << "\n";
                    drawnLines = static_cast<int>(lines.size());
                } else {
                    out << summary << "\n";
                }
                out.flush();
            }
            if (std::chrono::steady_clock::now() - lastChange >
                std::chrono::duration<double>(w.timeoutS))
                throw CliError(kExitNoData, "no new spectrum from the background collection for " +
                                                fixed(w.timeoutS, 1) + " s");
            std::this_thread::sleep_for(std::chrono::milliseconds(w.intervalMs));
        }
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return kExitOk;
}

// ----------------------------------------------------------------- doctor

bool libraryMapped(const char* name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(name) != std::string::npos) return true;
    return false;
}

std::string accessText(const NodeAccess& n) {
    if (!n.exists) return n.path + " (missing)";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", n.mode);
    return n.path + " (mode " + mode + ", group " + n.group + "): " +
           (n.readable && n.writable ? "read and write allowed" : "NOT accessible to you");
}

int runDoctor(const Context& ctx, const DoctorOptions& d) {
    std::ostream& out = Console::out();
    struct Problem {
        std::string what;
        std::string fix;
    };
    std::vector<Problem> problems;
    const std::filesystem::path root = d.systemRoot;

    int major = 0, minor = 0;
    Spec_GetDLLVersion(&major, &minor);
    Dl_info info{};
    std::string libraryPath = "?";
    if (dladdr(reinterpret_cast<void*>(&Spec_Init), &info) && info.dli_fname) libraryPath = info.dli_fname;
    out << "Library: PrismoraSDK " << major << "." << minor << " (" << libraryPath << ")\n";

    const bool hid = libraryMapped("libhidapi-hidraw");
    const bool usb = libraryMapped("libusb-1.0");
    out << "Backends:\n"
        << "  HID (hidapi-hidraw), the maker's instruments: " << (hid ? "available" : "not built in")
        << "\n"
        << "  bulk USB (libusb-1.0), Ocean Optics instruments: " << (usb ? "available" : "not built in")
        << "\n";
    if (!hid)
        problems.push_back({"the library was built without hidapi, so the maker's HID instruments "
                            "cannot be found",
                            "sudo apt-get install libhidapi-dev, then rebuild the library"});
    if (!usb)
        problems.push_back({"the library was built without libusb, so Ocean Optics instruments "
                            "cannot be found",
                            "sudo apt-get install libusb-1.0-0-dev, then rebuild the library"});
    if (std::getenv("PRISMORA_SIMULATE") || ctx.simulation)
        out << "Simulation: on (" << (ctx.simulation ? "--simulate " + ctx.common.simulate
                                                     : std::string("PRISMORA_SIMULATE is set"))
            << "); the system's USB devices are not used\n";

    out << "USB devices of the two vendors (1c6b, 2457):\n";
    const std::vector<UsbDevice> devices = scanUsbDevices(root);
    if (devices.empty()) out << "  none\n";
    bool inaccessible = false;
    for (const UsbDevice& dev : devices) {
        const ModelInfo* model = findModel(dev.vendorId, dev.productId);
        out << "  " << dev.sysName << "  " << hex4(dev.vendorId) << ":" << hex4(dev.productId) << "  "
            << (model ? model->name : "not a model this library serves");
        if (!dev.product.empty()) out << "  \"" << dev.product << "\"";
        if (!dev.serial.empty()) out << "  serial " << dev.serial;
        out << "\n";
        std::vector<NodeAccess> nodes;
        if (dev.vendorId == kMakerVendorId) {
            nodes = dev.hidraw;
            if (nodes.empty()) {
                out << "    no hidraw node\n";
                problems.push_back({dev.sysName + " has no hidraw device node",
                                    "sudo modprobe hid_generic usbhid, then unplug and replug the "
                                    "instrument"});
            }
        } else if (!dev.node.path.empty()) {
            nodes.push_back(dev.node);
        }
        for (const NodeAccess& n : nodes) {
            out << "    " << accessText(n) << "\n";
            if (n.exists && (!n.readable || !n.writable)) inaccessible = true;
        }
    }

    out << "udev rules:\n";
    const std::vector<UdevRuleFile> rules = findUdevRules(root);
    bool makerRule = false, oceanRule = false;
    for (const UdevRuleFile& r : rules) {
        out << "  " << r.path << ":" << (r.coversMaker ? " 1c6b" : "") << (r.coversOcean ? " 2457" : "")
            << (r.uaccess ? ", uaccess" : "");
        for (const std::string& g : r.groups) out << ", group " << g;
        out << "\n";
        const bool grants = r.uaccess || !r.groups.empty();
        if (!grants) {
            problems.push_back({r.path + " matches the instruments but grants no access "
                                "(no TAG+=\"uaccess\" and no GROUP)",
                                "replace it with packaging/69-prismora.rules from the Prismora SDK"});
            continue;
        }
        makerRule |= r.coversMaker;
        oceanRule |= r.coversOcean;
        for (const std::string& g : r.groups) {
            if (!userInGroup(g))
                problems.push_back({"the rules give the instruments to group " + g +
                                        ", and you are not in it",
                                    "sudo usermod -aG " + g + " $USER, then log out and in again"});
        }
    }
    if (rules.empty()) out << "  none for these vendors\n";
    const std::string installRules =
        "sudo cp packaging/69-prismora.rules /etc/udev/rules.d/ && sudo udevadm control "
        "--reload-rules && sudo udevadm trigger, then unplug and replug the instrument";
    if (!makerRule || !oceanRule)
        problems.push_back({std::string("no udev rule lets you open ") +
                                (!makerRule && !oceanRule ? "the instruments of either vendor"
                                 : !makerRule             ? "the maker's instruments (1c6b)"
                                                          : "Ocean Optics instruments (2457)") +
                                " without root",
                            installRules});
    if (inaccessible) {
        const bool seat = std::getenv("XDG_SEAT") != nullptr;
        problems.push_back(
            {"an instrument's device node is not accessible to you",
             makerRule && oceanRule
                 ? (seat ? "unplug and replug the instrument (or sudo udevadm trigger) so the rules apply"
                         : "TAG+=\"uaccess\" only serves a local desktop session; for a remote "
                           "session add GROUP=\"plugdev\", MODE=\"0660\" to the rules and "
                           "sudo usermod -aG plugdev $USER")
                 : installRules});
    }

    out << "Discovery:\n";
    try {
        auto dev = Instrument::open();
        const Identity id = dev->identity();
        out << "  opened " << id.model << " (product id 0x" << hex4(id.productId) << ", serial "
            << id.serial << ")\n";
    } catch (const CliError& e) {
        out << "  " << e.what() << "\n";
        if (e.exitCode() != kExitNoInstrument) {
            problems.push_back({std::string("discovery failed: ") + e.what(),
                                "run again with --log FILE and look at the last lines"});
        } else if (!devices.empty()) {
            problems.push_back({"an instrument is visible to the system but the library could not "
                                "open it",
                                inaccessible ? installRules
                                             : "check that it is a model this library serves and that "
                                               "no other program holds it open"});
        } else {
            problems.push_back({"no instrument is visible to the system",
                                "check the cable and the instrument's power; `lsusb` should list "
                                "vendor 1c6b or 2457"});
        }
    }

    if (problems.empty()) {
        out << "No problems found.\n";
        return kExitOk;
    }
    out << "Problems:\n";
    for (size_t i = 0; i < problems.size(); ++i)
        out << "  " << i + 1 << ". " << problems[i].what << "\n     fix: " << problems[i].fix << "\n";
    out.flush();
    throw CliError(kExitProblemsFound, "doctor found " + std::to_string(problems.size()) +
                                           (problems.size() == 1 ? " problem" : " problems"));
}

const char* const kExitCodesFooter =
    "Exit codes: 0 success, 1 failed (-1), 2 bad command line, 3 no instrument found,\n"
    "4 device offline (-3), 5 timed out (1460), 6 USB transfer failed (1), 7 invalid\n"
    "argument (-6), 8 lock timed out (-7), 9 not supported (-11), 10 device already\n"
    "open (-2), 11 already initialised (-4), 12 collection stopped (-8), 13 system\n"
    "error (other positive status), 14 output not written, 15 cancelled, 16 doctor\n"
    "found problems, 17 unknown status, 18 no values.";

}  // namespace

int runCli(int argc, char** argv) {
    CLI::App app{"prismora: measure with a Prismora or Ocean Optics USB spectrometer."};
    app.name("prismora");
    app.footer(kExitCodesFooter);
    app.require_subcommand(0, 1);
    bool version = false;
    app.add_flag("--version", version, "Print the tool's and the library's version");

    CommonOptions common;
    OutputOptions output;
    SpectrumOptions spectrum;
    CalibratedOptions calibrated;
    WatchOptions watch;
    DoctorOptions doctor;
    bool json = false;

    CLI::App* list = app.add_subcommand("list", "List the attached instrument: model, serial, "
                                                "firmware, pixels, wavelength range");
    list->add_flag("--json", json, "Print JSON instead of a table");
    addCommonOptions(list, common);

    CLI::App* infoCmd = app.add_subcommand("info", "Show the instrument's identity, limits and settings");
    infoCmd->add_flag("--json", json, "Print JSON instead of a table");
    addCommonOptions(infoCmd, common);

    CLI::App* spectrumCmd = app.add_subcommand("spectrum", "Read one spectrum in detector counts");
    spectrumCmd
        ->add_option("-t,--integration-time", spectrum.integrationMs, "Integration time in ms")
        ->type_name("MS")
        ->check(CLI::PositiveNumber);
    spectrumCmd->add_option("--scans", spectrum.scans, "Scans to average")->check(CLI::PositiveNumber);
    spectrumCmd->add_option("--boxcar", spectrum.boxcar, "Boxcar half-width in pixels")
        ->check(CLI::NonNegativeNumber);
    spectrumCmd->add_flag("--dark", spectrum.dark,
                          "Read the instrument's dark spectrum (masked reading) instead");
    spectrumCmd->add_flag("--no-dark-correction", spectrum.noDarkCorrection,
                          "Switch the dark-pixel correction off");
    spectrumCmd
        ->add_option("--light", spectrum.light,
                     "Light source first: 0 off, 1 lamp or LED A, 2 LED B, 3 LED C, 4 level LED")
        ->check(CLI::Range(0, 4));
    addOutputOptions(spectrumCmd, output);
    addCommonOptions(spectrumCmd, common);

    CLI::App* absorbance = app.add_subcommand(
        "absorbance", "Calibrate on the blank (dark with the light off, integration-time search, "
                      "reference), then measure the sample's absorbance");
    addCalibratedOptions(absorbance, calibrated);
    addOutputOptions(absorbance, output);
    addCommonOptions(absorbance, common);

    CLI::App* transmittance = app.add_subcommand(
        "transmittance", "As absorbance, giving percent transmittance");
    addCalibratedOptions(transmittance, calibrated);
    addOutputOptions(transmittance, output);
    addCommonOptions(transmittance, common);

    CLI::App* watchCmd = app.add_subcommand(
        "watch", "Live view of the latest spectrum of the background collection, with its peak");
    watchCmd->add_option("--mode", watch.mode, "raw (counts), absorbance or transmittance")
        ->check(CLI::IsMember({"raw", "absorbance", "transmittance"}))
        ->capture_default_str();
    watchCmd->add_option("--count", watch.count, "Stop after N spectra (default: until Ctrl-C)")
        ->check(CLI::NonNegativeNumber);
    watchCmd->add_option("--interval", watch.intervalMs, "Poll the store every MS milliseconds")
        ->type_name("MS")
        ->check(CLI::Range(10, 60000))
        ->capture_default_str();
    watchCmd->add_option("--timeout", watch.timeoutS,
                         "Give up when no new spectrum arrives for S seconds")
        ->type_name("S")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    addCalibratedOptions(watchCmd, calibrated);
    addCommonOptions(watchCmd, common);

    CLI::App* doctorCmd = app.add_subcommand(
        "doctor", "Find out why no instrument is found: backends, USB devices, device-node "
                  "permissions, udev rules and groups, each with its fix");
    doctorCmd->add_option("--system-root", doctor.systemRoot, "Root of /sys, /dev and /etc")->group("");
    addCommonOptions(doctorCmd, common);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "prismora: " << e.what() << " (see prismora --help)\n";
        return kExitUsage;
    }
    if (version) {
        int major = 0, minor = 0;
        Spec_GetDLLVersion(&major, &minor);
        std::cout << "prismora " << major << "." << minor << "\n";
        return kExitOk;
    }
    if (app.get_subcommands().empty()) {
        std::cerr << "prismora: a command is required: list, info, spectrum, absorbance, "
                     "transmittance, watch or doctor (see prismora --help)\n";
        return kExitUsage;
    }

    try {
        const CLI::App* cmd = app.get_subcommands().front();
        if (cmd == spectrumCmd || cmd == absorbance || cmd == transmittance) checkOutputOptions(output);
        if (!calibrated.range.empty()) parseRange(calibrated.range);
        Context ctx = prepare(common);
        if (cmd == list) return runList(ctx, json);
        if (cmd == infoCmd) return runInfo(ctx, json);
        if (cmd == spectrumCmd) return runSpectrum(ctx, spectrum, output);
        if (cmd == absorbance) return runCalibrated(ctx, calibrated, output, false);
        if (cmd == transmittance) return runCalibrated(ctx, calibrated, output, true);
        if (cmd == watchCmd) return runWatch(ctx, watch, calibrated);
        if (cmd == doctorCmd) return runDoctor(ctx, doctor);
        return kExitUsage;
    } catch (const CliError& e) {
        Console::out().flush();
        std::cerr << "prismora: " << e.what() << "\n";
        return e.exitCode();
    } catch (const std::exception& e) {
        Console::out().flush();
        std::cerr << "prismora: internal error: " << e.what() << "\n";
        return kExitFailed;
    }
}

}  // namespace prismora::cli
