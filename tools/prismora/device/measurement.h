// A measured spectrum with what the output files record about it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace prismora::cli {

enum class Quantity { Counts, DarkCounts, Absorbance, Transmittance, RelativeIntensity };

// "counts", "dark counts", "absorbance", "transmittance", "relative intensity"
const char* quantityName(Quantity quantity);
// The mode a JSON document names: "raw", "dark", "absorbance",
// "transmittance", "intensity" (the names serve and publish use).
const char* quantityMode(Quantity quantity);
// Column name of the value in CSV and JSON: "counts", "absorbance", ...
const char* quantityColumn(Quantity quantity);
// Unit of the value: "counts", "AU", "%", "" (a ratio).
const char* quantityUnit(Quantity quantity);
// Axis label for plots: "Absorbance (AU)".
std::string quantityAxisLabel(Quantity quantity);

struct Measurement {
    std::string instrument;   // what a person reads: the model by its USB ids, else the library's name
    std::string displayName;  // the library's name of the model (Spec_GetDeviceName)
    std::string usbModel;     // the model by its USB ids ("" unknown)
    std::string serial;
    std::string firmware;
    int integrationTimeUs = 0;
    int scans = 0;
    int boxcar = 0;
    // The detector corrections the values were read with.
    bool nonlinearityCorrected = false;
    bool strayLightCorrected = false;
    Quantity quantity = Quantity::Counts;
    // Pairs of wavelength (nm) and value; only pixels with a value (the
    // calibrated layer leaves pixels outside its window without one).
    std::vector<double> wavelengths;
    std::vector<double> values;
    std::chrono::system_clock::time_point time;
    // Saturation, judged on spectra in counts (see judgeSaturation):
    // unset when not judged (calibrated values, a model without a figure).
    int fullScaleCounts = 0;
    std::optional<bool> saturated;
    int saturatedPixels = 0;
};

// A pixel counts as saturated when its value reaches `level`, the
// library's saturation level for the spectrum (SpecExt_GetSaturationLevel:
// 98 % of the detector's full scale in what the converter read, the
// dark-pixel correction taken into account).  Sets the saturation fields of
// m; leaves them unset when fullScale is 0 (unknown).
void judgeSaturation(Measurement& m, int fullScale, double level);
// The same judged on counts read apart from m's values (the raw spectrum
// of a calibrated measurement); pixels whose wavelength lies outside
// [windowMin, windowMax] are not counted.
void judgeSaturation(Measurement& m, const std::vector<double>& wavelengths,
                     const std::vector<double>& counts, double windowMin, double windowMax,
                     int fullScale, double level);

// Keeps the pixels whose wavelength and value are both finite.
Measurement makeMeasurement(Quantity quantity, const std::vector<double>& wavelengths,
                            const std::vector<double>& values);

struct Peak {
    double wavelength = 0.0;
    double value = 0.0;
    std::size_t index = 0;
};

// The highest value, and as its wavelength the centroid of the band's top
// tenth around it.  For transmittance the band is the lowest value, so
// `lowest` looks for the minimum instead.
std::optional<Peak> findPeak(const std::vector<double>& wavelengths,
                             const std::vector<double>& values, bool lowest = false);
// The band of a measurement: the minimum for transmittance, else the maximum.
std::optional<Peak> findBand(const Measurement& m);

// The pixel-to-pixel noise of the values (standard deviation of one value,
// from the median second difference of neighbours, so that neither a slope
// nor a band counts).
double pixelNoise(const std::vector<double>& values);
// The median of the finite values (NaN when there is none).
double medianValue(const std::vector<double>& values);
// How many noise widths (pixelNoise) a band stands from the median value
// at least, so that the noise across a detector never reaches it.
inline constexpr double kDistinctBandNoiseWidths = 8.0;
// The band (findPeak) of what the tables, files, plots and watch report:
// none for a dark spectrum, none when it stands within
// kDistinctBandNoiseWidths noise widths of the median value (a noise
// maximum is no band).
std::optional<Peak> distinctBand(Quantity quantity, const std::vector<double>& wavelengths,
                                 const std::vector<double>& values);
std::optional<Peak> distinctBand(const Measurement& m);

// "2024-05-01T12:34:56Z"
std::string utcTimestamp(std::chrono::system_clock::time_point time);
// "2023-11-14T22:13:20.123Z": the timestamp of every JSON document.
std::string utcTimestampMs(std::chrono::system_clock::time_point time);

// Fixed-point text of a number with the given digits after the point.
std::string fixed(double value, int digits);
// A number after a plus or minus sign with spaces: "+ 21.6", "- 21.6".
std::string signedTerm(double value, int digits);
// Shortest text that reads back as the same double (to_chars).
std::string exact(double value);

}  // namespace prismora::cli
