// Text forms of a measurement: the readable table, CSV with its metadata
// file, JSON and JCAMP-DX.  The exact formats are written down in
// docs/cli.md ("File formats"); the Python package writes the same bytes.
#pragma once

#include "prismora/device/instrument.h"
#include "prismora/device/measurement.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <ostream>
#include <string>

namespace prismora::cli {

// Summary lines (instrument, settings, band, saturation) and a two-column
// table.
void writeTable(std::ostream& out, const Measurement& m, bool withRows = true);

// "SATURATED: 12 pixels reach the detector's full scale (65535 counts);
// shorten the integration time".
std::string saturationText(const Measurement& m);

// A column-name line ("wavelength_nm,absorbance") and one "wavelength,value"
// row per pixel: what numpy.genfromtxt(names=True) and pandas.read_csv read
// with no options.  The metadata go to csvMetadata().
void writeCsv(std::ostream& out, const Measurement& m);
// The metadata of a CSV file, written beside it as FILE.json.
nlohmann::json csvMetadata(const Measurement& m);
// The metadata file's name for a CSV file: "x.csv" -> "x.csv.json".
std::string csvMetadataPath(const std::string& csvPath);

nlohmann::json toJson(const Measurement& m);

// JSON text as the tool writes it: keys in order, `indent` spaces (-1: one
// line), a text that is not UTF-8 (a device's serial number) written with
// U+FFFD for its bad bytes instead of failing.
std::string jsonText(const nlohmann::json& j, int indent = 2);

// The identity of an instrument as list and info print it in JSON.
nlohmann::json identityJson(const Identity& id);

// JCAMP-DX 4.24, no line over 80 characters, long text values continued
// between words.  The values are integers scaled by ##YFACTOR (no exponent
// notation anywhere).  An evenly spaced wavelength grid (the USB650's and
// USB325's) is written as ##XYDATA=(X++(Y..Y)), any other as
// ##PEAK TABLE=(XY..XY).  Transmittance is written as a fraction
// (YUNITS=TRANSMITTANCE).  `owner` fills ##OWNER=.
void writeJcamp(std::ostream& out, const Measurement& m, const std::string& owner);
// Whether the wavelengths are evenly spaced (to 1e-6 nm).
bool evenlySpaced(const std::vector<double>& wavelengths);
// The default owner: the login name of the user running the tool, else
// "public domain".
std::string defaultOwner();

// Writes what `write` produces to the file at path, whole or not at all
// (AtomicFile), or to the tool's standard output when path is "-".  Throws
// CliError (kExitOutput) when the file or standard output cannot be
// written.
void writeOutput(const std::string& path, const std::function<void(std::ostream&)>& write);

// Throws CliError (kExitOutput) unless a file can be created at path (its
// folder exists and is writable).  "-" is always accepted.
void checkCreatable(const std::string& path);

}  // namespace prismora::cli
