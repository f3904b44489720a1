// The per-pixel steps between a decoded raw spectrum and the caller's
// array: hot-pixel repair, dark-level estimate and subtraction, boxcar
// smoothing and the Ocean Optics rebinning onto a fixed wavelength grid.
// Pure functions over caller-owned arrays; none reads outside the counts it
// is given.
#pragma once

#include <cstdint>
#include <span>

namespace prismora {

// Repairs the listed raw pixel indices (ascending) in place.  Runs of
// consecutive indices are replaced by a straight line between their two
// neighbours; a run at the start copies the pixel after it, a run at the end
// the pixel before it.  Processing stops at the first run that reaches
// beyond the spectrum.
void interpolateHotPixels(std::span<double> spectrum, std::span<const uint16_t> hotPixels);

// Mean of spectrum[first .. first+count-1], clipped to the spectrum; 0.0
// when nothing of the window lies inside it.
double windowMean(std::span<const double> spectrum, int first, int count);

// What the maker's 16-bit models add back after taking the dark level off.
inline constexpr double kDarkOffsetCounts = 1000.0;

// Subtracts the dark level D from every pixel when D > 0.  With
// `offsetNoClamp` (the maker's 16-bit models) the value becomes
// value - D + 1000 without clamping; otherwise value - D, clamped at 0.
void subtractDarkLevel(std::span<double> spectrum, double dark, bool offsetNoClamp);

// Replaces each value by the mean over [k-w, k+w] truncated to the array.
void boxcarSmooth(std::span<double> values, int halfWidth);

// Maps N raw values with raw wavelengths W onto the M grid wavelengths G
// (contiguous bins whose edges are midpoints between raw wavelengths).
// Writes the M outputs over the first M entries of `raw`.  A bin that
// holds no raw pixel takes the raw value nearest to its grid point.
// Needs N > M > 1 and W, G of N and M entries; otherwise does nothing and
// returns false.
bool rebinToGrid(std::span<double> raw, std::span<const double> rawWavelengths,
                 std::span<const double> grid);

}  // namespace prismora
