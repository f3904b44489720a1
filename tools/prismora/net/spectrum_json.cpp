#include "prismora/net/spectrum_json.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace prismora::cli {

namespace {

const char* unitOf(LiveMode mode) {
    switch (mode) {
    case LiveMode::Raw: return "counts";
    case LiveMode::Absorbance: return "AU";
    case LiveMode::Transmittance: return "%";
    }
    return "";
}

}  // namespace

std::string utcMilliseconds(int64_t ms) {
    int64_t seconds = ms / 1000;
    int64_t rest = ms % 1000;
    if (rest < 0) {
        rest += 1000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(rest));
    return text;
}

nlohmann::json instrumentJson(const InstrumentInfo& info, LiveMode mode) {
    return {
        {"model", info.model},
        {"display_name", info.displayName},
        {"usb_id", hex4(info.vendorId) + ":" + hex4(info.productId)},
        {"vendor_id", info.vendorId},
        {"product_id", info.productId},
        {"kind", info.vendorId == 0x2457 ? "ocean" : "hid"},
        {"serial", info.serial},
        {"firmware", info.firmware},
        {"pixels", info.pixels},
        {"wavelength_min_nm", info.wavelengthMin},
        {"wavelength_max_nm", info.wavelengthMax},
        {"window_nm", {info.windowMin, info.windowMax}},
        {"limits",
         {
             {"integration_time_us", {info.integrationMinUs, info.integrationMaxUs}},
             {"scans", {info.scansMin, info.scansMax}},
             {"boxcar", {info.boxcarMin, info.boxcarMax}},
             {"light", {0, 4}},
         }},
        {"full_scale_counts", info.fullScale},
        {"mode", liveModeName(mode)},
    };
}

nlohmann::json spectrumJson(const Frame& frame) {
    nlohmann::json values = nlohmann::json::array();
    for (double v : frame.values) {
        if (std::isfinite(v))
            values.push_back(v);
        else
            values.push_back(nullptr);
    }
    // A calibrated mode without a blank that fits the settings: no values.
    if (frame.calibration == FrameCalibration::Stale || frame.calibration == FrameCalibration::None)
        values = nullptr;
    nlohmann::json j = {
        {"sequence", frame.sequence},
        {"serial", frame.serial},
        {"timestamp", utcMilliseconds(frame.timestampMs)},
        {"timestamp_ms", frame.timestampMs},
        {"mode", liveModeName(frame.mode)},
        {"unit", unitOf(frame.mode)},
        {"calibration", frameCalibrationName(frame.calibration)},
        {"integration_time_us", frame.integrationTimeUs},
        {"scans", frame.scans},
        {"boxcar", frame.boxcar},
        {"wavelengths", frame.wavelengths},
        {"values", std::move(values)},
    };
    if (frame.saturated)
        j["saturated"] = *frame.saturated;
    else
        j["saturated"] = nullptr;
    return j;
}

nlohmann::json statusJson(const LiveStatus& s) {
    nlohmann::json settings = {
        {"integration_time_us", s.settings.integrationTimeUs},
        {"scans", s.settings.scans},
        {"boxcar", s.settings.boxcar},
    };
    if (s.settings.light)
        settings["light"] = *s.settings.light;
    else
        settings["light"] = nullptr;
    return {
        {"state", liveStateName(s.state)},
        {"connected", s.state != LiveState::Disconnected},
        {"message", s.message},
        {"calibration", frameCalibrationName(s.calibration)},
        {"sequence", s.sequence},
        {"reconnects", s.reconnects},
        {"settings", std::move(settings)},
    };
}

}  // namespace prismora::cli
