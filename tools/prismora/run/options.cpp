#include "prismora/run/options.h"

#include "prismora/output/plot.h"
#include "prismora/output/writers.h"
#include "prismora/system/status.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <sstream>

namespace prismora::cli {
namespace {

const char* const kSimulateHelp =
    "Run on simulated instruments with these USB ids (hexadecimal), a list such as "
    "1c6b:0009,2457:1022 (each optionally @SERIAL); the maker's 1c6b:0006, 0009, 000a, 000d, "
    "000f, 0011, 001a and Ocean Optics 2457:1002, 1012, 1014, 101e, 1022, 1024.  Replaces the "
    "instruments of PRISMORA_SIMULATE";
const char* const kSampleHelp =
    "Simulated sample in the light path: Gaussian absorption band CENTER_NM,FWHM_NM,ABSORBANCE "
    "(needs --simulate)";

}  // namespace

void addCommonOptions(CLI::App* cmd, CommonOptions& o) {
    cmd->add_option("--simulate", o.simulate, kSimulateHelp)->type_name("VID:PID,...");
    cmd->add_option("--serial", o.serial,
                    "Open the instrument with this serial number (see prismora list)")
        ->type_name("SERIAL");
    cmd->add_option("--sample", o.sample, kSampleHelp)->type_name("C,FWHM,A");
    cmd->add_option("--log", o.log,
                    "Write the library's diagnostic log to FILE (by default it is discarded)")
        ->type_name("FILE");
    // For tests: faster simulated time, and faults of the simulated instrument.
    cmd->add_option("--time-scale", o.timeScale, "Simulated time scale (1 = real time)")
        ->group("")
        ->check(numberAboveZero());
    cmd->add_option("--sim-fault", o.simFault, "Fault of the simulated instrument")->group("");
    cmd->add_option("--sim-trigger-period", o.simTriggerPeriod,
                    "Milliseconds between triggers of the simulated instrument")
        ->group("");
}

void addTriggerOptions(CLI::App* cmd, TriggerOptions& o) {
    cmd->add_option("--trigger", o.mode,
                    "Trigger mode of an Ocean Optics instrument: normal, software, external-sync or "
                    "external-edge (each spectrum then waits for a trigger)")
        ->type_name("MODE");
    o.timeoutText.option =
        cmd->add_option("--trigger-timeout", o.timeoutText.text,
                        "How long a spectrum waits for its trigger, ms (default 10000)")
            ->type_name("MS");
}

int triggerModeValue(const std::string& name) {
    for (size_t i = 0; i < std::size(kTriggerModeNames); ++i)
        if (name == kTriggerModeNames[i]) return static_cast<int>(i);
    return -1;
}

void parseTriggerOptions(TriggerOptions& o) {
    if (o.mode.empty()) {
        if (o.timeoutText.given())
            throw CliError(kExitUsage, "--trigger-timeout needs --trigger");
        return;
    }
    o.modeValue = triggerModeValue(o.mode);
    if (o.modeValue < 0)
        throw CliError(kExitUsage, "--trigger: expected normal, software, external-sync or "
                                   "external-edge, not \"" + o.mode + "\"");
    o.timeoutMs = o.modeValue == 0 ? 0 : kDefaultTriggerTimeoutMs;
    if (o.timeoutText.given()) {
        o.timeoutMs = parseWholeNumber(o.timeoutText, 1);
        if (o.timeoutMs > 3600000)
            throw CliError(kExitUsage, "--trigger-timeout: at most 3600000 ms (one hour)");
    }
}

void addOutputOptions(CLI::App* cmd, OutputOptions& o) {
    o.csvOption = cmd->add_option("--csv", o.csv,
                                  "Write a column-name line and wavelength,value rows to FILE, "
                                  "its metadata to FILE.json ('-': standard output, no metadata)")
                      ->type_name("FILE");
    cmd->add_flag("--json", o.json, "Print the result as JSON instead of a table");
    o.jcampOption = cmd->add_option("--jcamp", o.jcamp,
                                    "Write a JCAMP-DX 4.24 file to FILE ('-': standard output)")
                        ->type_name("FILE");
    cmd->add_option("--owner", o.owner,
                    "Owner recorded in JCAMP-DX files (default: your login name)")
        ->type_name("TEXT");
    o.plotOption = cmd->add_option("--plot", o.plot, "Draw the spectrum into FILE.png or FILE.svg")
                       ->type_name("FILE");
}

void addCalibratedOptions(CLI::App* cmd, CalibratedOptions& o) {
    cmd->add_option("--range", o.range,
                    "Wavelength window MIN,MAX in nm (default: the instrument's window)")
        ->type_name("MIN,MAX");
    o.smoothingText.option =
        cmd->add_option("--boxcar", o.smoothingText.text,
                        "Boxcar half-width in pixels, within the instrument's range (default: as set)")
            ->type_name("N");
    o.scansText.option = cmd->add_option("--scans", o.scansText.text,
                                         "Scans averaged for the sample measurement, within the "
                                         "instrument's range")
                             ->type_name("N");
    cmd->add_flag("-y,--yes", o.yes, "Do not wait for Enter before the blank and the sample");
    addCorrectionOptions(cmd, o.corrections);
    addTriggerOptions(cmd, o.trigger);
}

void addCorrectionOptions(CLI::App* cmd, CorrectionOptions& o) {
    cmd->add_flag("--nonlinearity", o.nonlinearity,
                  "Correct the detector's nonlinearity with the instrument's own polynomial "
                  "(Ocean Optics instruments)");
    cmd->add_flag("--stray-light", o.strayLight,
                  "Take the light the instrument scatters (its stray-light fraction of the "
                  "mean value) off every value (Ocean Optics instruments)");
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

void parseCalibratedOptions(CalibratedOptions& o) {
    if (!o.range.empty()) parseRange(o.range);
    if (o.smoothingText.given()) o.smoothing = parseWholeNumber(o.smoothingText, 0);
    if (o.scansText.given()) o.scans = parseWholeNumber(o.scansText, 1);
    parseTriggerOptions(o.trigger);
}

void checkOutputOptions(const OutputOptions& o) {
    for (const auto& [option, value] : {std::pair{o.csvOption, &o.csv}, std::pair{o.jcampOption, &o.jcamp},
                                        std::pair{o.plotOption, &o.plot}})
        if (option && option->count() > 0 && value->empty())
            throw CliError(kExitUsage, "--" + option->get_lnames().front() +
                                           ": the file name is empty (use - for standard output)");
    int toStdout = (o.csv == "-") + (o.jcamp == "-") + (o.json ? 1 : 0);
    if (toStdout > 1)
        throw CliError(kExitUsage, "only one of --csv -, --jcamp - and --json can use standard output");
    if (!o.csv.empty()) {
        checkCreatable(o.csv);
        if (o.csv != "-") checkCreatable(csvMetadataPath(o.csv));
    }
    if (!o.jcamp.empty()) checkCreatable(o.jcamp);
    if (!o.plot.empty()) {
        const PlotFormat format = plotFormatFor(o.plot);
        checkCreatable(o.plot);
        checkPlotDriver(format);
    }
}

}  // namespace prismora::cli
