// Options that several commands share, and the parsing of their values.
#pragma once

#include "prismora/run/limits.h"

#include <CLI/CLI.hpp>

#include <string>
#include <utility>
#include <vector>

namespace prismora::cli {

// Options every command takes: simulation, the library log, test hooks.
struct CommonOptions {
    std::string simulate;  // "vid:pid[@serial],..."
    std::string serial;    // the instrument to open; "" the first found
    std::string sample;    // "center,fwhm,absorbance"
    std::string log;       // library log file; "" discards it
    double timeScale = 0.0;
    std::string simFault;
    std::string simTriggerPeriod;  // nominal ms between simulated triggers
};

// --trigger MODE and --trigger-timeout MS of the commands that measure.
struct TriggerOptions {
    std::string mode;  // "" not given
    TextOption timeoutText;
    int modeValue = -1;  // SPEC_TRIGGER_*; -1 not given
    int timeoutMs = 0;
};

// The names of the trigger modes, in SPEC_TRIGGER_* order.
inline constexpr const char* kTriggerModeNames[] = {"normal", "software", "external-sync",
                                                    "external-edge"};
// Default of --trigger-timeout.
inline constexpr int kDefaultTriggerTimeoutMs = 10000;

// Where a measurement goes: files, standard output, a plot.
struct OutputOptions {
    std::string csv;
    std::string jcamp;
    std::string plot;
    bool json = false;
    std::string owner;  // ##OWNER= of JCAMP-DX files; "" the user's name
    // To tell "--csv ''" from no --csv.
    CLI::Option* csvOption = nullptr;
    CLI::Option* jcampOption = nullptr;
    CLI::Option* plotOption = nullptr;
};

// The detector corrections of an Ocean Optics instrument, off unless asked for.
struct CorrectionOptions {
    bool nonlinearity = false;
    bool strayLight = false;
};

// Settings of a measurement on a calibrated channel.
struct CalibratedOptions {
    std::string range;  // "min,max"
    TextOption smoothingText;
    TextOption scansText;
    int smoothing = -1;  // set by parseCalibratedOptions(); -1 as set
    int scans = 0;       // 0 as set
    bool yes = false;
    CorrectionOptions corrections;
    TriggerOptions trigger;  // for the measurements after the blank
};

struct SampleSpec {
    double center = 0.0;
    double fwhm = 0.0;
    double absorbance = 0.0;
};

void addCommonOptions(CLI::App* cmd, CommonOptions& o);
void addOutputOptions(CLI::App* cmd, OutputOptions& o);
void addCalibratedOptions(CLI::App* cmd, CalibratedOptions& o);
void addCorrectionOptions(CLI::App* cmd, CorrectionOptions& o);
void addTriggerOptions(CLI::App* cmd, TriggerOptions& o);
// Checks --trigger and --trigger-timeout and fills modeValue and timeoutMs.
// Throws CliError (kExitUsage).
void parseTriggerOptions(TriggerOptions& o);
// SPEC_TRIGGER_* of a mode's name, -1 for none.
int triggerModeValue(const std::string& name);

// `expected` numbers separated by commas.  Throws CliError (kExitUsage)
// naming `option` otherwise.
std::vector<double> parseNumbers(const std::string& text, size_t expected, const char* option);
// --sample CENTER,FWHM,ABSORBANCE.
SampleSpec parseSample(const std::string& text);
// --range MIN,MAX with MIN below MAX.
std::pair<double, double> parseRange(const std::string& text);

// Checks the form of --range, --boxcar and --scans and fills `smoothing`
// and `scans`.  Throws CliError (kExitUsage).
void parseCalibratedOptions(CalibratedOptions& o);

// Throws CliError unless the outputs can be written: at most one of them on
// standard output, each file creatable, a plot driver for the plot.
void checkOutputOptions(const OutputOptions& o);

}  // namespace prismora::cli
