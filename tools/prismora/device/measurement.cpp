/*
 * Filters a spectrum into a Measurement, judges saturation, finds and tests its band, and turns
 * quantities, numbers and times into text. makeMeasurement builds the record, judgeSaturation
 * later fills in its saturation fields, and findBand and distinctBand only read it. distinctBand
 * joins findPeak, medianValue and pixelNoise to tell a band from a noise maximum. No function
 * keeps state between calls, and the peak and noise functions pass over values that are not
 * finite.
 */
#include "prismora/device/measurement.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace prismora::cli {

const char* quantityName(Quantity quantity) {
    switch (quantity) {
    case Quantity::Counts: return "counts";
    case Quantity::DarkCounts: return "dark counts";
    case Quantity::Absorbance: return "absorbance";
    case Quantity::Transmittance: return "transmittance";
    case Quantity::RelativeIntensity: return "relative intensity";
    }
    // Reached only by a value outside the enumerators; the caller then gets an empty text, not a
    // null pointer.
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
    // Unequal lengths are cut to the shorter: 5 wavelengths and 3 values give at most 3 pairs.
    const std::size_t n = std::min(wavelengths.size(), values.size());
    for (std::size_t i = 0; i < n; ++i) {
        // A bad pixel drops out as a pair, which keeps both vectors aligned. Later indexes then
        // count kept pixels: with a NaN in the second of three, the third gets index 1.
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
    // Cleared before the early return, so no earlier verdict outlives an unknown full scale. Zero
    // pixels with this unset means not judged.
    m.saturated.reset();
    if (fullScale <= 0) return;
    const std::size_t n = std::min(wavelengths.size(), counts.size());
    // Both window edges count as inside. A NaN wavelength or count fails the comparisons and is
    // not counted.
    for (std::size_t i = 0; i < n; ++i)
        if (wavelengths[i] >= windowMin && wavelengths[i] <= windowMax &&
            counts[i] >= level)
            ++m.saturatedPixels;
    m.saturated = m.saturatedPixels > 0;
}

// Finds the extreme pixel first, then refines only the wavelength. Values 0, 92, 100, 96, 0 at 500
// to 504 nm: height 100, threshold 90, weights 2, 10 and 6, centroid 9040 / 18 = 502.2 nm. The
// value stays 100 and the index 2.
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
        // Starts from the first usable value; starting from 0 would overstate the height of a
        // spectrum lying wholly above 0.
        if (!best) other = values[i];
        // The strict comparison keeps the first of several equal extremes.
        if (!best || (lowest ? values[i] < values[*best] : values[i] > values[*best])) best = i;
        other = lowest ? std::max(other, values[i]) : std::min(other, values[i]);
    }
    if (!best) return std::nullopt;
    const std::size_t i = *best;
    Peak peak{wavelengths[i], values[i], i};
    // Wavelength: centroid of the contiguous top tenth of the band around the
    // extreme pixel, so that noise on a broad band does not pick one pixel.
    const double height = std::fabs(values[i] - other);
    // A flat spectrum has no top tenth and keeps the wavelength of its first usable pixel.
    if (height > 0.0) {
        const double threshold = lowest ? values[i] + 0.1 * height : values[i] - 0.1 * height;
        auto inTop = [&](std::size_t k) {
            return usable(k) && (lowest ? values[k] <= threshold : values[k] >= threshold);
        };
        // Grows outwards until a pixel falls short or is not finite, so a separate band of similar
        // height does not pull the centroid.
        std::size_t lo = i, hi = i;
        while (lo > 0 && inTop(lo - 1)) --lo;
        while (hi + 1 < n && inTop(hi + 1)) ++hi;
        double sum = 0.0, weighted = 0.0;
        for (std::size_t k = lo; k <= hi; ++k) {
            const double weight = std::fabs(values[k] - threshold);
            sum += weight;
            weighted += weight * wavelengths[k];
        }
        // Rounding can make the threshold equal the extreme when the height is tiny beside the
        // value; all weights may then be 0.
        if (sum > 0.0) peak.wavelength = weighted / sum;
    }
    return peak;
}

std::optional<Peak> findBand(const Measurement& m) {
    return findPeak(m.wavelengths, m.values, m.quantity == Quantity::Transmittance);
}

// The median keeps the few strongly curved pixels of a band from dominating. Values 10, 12, 11
// give one step of |11 - 24 + 10| = 3 and a noise of about 1.82.
double pixelNoise(const std::vector<double>& values) {
    // Second differences: a sloping spectrum adds nothing to them.
    std::vector<double> steps;
    steps.reserve(values.size());
    for (std::size_t i = 2; i < values.size(); ++i)
        if (std::isfinite(values[i]) && std::isfinite(values[i - 1]) && std::isfinite(values[i - 2]))
            steps.push_back(std::fabs(values[i] - 2.0 * values[i - 1] + values[i - 2]));
    // Without three finite neighbours the noise is 0, so distinctBand accepts any departure from
    // the median.
    if (steps.empty()) return 0.0;
    auto mid = steps.begin() + static_cast<long>(steps.size() / 2);
    std::nth_element(steps.begin(), mid, steps.end());
    // For Gaussian noise of deviation s a second difference has deviation
    // sqrt(6) s, and the median of its magnitude is 0.6745 of that.
    return *mid / (0.6745 * std::sqrt(6.0));
}

// Works on a copy, because nth_element reorders its input and NaN would break its ordering. An
// even count yields the upper middle value: 1, 2, 3, 4 gives 3.
double medianValue(const std::vector<double>& values) {
    std::vector<double> finite;
    finite.reserve(values.size());
    for (const double v : values)
        if (std::isfinite(v)) finite.push_back(v);
    if (finite.empty()) return std::numeric_limits<double>::quiet_NaN();
    auto mid = finite.begin() + static_cast<long>(finite.size() / 2);
    std::nth_element(finite.begin(), mid, finite.end());
    return *mid;
}

std::optional<Peak> distinctBand(Quantity quantity, const std::vector<double>& wavelengths,
                                 const std::vector<double>& values) {
    if (quantity == Quantity::DarkCounts) return std::nullopt;
    const auto band = findPeak(wavelengths, values, quantity == Quantity::Transmittance);
    if (!band) return std::nullopt;
    // With median 100 and noise 2 the limit is 16: a band at 116 is refused, one at 117 passes. A
    // flat spectrum compares 0 with 0 and has none.
    if (std::fabs(band->value - medianValue(values)) <= kDistinctBandNoiseWidths * pixelNoise(values))
        return std::nullopt;
    return band;
}

std::optional<Peak> distinctBand(const Measurement& m) {
    return distinctBand(m.quantity, m.wavelengths, m.values);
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
    // Division truncates towards zero, so times before 1970 need a borrow: -1 ms becomes second -1
    // with 999 ms, 23:59:59.999 on 1969-12-31.
    if (rest < 0) {
        rest += 1000;
        --seconds;
    }
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[48];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    // strftime's count leaves out the terminator, so the milliseconds overwrite it.
    std::snprintf(text + n, sizeof text - n, ".%03dZ", rest);
    return text;
}

std::string fixed(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

std::string signedTerm(double value, int digits) {
    // Formats the magnitude alone, so the number brings no second minus sign.
    const std::string text = fixed(std::fabs(value), digits);
    // -0.04 at one digit reads "0.0": no minus sign for it.
    return (value < 0.0 && text.find_first_not_of("0.") != std::string::npos ? "- " : "+ ") + text;
}

std::string exact(double value) {
    char text[64];
    // to_chars writes no terminator; result.ptr marks the end of the text.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

}  // namespace prismora::cli
