#include "5_acquisition/spectrum_processing.h"

#include <algorithm>
#include <vector>

namespace prismora {

void interpolateHotPixels(std::span<double> spectrum, std::span<const uint16_t> hotPixels) {
    const long count = static_cast<long>(spectrum.size());
    size_t i = 0;
    while (i < hotPixels.size()) {
        // One maximal run of consecutive indices a..b.
        const long a = hotPixels[i];
        long b = a;
        size_t j = i + 1;
        while (j < hotPixels.size() && static_cast<long>(hotPixels[j]) == b + 1) {
            b = hotPixels[j];
            ++j;
        }
        i = j;

        if (b >= count) return;  // the run reaches beyond the spectrum
        if (a == 0) {
            if (b + 1 < count)
                for (long k = a; k <= b; ++k) spectrum[k] = spectrum[b + 1];
        } else if (b == count - 1) {
            for (long k = a; k <= b; ++k) spectrum[k] = spectrum[a - 1];
        } else {
            const double left = spectrum[a - 1];
            const double right = spectrum[b + 1];
            const long n = b - a + 1;
            const double step = (right - left) / static_cast<double>(n + 1);
            double value = left;
            for (long k = a; k <= b; ++k) {
                value += step;
                spectrum[k] = value;
            }
        }
    }
}

double windowMean(std::span<const double> spectrum, int first, int count) {
    if (count < 1) return 0.0;
    const long begin = std::max<long>(first, 0);
    const long end = std::min<long>(static_cast<long>(first) + count,
                                    static_cast<long>(spectrum.size()));
    if (begin >= end) return 0.0;
    double sum = 0.0;
    for (long k = begin; k < end; ++k) sum += spectrum[k];
    return sum / static_cast<double>(end - begin);
}

void subtractDarkLevel(std::span<double> spectrum, double dark, bool offsetNoClamp) {
    if (!(dark > 0.0)) return;
    for (double& v : spectrum) {
        if (offsetNoClamp)
            v = v - dark + kDarkOffsetCounts;
        else
            v = v > dark ? v - dark : 0.0;
    }
}

void boxcarSmooth(std::span<double> values, int halfWidth) {
    if (halfWidth <= 0 || values.empty()) return;
    const std::vector<double> copy(values.begin(), values.end());
    const long m = static_cast<long>(copy.size());
    for (long k = 0; k < m; ++k) {
        const long lo = std::max<long>(k - halfWidth, 0);
        const long hi = std::min<long>(k + halfWidth, m - 1);
        double sum = 0.0;
        for (long p = lo; p <= hi; ++p) sum += copy[p];
        values[k] = sum / static_cast<double>(hi - lo + 1);
    }
}

bool rebinToGrid(std::span<double> raw, std::span<const double> w, std::span<const double> g) {
    const long n = static_cast<long>(raw.size());
    const long m = static_cast<long>(g.size());
    if (m < 2 || n <= m || static_cast<long>(w.size()) < n) return false;

    const std::vector<double> copy(raw.begin(), raw.end());
    const bool uv = g[0] <= 250.0;
    const double h = ((uv ? 860.0 : 1000.0) - (uv ? 210.0 : 350.0)) / static_cast<double>(m - 1) * 0.5;

    long i = 0;
    while (i < n - 1 && g[0] > w[i]) ++i;
    long lo = i;
    while (lo > 0 && w[lo] > g[0] - h) --lo;
    if (lo + 1 < n && g[0] - h >= (w[lo] + w[lo + 1]) * 0.5) ++lo;

    // Outputs go straight over the first M raw values: every read below is
    // from the copy, and output k only ever lands at index k < N.
    for (long k = 0; k < m; ++k) {
        while (i < n - 1 && g[k] > w[i]) ++i;
        long hi = i;
        while (hi < n - 1 && g[k] + h > w[hi]) ++hi;
        if (hi > 0 && (w[hi - 1] + w[hi]) * 0.5 > g[k] + h) --hi;
        if (hi >= lo) {
            double sum = 0.0;
            for (long p = lo; p <= hi; ++p) sum += copy[p];
            raw[k] = sum / static_cast<double>(hi - lo + 1);
        } else {
            // No raw pixel falls into this bin: the nearest one stands in.
            raw[k] = copy[std::clamp<long>(i, 0, n - 1)];
        }
        lo = hi + 1;
    }
    return true;
}

}  // namespace prismora
