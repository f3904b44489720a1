#include "6_calibration/calibrated_values.h"

#include "PrismoraSDK.h"

#include <cmath>
#include <limits>

namespace prismora {

double calibratedValue(int mode, double s, double d0, double d1) {
    if (mode == kModeRaw) return s;
    const double range = d1 - d0;
    const double t = range > 0.0 ? (s - d0) / range : 0.0;
    switch (mode) {
        case kModeAbsorbance: return std::fmin(2.0 - std::log10(100.0 * t), 3.0);
        case kModeTransmittance: return 100.0 * t;
        default: return t;
    }
}

CalibrationPlan planForChannel(const SpecDeviceRecord& record, bool useDarkAndReference,
                               int otherChannelMode) {
    CalibrationPlan plan;
    plan.fullScale = static_cast<double>(record.nMaxIntensity);
    const int channel = record.nActiveChannel;
    const bool known = channel >= 0 && static_cast<size_t>(channel) < record.vChannels.size();
    const SpecChannelState* state = known ? &record.vChannels[static_cast<size_t>(channel)] : nullptr;
    switch (channel) {
        case 0: plan.mode = kModeRaw; return plan;
        case 1: plan.mode = kModeAbsorbance; break;
        case 2: plan.mode = kModeTransmittance; break;
        case 3:
        case 4:
            plan.mode = kModeRelativeIntensity;
            if (state && !state->vDarkSample.empty()) {
                plan.dark = &state->vDarkSample;
                plan.correctionsDiffer = state->nDarkCorrections != activeCorrections(record);
            }
            return plan;
        default: plan.mode = otherChannelMode; break;
    }
    plan.useSamples = useDarkAndReference;
    if (state) {
        plan.darkSample = &state->vDarkSample;
        plan.referenceSample = &state->vReferenceSample;
        const uint8_t now = activeCorrections(record);
        plan.correctionsDiffer =
            useDarkAndReference &&
            ((!state->vDarkSample.empty() && state->nDarkCorrections != now) ||
             (!state->vReferenceSample.empty() && state->nReferenceCorrections != now));
    }
    return plan;
}

bool inWindow(double wavelength, double windowMin, double windowMax) {
    return wavelength >= windowMin && wavelength <= windowMax;  // false for NaN
}

int calibratePixels(const CalibrationPlan& plan, std::span<const double> wavelengths,
                    double windowMin, double windowMax, std::span<double> values, int* inWindowCount) {
    const size_t count = std::min(wavelengths.size(), values.size());
    const double nan = -std::numeric_limits<double>::quiet_NaN();
    int n = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!inWindow(wavelengths[i], windowMin, windowMax)) {
            values[i] = nan;
            continue;
        }
        ++n;
        if (plan.correctionsDiffer) {
            values[i] = nan;
            continue;
        }
        const double s = values[i];
        double d0 = 0.0;
        double d1 = plan.fullScale;
        if (plan.useSamples) {
            const bool held = plan.darkSample && plan.referenceSample &&
                              plan.darkSample->size() > i && plan.referenceSample->size() > i;
            if (!held) {
                if (inWindowCount) *inWindowCount = n;
                return SPEC_ERR_INVALID_ARGUMENT;
            }
            d0 = (*plan.darkSample)[i];
            d1 = (*plan.referenceSample)[i];
        } else if (plan.dark && plan.dark->size() > i) {
            d0 = (*plan.dark)[i];
        }
        values[i] = calibratedValue(plan.mode, s, d0, d1);
    }
    if (inWindowCount) *inWindowCount = n;
    return SPEC_SUCCESS;
}

}  // namespace prismora
