// The JSON messages of the network commands: the instrument's identity and
// one collected spectrum.  `prismora serve` answers with them and
// `prismora publish` sends them, byte for byte the same.
#pragma once

#include "prismora/live/live_instrument.h"

#include <nlohmann/json.hpp>

#include <string>

namespace prismora::cli {

// model, display name, serial, firmware, USB ids, pixels, wavelength range,
// collection window, limits of the settings, full scale, mode.
nlohmann::json instrumentJson(const InstrumentInfo& info, LiveMode mode);

// sequence, serial, timestamp (UTC text with milliseconds) and timestamp_ms,
// mode, unit, wavelengths and values of equal length, integration_time_us,
// scans, boxcar, saturated (null when the mode cannot tell).  Values the
// calibration could not give (NaN) are null.
nlohmann::json spectrumJson(const Frame& frame);

// state, message, sequence of the latest spectrum, reconnections, settings.
nlohmann::json statusJson(const LiveStatus& status);

// "2026-05-01T12:34:56.789Z"
std::string utcMilliseconds(int64_t millisecondsSinceEpoch);

}  // namespace prismora::cli
