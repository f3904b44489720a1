// Spectrum plots (PNG or SVG) drawn with PLplot.
#pragma once

#include "prismora/device/measurement.h"

#include <cstddef>
#include <string>
#include <vector>

namespace prismora::cli {

enum class PlotFormat { Png, Svg };

// The format chosen by the file name's extension (.png or .svg, any case).
// Throws CliError (kExitUsage) for any other name.
PlotFormat plotFormatFor(const std::string& path);

// Throws CliError (kExitOutput) when PLplot has no output driver for the
// format (for PNG the cairo driver, Debian package plplot-driver-cairo).
void checkPlotDriver(PlotFormat format);

// What a plot shows of a measurement: the pixels first..last (inclusive)
// and whether the band is marked.  A counts spectrum leaves out the runs of
// unlit pixels at both ends of the detector (masked or outside the optics:
// values within the noise of zero), at most a tenth of the pixels each.  The band
// is marked only when there is a distinct band (distinctBand).
struct PlotExtent {
    std::size_t first = 0;
    std::size_t last = 0;
    bool markBand = false;
};
PlotExtent plotExtent(const Measurement& m);


// Draws the spectrum with labelled axes and units and marks its band.
// Throws CliError (kExitOutput) when the file cannot be written.
void plotMeasurement(const Measurement& m, const std::string& path);

}  // namespace prismora::cli
