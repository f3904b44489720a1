#include "prismora/device/calibration_state.h"

#include <cstddef>

namespace prismora::cli {

const char* calibrationSettingName(CalibrationSetting setting) {
    switch (setting) {
    case CalibrationSetting::IntegrationTime: return "integration time";
    case CalibrationSetting::Scans: return "scans";
    case CalibrationSetting::Boxcar: return "boxcar";
    case CalibrationSetting::Channel: return "channel";
    case CalibrationSetting::NonlinearityCorrection: return "nonlinearity correction";
    case CalibrationSetting::StrayLightCorrection: return "stray-light correction";
    }
    return "setting";
}

int calibrationChannel(int channel) { return channel == 2 ? 1 : channel; }

void CalibrationState::taken(int integrationTimeUs, int scans, int boxcar, int channel,
                             int nonlinearity, int strayLight) {
    then_ = {integrationTimeUs, scans, boxcar, calibrationChannel(channel), nonlinearity, strayLight};
    now_ = then_;
    held_ = true;
}

void CalibrationState::set(CalibrationSetting setting, int value) {
    if (setting == CalibrationSetting::Channel) value = calibrationChannel(value);
    now_[static_cast<std::size_t>(setting)] = value;
}

std::vector<CalibrationChange> CalibrationState::changes() const {
    std::vector<CalibrationChange> result;
    if (!held_) return result;
    for (std::size_t i = 0; i < then_.size(); ++i)
        if (now_[i] != then_[i])
            result.push_back({static_cast<CalibrationSetting>(i), then_[i], now_[i]});
    return result;
}

std::string CalibrationState::message() const {
    const std::vector<CalibrationChange> c = changes();
    if (c.empty()) return "";
    std::string what;
    for (std::size_t i = 0; i < c.size(); ++i) {
        if (i > 0) what += i + 1 == c.size() ? " and " : ", ";
        what += calibrationSettingName(c[i].setting);
    }
    what[0] = static_cast<char>(what[0] - 'a' + 'A');
    return what + " changed since the blank: calibrate again";
}

}  // namespace prismora::cli
