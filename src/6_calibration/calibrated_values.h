// Per-pixel calibration of a freshly acquired spectrum against a channel's
// dark and reference samples: absorbance, percent transmittance, relative
// intensity or raw counts.
#pragma once

#include "2_device/device_record.h"

#include <cstdint>
#include <span>
#include <vector>

namespace prismora {

enum CalibrationMode : int {
    kModeAbsorbance = 0,
    kModeTransmittance = 1,
    kModeRelativeIntensity = 2,
    kModeRaw = 3,
};

// Output of one pixel.  T = (S - D0) / (D1 - D0) when D1 - D0 > 0, else 0.
// Absorbance is min(2 - log10(100 T), 3.0): a pixel at or below its dark
// level reads exactly 3.0.  Mode values other than 0, 1, 3 give T.
double calibratedValue(int mode, double s, double d0, double d1);

// How one channel is calibrated.
struct CalibrationPlan {
    int mode = kModeRaw;
    bool useSamples = false;  // dark and reference samples of the channel are required
    const std::vector<double>* dark = nullptr;       // optional dark (channels 3 and 4)
    const std::vector<double>* darkSample = nullptr;
    const std::vector<double>* referenceSample = nullptr;
    double fullScale = 0.0;  // nMaxIntensity
    // The dark or reference the plan uses was taken with other detector
    // corrections than a spectrum read now gets: its values would be wrong.
    bool correctionsDiffer = false;
};

// Mode and levels by active channel.  `otherChannelMode` is the mode of a
// channel outside 0..4.
CalibrationPlan planForChannel(const SpecDeviceRecord& record, bool useDarkAndReference,
                               int otherChannelMode);

// Calibrates values[0 .. wavelengths.size()-1] in place: pixels whose
// wavelength lies outside [windowMin, windowMax] (or is NaN) become NaN,
// the others the plan's output.  *inWindow receives the number of in-window
// pixels.  SPEC_ERR_INVALID_ARGUMENT when the plan needs samples the
// channel does not hold; the count then stands at the first in-window pixel
// (1) and the rest of the array is left as acquired.  When the plan's
// samples were taken under other detector corrections, every in-window
// pixel becomes NaN (no value) and the status is SPEC_SUCCESS: the caller
// that can refuse (CalibrateSpectrum) does so before reading.
int calibratePixels(const CalibrationPlan& plan, std::span<const double> wavelengths,
                    double windowMin, double windowMax, std::span<double> values, int* inWindow);

bool inWindow(double wavelength, double windowMin, double windowMax);

}  // namespace prismora
