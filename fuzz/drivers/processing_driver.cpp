// The per-pixel steps over device-supplied values: a raw spectrum, a
// hot-pixel list and a wavelength polynomial as an instrument could send
// them, fed to the processing functions directly.
#include "drivers/driver_support.h"
#include "drivers/drivers.h"

#include "5_acquisition/spectrum_processing.h"
#include "4_protocol/ocean_wavelengths.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace prismora::fuzz {
namespace {

std::vector<uint8_t> doubleBytes(double value) {
    std::vector<uint8_t> b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return b;
}

double chooseDouble(Source& source, double suggested) {
    const std::vector<uint8_t> b = source.bytes(sizeof(double), doubleBytes(suggested));
    double value = 0.0;
    std::memcpy(&value, b.data(), sizeof value);
    return value;
}

}  // namespace

void driveSpectrumProcessing(Source& source) {
    const size_t n = source.choose16(2048) % 4097;
    std::vector<uint8_t> suggestedCounts(2 * n);
    for (size_t i = 0; i < n; ++i) {
        // A smooth lamp-like curve over a dark offset.
        const double x = static_cast<double>(i) / static_cast<double>(n ? n : 1);
        const auto v = static_cast<uint16_t>(90.0 + 3000.0 * std::exp(-8.0 * (x - 0.5) * (x - 0.5)));
        suggestedCounts[2 * i] = static_cast<uint8_t>(v & 0xFF);
        suggestedCounts[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    const std::vector<uint8_t> counts = source.bytes(2 * n, suggestedCounts);
    std::vector<double> spectrum(n);
    for (size_t i = 0; i < n; ++i) spectrum[i] = counts[2 * i] | counts[2 * i + 1] << 8;

    // The hot-pixel list as the instrument reports it (up to 128 entries).
    const size_t hotCount = source.choose(3) % 129;
    const uint16_t suggestedHot[] = {400, 1207, 1208};
    std::vector<uint16_t> hot(hotCount);
    for (size_t i = 0; i < hotCount; ++i) hot[i] = source.choose16(i < 3 ? suggestedHot[i] : 0);
    interpolateHotPixels(spectrum, hot);
    for (double v : spectrum) PRISMORA_FUZZ_CHECK(std::isfinite(v));

    const int first = static_cast<int16_t>(source.choose16(3));
    const int count = source.choose(22);
    const double dark = windowMean(spectrum, first, count);
    PRISMORA_FUZZ_CHECK(std::isfinite(dark) && dark >= 0.0);
    subtractDarkLevel(spectrum, dark, source.choose(0) & 1);
    boxcarSmooth(spectrum, source.choose(1) % 16);
    for (double v : spectrum) PRISMORA_FUZZ_CHECK(std::isfinite(v));

    // Rebinning over the wavelengths of the instrument's polynomial.
    double c[4];
    const double suggestedC[4] = {340.0, 0.335, -2.0e-6, 0.0};
    for (int k = 0; k < 4; ++k) c[k] = chooseDouble(source, suggestedC[k]);
    std::vector<double> w(n);
    for (size_t i = 0; i < n; ++i) w[i] = oceanPolynomialWavelength(c, static_cast<int32_t>(i));
    const bool usb650 = source.choose(1) & 1;
    const size_t m = usb650 ? 651 : 326;
    std::vector<double> grid(m);
    const double base = n > 0 && w[0] <= kOceanGridStartLimit ? kOceanGridLowStart
                                                               : kOceanGridHighStart;
    for (size_t k = 0; k < m; ++k) grid[k] = base + (usb650 ? 1.0 : 2.0) * static_cast<double>(k);
    const bool done = rebinToGrid(spectrum, w, grid);
    PRISMORA_FUZZ_CHECK(done == (n > m));
    for (size_t k = 0; k < (done ? m : 0); ++k) PRISMORA_FUZZ_CHECK(std::isfinite(spectrum[k]));
}

}  // namespace prismora::fuzz
