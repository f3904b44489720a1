// Settings checked before they reach the instrument: the form of the
// number on the command line, then the range the instrument reports
// (Spec_GetMinSampleTime / Spec_GetMaxSampleTime,
// Spec_GetMinMaxScansToAverage, Spec_GetMinMaxBoxcarWidth).  A value
// outside the range is refused with the range in the message; nothing is
// rounded or clamped silently.
#pragma once

#include "prismora/device/instrument.h"

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace prismora::cli {

// An option whose value the tool parses itself (CLI11 takes it as text),
// so that a bad value gets a readable message.
struct TextOption {
    std::string text;
    CLI::Option* option = nullptr;
    bool given() const { return option && option->count() > 0; }
    // "--integration-time" (the long name).
    std::string name() const;
};

// A finite number above 0 ("-t 0", "abc", "nan" and "inf" refused).
double parsePositiveNumber(const TextOption& o, const char* unit);
// A whole number (no fraction, no sign for what cannot be negative).
int parseWholeNumber(const TextOption& o, int minimum);

// CLI11 checks with readable messages (CLI11's own give the range of a
// double in 300 digits): a finite number above 0, and a whole number of at
// least `minimum`.
CLI::Validator numberAboveZero();
CLI::Validator wholeNumberFrom(int minimum);

// The name used in messages: the model by its USB id, else the display name.
std::string modelName(const Identity& id);

// Milliseconds → microseconds inside the instrument's range.  Throws
// CliError (kExitUsage) "<option>: 2000 ms is outside the range of the
// Ocean Optics USB4000, 5 to 1000 ms".
int checkIntegrationTimeMs(const Instrument& dev, const Identity& id, const TextOption& o,
                           double ms);
void checkScans(const Instrument& dev, const Identity& id, const TextOption& o, int scans);
void checkBoxcar(const Instrument& dev, const Identity& id, const TextOption& o, int width);

}  // namespace prismora::cli
