#include "prismora/output/plot.h"

#include "prismora/output/atomic_file.h"
#include "prismora/output/writers.h"
#include "prismora/system/status.h"

#include <plplot.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

namespace prismora::cli {
namespace {

std::string lowerExtension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

std::vector<std::string> availableDrivers() {
    constexpr int kMax = 128;
    std::array<const char*, kMax> menu{};
    std::array<const char*, kMax> names{};
    const char** menuPtr = menu.data();
    const char** namesPtr = names.data();
    int count = kMax;
    plgDevs(&menuPtr, &namesPtr, &count);
    std::vector<std::string> result;
    for (int i = 0; i < count && names[static_cast<size_t>(i)]; ++i)
        result.emplace_back(names[static_cast<size_t>(i)]);
    return result;
}

// PLplot ends the process on an internal error; this at least names the
// cause in the tool's usual form and exit code.
int plplotExit(const char* message) {
    std::cerr << "prismora: the plot could not be drawn: " << (message ? message : "") << "\n";
    return kExitOutput;
}

const char* driverFor(PlotFormat format, const std::vector<std::string>& drivers) {
    auto has = [&](const char* name) {
        return std::find(drivers.begin(), drivers.end(), name) != drivers.end();
    };
    if (format == PlotFormat::Png) return has("pngcairo") ? "pngcairo" : nullptr;
    if (has("svg")) return "svg";
    return has("svgcairo") ? "svgcairo" : nullptr;
}

// A PNG ends with its IEND chunk, an SVG with its closing tag; a file cut
// short by a full disk has neither.
void checkComplete(const std::string& drawn, PlotFormat format, const std::string& path) {
    std::ifstream in(drawn, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    const std::streamoff tail = std::min<std::streamoff>(size, 64);
    std::string end(static_cast<size_t>(tail), '\0');
    if (tail > 0) {
        in.seekg(size - tail);
        in.read(end.data(), tail);
    }
    const bool complete = format == PlotFormat::Png
                              ? end.size() >= 8 && end.compare(end.size() - 8, 4, "IEND") == 0
                              : end.find("</svg>") != std::string::npos;
    if (!complete)
        throw CliError(kExitOutput, "cannot write " + path +
                                        ": the plot could not be written whole (is the disk full?)");
}

// PLplot gives the SVG's size in points, which a browser shows at 4/3 of
// the drawn 1200 x 720; the root element's width and height become pixels,
// one per unit of its viewBox.
void sizeSvgInPixels(const std::string& drawn) {
    std::string text;
    {
        std::ifstream in(drawn, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::size_t root = text.find("<svg");
    if (root == std::string::npos) return;
    const std::size_t end = text.find('>', root);
    if (end == std::string::npos) return;
    bool changed = false;
    for (const char* attribute : {"width=\"", "height=\""}) {
        const std::size_t at = text.find(attribute, root);
        if (at == std::string::npos || at > end) continue;
        const std::size_t close = text.find('"', at + std::strlen(attribute));
        if (close == std::string::npos || close > end || close < 2) continue;
        if (text.compare(close - 2, 2, "pt") == 0) {
            text.replace(close - 2, 2, "px");
            changed = true;
        }
    }
    if (!changed) return;
    std::ofstream out(drawn, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    // A short write leaves no closing tag: checkComplete() reports it.
}

}  // namespace

PlotFormat plotFormatFor(const std::string& path) {
    const std::string ext = lowerExtension(path);
    if (ext == ".png") return PlotFormat::Png;
    if (ext == ".svg") return PlotFormat::Svg;
    throw CliError(kExitUsage, "--plot needs a file name ending in .png or .svg, not \"" + path +
                                   "\"");
}

void checkPlotDriver(PlotFormat format) {
    if (!driverFor(format, availableDrivers())) {
        throw CliError(kExitOutput,
                       format == PlotFormat::Png
                           ? "PLplot has no PNG driver here; install plplot-driver-cairo"
                           : "PLplot has no SVG driver here; install libplplot17");
    }
}

PlotExtent plotExtent(const Measurement& m) {
    PlotExtent e;
    const std::size_t n = m.values.size();
    if (n == 0) return e;
    e.last = n - 1;
    const double noise = pixelNoise(m.values);
    // Further from zero than noise reaches across a detector.
    const double distinct = kDistinctBandNoiseWidths * noise;
    e.markBand = distinctBand(m).has_value();
    if ((m.quantity == Quantity::Counts || m.quantity == Quantity::DarkCounts) && noise > 0.0) {
        // Masked and unlit pixels are a few at each end; a longer dark run
        // (a dark spectrum, a line on a dark detector) is the measurement.
        const std::size_t most = n / 10;
        auto unlit = [&](std::size_t i) { return std::fabs(m.values[i]) <= distinct; };
        std::size_t head = 0, tail = 0;
        while (head < n && unlit(head)) ++head;
        while (tail < n && unlit(n - 1 - tail)) ++tail;
        if (head <= most) e.first = head;
        if (tail <= most) e.last = n - 1 - tail;
    }
    return e;
}

void plotMeasurement(const Measurement& m, const std::string& path) {
    const PlotFormat format = plotFormatFor(path);
    const char* driver = driverFor(format, availableDrivers());
    if (!driver) checkPlotDriver(format);
    if (m.values.empty()) throw CliError(kExitNoData, "nothing to plot: the spectrum has no values");
    // PLplot draws into a temporary file beside the target, which replaces
    // the target only once it is complete (PLplot itself reports no write
    // errors).
    AtomicFile file(path);

    const PlotExtent extent = plotExtent(m);
    const auto from = static_cast<long>(extent.first), to = static_cast<long>(extent.last) + 1;
    std::vector<double> x(m.wavelengths.begin() + from, m.wavelengths.begin() + to);
    std::vector<double> y(m.values.begin() + from, m.values.begin() + to);
    double xmin = *std::min_element(x.begin(), x.end());
    double xmax = *std::max_element(x.begin(), x.end());
    double ymin = *std::min_element(y.begin(), y.end());
    double ymax = *std::max_element(y.begin(), y.end());
    if (m.quantity == Quantity::Absorbance || m.quantity == Quantity::Transmittance ||
        m.quantity == Quantity::RelativeIntensity)
        ymin = std::min(ymin, 0.0);
    if (xmax <= xmin) {
        xmin -= 1.0;
        xmax += 1.0;
    }
    const double span = ymax > ymin ? ymax - ymin : std::max(1.0, std::fabs(ymax));
    ymin -= 0.04 * span;
    ymax += 0.08 * span;

    plsexit(plplotExit);
    plsdev(driver);
    plsfnam(file.temporaryPath().c_str());
    plspage(0.0, 0.0, 1200, 720, 0, 0);
    plscolbg(255, 255, 255);
    plinit();
    plscol0(1, 0, 0, 0);        // axes and text
    plscol0(2, 200, 200, 200);  // grid
    plscol0(3, 31, 94, 180);    // the spectrum
    plscol0(4, 200, 40, 40);    // the band marker
    plcol0(1);
    plschr(0.0, 1.1);
    plenv(xmin, xmax, ymin, ymax, 0, -2);
    plcol0(2);
    plwidth(0.5);
    plbox("g", 0.0, 0, "g", 0.0, 0);
    plcol0(1);
    plwidth(1.0);
    plbox("bcnst", 0.0, 0, "bcnstv", 0.0, 0);
    const std::string title = std::string(m.instrument.empty() ? "Spectrum" : m.instrument) +
                              ": " + quantityName(m.quantity) + ", " + utcTimestamp(m.time);
    pllab("Wavelength (nm)", quantityAxisLabel(m.quantity).c_str(), title.c_str());
    plcol0(3);
    plwidth(2.0);
    plline(static_cast<PLINT>(x.size()), x.data(), y.data());
    const auto band = extent.markBand ? distinctBand(m) : std::nullopt;
    if (band) {
        plcol0(4);
        double bx = band->wavelength, by = band->value;
        plpoin(1, &bx, &by, 9);
        char label[96];
        const bool right = bx > xmin + 0.7 * (xmax - xmin);
        const int digits = m.quantity == Quantity::Absorbance ? 3
                           : m.quantity == Quantity::RelativeIntensity ? 3
                           : m.quantity == Quantity::Transmittance    ? 1
                                                                      : 0;
        std::snprintf(label, sizeof label, right ? "%.*f %s at %.1f nm  " : "  %.*f %s at %.1f nm",
                      digits, band->value, quantityUnit(m.quantity), band->wavelength);
        plschr(0.0, 0.9);
        plptex(bx, by, 1.0, 0.0, right ? 1.0 : 0.0, label);
    }
    if (m.saturated && *m.saturated) {
        plcol0(4);
        plschr(0.0, 1.0);
        const std::string text = "SATURATED (" + std::to_string(m.saturatedPixels) +
                                 (m.saturatedPixels == 1 ? " pixel" : " pixels") +
                                 " at the detector's full scale)";
        plmtex("t", 0.6, 0.5, 0.5, text.c_str());
    }
    if (extent.first > 0 || extent.last + 1 < m.values.size()) {
        plcol0(1);
        plschr(0.0, 0.8);
        const std::string text = "pixels " + std::to_string(extent.first) + "-" +
                                 std::to_string(extent.last) + " of " +
                                 std::to_string(m.values.size()) + " (unlit ends left out)";
        plmtex("t", 0.6, 1.0, 1.0, text.c_str());
    }
    plend();
    if (format == PlotFormat::Svg) sizeSvgInPixels(file.temporaryPath());
    checkComplete(file.temporaryPath(), format, path);
    file.commit();
}

}  // namespace prismora::cli
