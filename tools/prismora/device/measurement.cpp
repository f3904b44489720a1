#include "prismora/device/measurement.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace prismora::cli {

const char* quantityName(Quantity quantity) {
    switch (quantity) {
    case Quantity::Counts: return "counts";
    case Quantity::DarkCounts: return "dark counts";
    case Quantity::Absorbance: return "absorbance";
    case Quantity::Transmittance: return "transmittance";
    case Quantity::RelativeIntensity: return "relative intensity";
    }
    return "";
}

const char* quantityMode(Quantity quantity) {
    switch (quantity) {
    case Quantity::Counts: return "raw";
    case Quantity::DarkCounts: return "dark";
    case Quantity::Absorbance: return "absorbance";
    case Quantity::Transmittance: return "transmittance";
    case Quantity::RelativeIntensity: return "intensity";
    }
    return "";
}

const char* quantityColumn(Quantity quantity) {
    switch (quantity) {
    case Quantity::Counts: return "counts";
    case Quantity::DarkCounts: return "dark_counts";
    case Quantity::Absorbance: return "absorbance";
    case Quantity::Transmittance: return "transmittance_percent";
    case Quantity::RelativeIntensity: return "relative_intensity";
    }
    return "";
}

const char* quantityUnit(Quantity quantity) {
    switch (quantity) {
    case Quantity::Counts:
    case Quantity::DarkCounts: return "counts";
    case Quantity::Absorbance: return "AU";
    case Quantity::Transmittance: return "%";
    case Quantity::RelativeIntensity: return "";
    }
    return "";
}

std::string quantityAxisLabel(Quantity quantity) {
    switch (quantity) {
    case Quantity::Counts: return "Intensity (counts)";
    case Quantity::DarkCounts: return "Dark intensity (counts)";
    case Quantity::Absorbance: return "Absorbance (AU)";
    case Quantity::Transmittance: return "Transmittance (%)";
    case Quantity::RelativeIntensity: return "Relative intensity";
    }
    return "";
}

Measurement makeMeasurement(Quantity quantity, const std::vector<double>& wavelengths,
                            const std::vector<double>& values) {
    Measurement m;
    m.quantity = quantity;
    m.time = std::chrono::system_clock::now();
    const std::size_t n = std::min(wavelengths.size(), values.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(wavelengths[i]) || !std::isfinite(values[i])) continue;
        m.wavelengths.push_back(wavelengths[i]);
        m.values.push_back(values[i]);
    }
    return m;
}

void judgeSaturation(Measurement& m, int fullScale, double level) {
    judgeSaturation(m, m.wavelengths, m.values, -INFINITY, INFINITY, fullScale, level);
}

void judgeSaturation(Measurement& m, const std::vector<double>& wavelengths,
                     const std::vector<double>& counts, double windowMin, double windowMax,
                     int fullScale, double level) {
    m.fullScaleCounts = fullScale;
    m.saturatedPixels = 0;
    m.saturated.reset();
    if (fullScale <= 0) return;
    const std::size_t n = std::min(wavelengths.size(), counts.size());
    for (std::size_t i = 0; i < n; ++i)
        if (wavelengths[i] >= windowMin && wavelengths[i] <= windowMax &&
            counts[i] >= level)
            ++m.saturatedPixels;
    m.saturated = m.saturatedPixels > 0;
}

std::optional<Peak> findPeak(const std::vector<double>& wavelengths,
                             const std::vector<double>& values, bool lowest) {
    const std::size_t n = std::min(wavelengths.size(), values.size());
    auto usable = [&](std::size_t i) {
        return std::isfinite(values[i]) && std::isfinite(wavelengths[i]);
    };
    std::optional<std::size_t> best;
    double other = 0.0;  // the opposite extreme, for the height of the band
    for (std::size_t i = 0; i < n; ++i) {
        if (!usable(i)) continue;
        if (!best) other = values[i];
        if (!best || (lowest ? values[i] < values[*best] : values[i] > values[*best])) best = i;
        other = lowest ? std::max(other, values[i]) : std::min(other, values[i]);
    }
    if (!best) return std::nullopt;
    const std::size_t i = *best;
    Peak peak{wavelengths[i], values[i], i};
    // Wavelength: centroid of the contiguous top tenth of the band around the
    // extreme pixel, so that noise on a broad band does not pick one pixel.
    const double height = std::fabs(values[i] - other);
    if (height > 0.0) {
        const double threshold = lowest ? values[i] + 0.1 * height : values[i] - 0.1 * height;
        auto inTop = [&](std::size_t k) {
            return usable(k) && (lowest ? values[k] <= threshold : values[k] >= threshold);
        };
        std::size_t lo = i, hi = i;
        while (lo > 0 && inTop(lo - 1)) --lo;
        while (hi + 1 < n && inTop(hi + 1)) ++hi;
        double sum = 0.0, weighted = 0.0;
        for (std::size_t k = lo; k <= hi; ++k) {
            const double weight = std::fabs(values[k] - threshold);
            sum += weight;
            weighted += weight * wavelengths[k];
        }
        if (sum > 0.0) peak.wavelength = weighted / sum;
    }
    return peak;
}

std::optional<Peak> findBand(const Measurement& m) {
    return findPeak(m.wavelengths, m.values, m.quantity == Quantity::Transmittance);
}

std::string utcTimestamp(std::chrono::system_clock::time_point time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string utcTimestampMs(std::chrono::system_clock::time_point time) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    int rest = static_cast<int>(ms % 1000);
    if (rest < 0) {
        rest += 1000;
        --seconds;
    }
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[48];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", rest);
    return text;
}

std::string fixed(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

std::string signedTerm(double value, int digits) {
    const std::string text = fixed(std::fabs(value), digits);
    // -0.04 at one digit reads "0.0": no minus sign for it.
    return (value < 0.0 && text.find_first_not_of("0.") != std::string::npos ? "- " : "+ ") + text;
}

std::string exact(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

}  // namespace prismora::cli
