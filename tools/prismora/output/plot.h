// Spectrum plots (PNG or SVG) drawn with PLplot.
#pragma once

#include "prismora/device/measurement.h"

#include <string>

namespace prismora::cli {

enum class PlotFormat { Png, Svg };

// The format chosen by the file name's extension (.png or .svg, any case).
// Throws CliError (kExitUsage) for any other name.
PlotFormat plotFormatFor(const std::string& path);

// Throws CliError (kExitOutput) when PLplot has no output driver for the
// format (for PNG the cairo driver, Debian package plplot-driver-cairo).
void checkPlotDriver(PlotFormat format);

// Draws the spectrum with labelled axes and units and marks its band.
// Throws CliError (kExitOutput) when the file cannot be written.
void plotMeasurement(const Measurement& m, const std::string& path);

}  // namespace prismora::cli
