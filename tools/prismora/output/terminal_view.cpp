#include "prismora/output/terminal_view.h"

#include "prismora/device/measurement.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace prismora::cli {

std::vector<std::string> renderChart(const std::vector<double>& wavelengths,
                                     const std::vector<double>& values, int columns, int rows) {
    static const char* const kBlocks[] = {" ", "\u2581", "\u2582", "\u2583", "\u2584",
                                          "\u2585", "\u2586", "\u2587", "\u2588"};
    constexpr int kLabelWidth = 10;
    const int width = std::max(10, columns - kLabelWidth - 1);
    const int height = std::max(2, rows - 1);
    const size_t n = std::min(wavelengths.size(), values.size());

    double wmin = std::numeric_limits<double>::infinity(), wmax = -wmin;
    double vmin = std::numeric_limits<double>::infinity(), vmax = -vmin;
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(values[i]) || !std::isfinite(wavelengths[i])) continue;
        wmin = std::min(wmin, wavelengths[i]);
        wmax = std::max(wmax, wavelengths[i]);
        vmin = std::min(vmin, values[i]);
        vmax = std::max(vmax, values[i]);
    }
    std::vector<std::string> lines;
    if (!(wmax >= wmin)) {
        lines.emplace_back("(no values)");
        return lines;
    }
    vmin = std::min(vmin, 0.0);
    if (vmax <= vmin) vmax = vmin + 1.0;
    if (wmax <= wmin) wmax = wmin + 1.0;

    // Highest value per column.
    std::vector<double> column(static_cast<size_t>(width), std::numeric_limits<double>::quiet_NaN());
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(values[i]) || !std::isfinite(wavelengths[i])) continue;
        int c = static_cast<int>((wavelengths[i] - wmin) / (wmax - wmin) * (width - 1) + 0.5);
        c = std::clamp(c, 0, width - 1);
        double& slot = column[static_cast<size_t>(c)];
        if (std::isnan(slot) || values[i] > slot) slot = values[i];
    }
    for (int r = height - 1; r >= 0; --r) {
        char label[32];
        if (r == height - 1)
            std::snprintf(label, sizeof label, "%9.4g ", vmax);
        else if (r == 0)
            std::snprintf(label, sizeof label, "%9.4g ", vmin);
        else
            std::snprintf(label, sizeof label, "%9s ", "");
        std::string line = label;
        line += "\u2502";
        for (int c = 0; c < width; ++c) {
            const double v = column[static_cast<size_t>(c)];
            if (std::isnan(v)) {
                line += " ";
                continue;
            }
            const double level = (v - vmin) / (vmax - vmin) * height;  // 0 .. height
            const double fill = std::clamp(level - r, 0.0, 1.0);
            line += kBlocks[static_cast<int>(std::lround(fill * 8.0))];
        }
        lines.push_back(line);
    }
    char axis[160];
    std::snprintf(axis, sizeof axis, "%*s%-*s%s nm", kLabelWidth + 1, "",
                  std::max(1, width - 10), fixed(wmin, 0).c_str(), fixed(wmax, 0).c_str());
    lines.emplace_back(axis);
    return lines;
}

}  // namespace prismora::cli
