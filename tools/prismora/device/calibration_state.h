// Whether a dark and reference still belong to the settings.  They were
// taken at one integration time, scans to average, boxcar width and channel;
// and under one choice of detector corrections (nonlinearity, stray light);
// once any of these is set to another value, calibrated values computed
// from them look valid and are wrong, so the front-ends give none until the
// blank is taken again.  Setting a value to what it was at the blank keeps
// the calibration.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace prismora::cli {

enum class CalibrationSetting {
    IntegrationTime, Scans, Boxcar, Channel, NonlinearityCorrection, StrayLightCorrection
};

// "integration time", "scans", "boxcar", "channel", "nonlinearity
// correction", "stray-light correction"
const char* calibrationSettingName(CalibrationSetting setting);

struct CalibrationChange {
    CalibrationSetting setting;
    int then = 0;  // at the blank
    int now = 0;
};

class CalibrationState {
public:
    // The blank was taken at these settings (`channel` as the calibration
    // channel: the absorbance and %T channels share one blank), with the
    // detector corrections on (1) or off (0).
    void taken(int integrationTimeUs, int scans, int boxcar, int channel, int nonlinearity = 0,
               int strayLight = 0);
    // No blank (before the first, or when one failed half way).
    void clear() { held_ = false; }
    bool held() const { return held_; }
    // A setting was applied.
    void set(CalibrationSetting setting, int value);
    // What differs from the blank's settings, in the order of the enum;
    // empty without a blank.
    std::vector<CalibrationChange> changes() const;
    bool stale() const { return !changes().empty(); }
    // "Integration time changed since the blank: calibrate again"
    // ("Integration time and scans changed ..."); "" while not stale.
    std::string message() const;

private:
    bool held_ = false;
    std::array<int, 6> then_{};
    std::array<int, 6> now_{};
};

// The channel whose blank serves `channel`: 2 (%T) shares channel 1's.
int calibrationChannel(int channel);

}  // namespace prismora::cli
