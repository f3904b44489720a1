// The messages of the network commands: the instrument's identity and one
// collected spectrum, as JSON or (publish --payload binary) as float32
// values behind a small header.  `prismora serve` answers with the JSON and
// `prismora publish` sends it, byte for byte the same.
#pragma once

#include "prismora/live/live_instrument.h"

#include <nlohmann/json.hpp>

#include <string>

namespace prismora::cli {

// model, display name, serial, firmware, USB ids, pixels, wavelength range,
// collection window, limits of the settings, full scale, mode, and the
// wavelength of every pixel (wavelengths_nm, pixel 0 first).
nlohmann::json instrumentJson(const InstrumentInfo& info, LiveMode mode);

// sequence, serial, timestamp (UTC text with milliseconds) and timestamp_ms,
// mode, unit, wavelengths and values of equal length, integration_time_us,
// scans, boxcar, corrections (nonlinearity, stray_light: the detector
// corrections the values were read with), saturated (null when the mode
// cannot tell), and when saturated the level it was judged at
// (saturation_level_counts).  Values the
// calibration could not give (NaN) are null.  Written straight into text,
// each number with the digits it carries: raw counts to the resolution of
// their average (1 / (scans x (2 boxcar + 1))), absorbance,
// transmittance and intensity to 6 significant digits, wavelengths to 0.1 pm.
std::string spectrumJson(const Frame& frame);

// The binary spectrum message, all little-endian:
//   0  4  magic "PRSP"           4  u16 version (1)   6  u16 header bytes (48)
//   8  u64 sequence             16  i64 timestamp, ms since 1970 UTC
//  24  u32 count of values      28  u32 first pixel
//  32  u8 mode (0 raw, 1 absorbance, 2 transmittance, 3 intensity)
//  33  u8 unit (0 counts, 1 AU, 2 %, 3 none: a fraction of the full scale)
//  34  u8 calibration (0 not needed, 1 valid, 2 stale, 3 none)
//  35  u8 saturated (0 no, 1 yes, 255 unknown)
//  36  u32 integration time, us  40  u16 scans  42  u16 boxcar
//  44  u8 corrections (bit 0 nonlinearity, bit 1 stray light)  45  3 bytes reserved (0)
//  48  count x f32 values (NaN where the calibration could not give one)
// Value k belongs to pixel first + k of the instrument message's
// wavelengths_nm.
constexpr size_t kBinaryHeaderBytes = 48;
std::string spectrumBinary(const Frame& frame);

// state, message, sequence of the latest spectrum, missed (records the
// store replaced before they were read), reconnections, settings.
nlohmann::json statusJson(const LiveStatus& status);

// "2026-05-01T12:34:56.789Z"
std::string utcMilliseconds(int64_t millisecondsSinceEpoch);

}  // namespace prismora::cli
