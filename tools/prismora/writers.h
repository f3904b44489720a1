// Text forms of a measurement: the readable table, CSV, JSON and JCAMP-DX.
#pragma once

#include "prismora/instrument.h"
#include "prismora/measurement.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <ostream>
#include <string>

namespace prismora::cli {

// Summary lines (instrument, settings, band) and a two-column table.
void writeTable(std::ostream& out, const Measurement& m, bool withRows = true);

// One header line starting with "# " (instrument, serial, integration time,
// scans, mode and UTC time), a column-name line, then "wavelength,value" rows.
void writeCsv(std::ostream& out, const Measurement& m);

nlohmann::json toJson(const Measurement& m);

// The identity of an instrument as list and info print it in JSON.
nlohmann::json identityJson(const Identity& id);

// JCAMP-DX 4.24 with ##XYPOINTS=(XY..XY) (the wavelengths of these
// instruments are not evenly spaced, so X++(Y..Y) does not apply).
// Transmittance is written as a fraction (YUNITS=TRANSMITTANCE).
void writeJcamp(std::ostream& out, const Measurement& m);

// Writes through `write` to the file at path, or to the tool's standard
// output when path is "-".  Throws CliError (kExitOutput) when the file
// cannot be written.
void writeOutput(const std::string& path, const std::function<void(std::ostream&)>& write);

// Throws CliError (kExitOutput) unless a file can be created at path (its
// folder exists and is writable).  "-" is always accepted.
void checkCreatable(const std::string& path);

}  // namespace prismora::cli
