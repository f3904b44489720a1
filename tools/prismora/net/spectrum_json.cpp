#include "prismora/net/spectrum_json.h"
#include "prismora/run/options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <ctime>

namespace prismora::cli {

namespace {

const char* unitOf(LiveMode mode) {
    switch (mode) {
    case LiveMode::Raw: return "counts";
    case LiveMode::Absorbance: return "AU";
    case LiveMode::Transmittance: return "%";
    case LiveMode::Intensity: return "";  // a fraction of the full scale, as the CLI writes it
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
        {"corrections_available", info.correctionsAvailable},
        {"trigger_modes", info.triggerModes ? nlohmann::json(kTriggerModeNames) : nlohmann::json::array()},
        {"mode", liveModeName(mode)},
        {"wavelengths_nm", info.wavelengths},
    };
}

namespace {

// A JSON string literal.
void appendString(std::string& out, const std::string& text) {
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char u[8];
                std::snprintf(u, sizeof u, "\\u%04x", c);
                out += u;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

void appendInteger(std::string& out, long long v) {
    char text[24];
    const auto r = std::to_chars(text, text + sizeof text, v);
    out.append(text, r.ptr);
}

// How a number is written: with `decimals` after the point (trailing zeros
// and a bare point dropped), or with `significant` digits.
struct Digits {
    int decimals = -1;
    int significant = 6;
};

// The most one number takes (the widest is a fixed-point fallback, which
// gives way to 17 significant digits when it would not fit).
constexpr size_t kNumberRoom = 64;

constexpr long long kPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000};

// Rounded half away from zero, as std::llround (a - whole is exact here).
inline long long roundHalfAway(double a) {
    const double whole = std::trunc(a);
    long long q = static_cast<long long>(whole);
    if (std::fabs(a - whole) >= 0.5) q += a < 0 ? -1 : 1;
    return q;
}

// "00" to "99", two characters each.
constexpr auto kDigitPairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs[static_cast<size_t>(2 * i)] = static_cast<char>('0' + i / 10);
        pairs[static_cast<size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// Fixed point through an integer: v (finite, |v| < 1e12) rounded to
// 10^-Decimals, the whole part, then the fraction without its trailing
// zeros; 0 for anything that rounds to zero.  Writes at p, returns the end.
template <int Decimals>
char* writeFixed(char* p, double v) {
    long long q = roundHalfAway(v * static_cast<double>(kPowersOfTen[Decimals]));
    if (q == 0) {
        *p = '0';
        return p + 1;
    }
    if (q < 0) {
        *p++ = '-';
        q = -q;
    }
    // The digits of q, at least Decimals + 1 of them, from the right.
    char digits[24];
    char* const end = digits + sizeof digits;
    char* first = end;
    auto u = static_cast<unsigned long long>(q);
    while (u >= 100) {
        first -= 2;
        std::memcpy(first, kDigitPairs.data() + 2 * (u % 100), 2);
        u /= 100;
    }
    if (u >= 10) {
        first -= 2;
        std::memcpy(first, kDigitPairs.data() + 2 * u, 2);
    } else {
        *--first = static_cast<char>('0' + u);
    }
    while (end - first < Decimals + 1) *--first = '0';
    const auto whole = static_cast<size_t>(end - first - Decimals);
    std::memcpy(p, first, whole);
    p += whole;
    if constexpr (Decimals > 0) {
        const char* fraction = end - Decimals;
        const char* last = end;
        while (last > fraction && last[-1] == '0') --last;
        if (last > fraction) {
            *p++ = '.';
            std::memcpy(p, fraction, static_cast<size_t>(last - fraction));
            p += last - fraction;
        }
    }
    return p;
}

// Any other number: null for NaN and infinities, fixed point past 1e12 or
// with the significant digits asked for, trailing zeros dropped.
char* writeOther(char* p, double v, Digits d) {
    if (!std::isfinite(v)) {
        std::memcpy(p, "null", 4);
        return p + 4;
    }
    char* const text = p;
    char* const limit = p + kNumberRoom;
    std::to_chars_result r;
    if (d.decimals >= 0) {
        r = std::to_chars(text, limit, v, std::chars_format::fixed, d.decimals);
        if (r.ec != std::errc()) r = std::to_chars(text, limit, v, std::chars_format::general, 17);
    } else {
        r = std::to_chars(text, limit, v, std::chars_format::general, d.significant);
    }
    char* end = r.ptr;
    char* point = std::find(text, end, '.');
    if (point != end && std::find(text, end, 'e') == end) {
        while (end[-1] == '0') --end;
        if (end[-1] == '.') --end;
    }
    // "-0" is 0.
    if (end - text == 2 && text[0] == '-' && text[1] == '0') {
        *text = '0';
        return text + 1;
    }
    return end;
}

// Writes v at p (kNumberRoom bytes free) and returns the end.
template <int Decimals>
char* writeNumber(char* p, double v, Digits d) {
    if (Decimals >= 0 && std::fabs(v) < 1e12) return writeFixed<(Decimals < 0 ? 0 : Decimals)>(p, v);
    return writeOther(p, v, d);
}

// A JSON array of numbers, written into out's own memory: one resize for
// the usual width, more only when numbers run longer.
template <int Decimals>
void appendNumbers(std::string& out, const std::vector<double>& values, Digits d) {
    size_t at = out.size();
    out.resize(at + 2 + values.size() * 12 + kNumberRoom);
    out[at++] = '[';
    for (size_t i = 0; i < values.size(); ++i) {
        if (out.size() - at < kNumberRoom + 2) out.resize(out.size() + (values.size() - i) * 12 + kNumberRoom);
        char* p = out.data() + at;
        if (i) *p++ = ',';
        at = static_cast<size_t>(writeNumber<Decimals>(p, values[i], d) - out.data());
    }
    out[at++] = ']';
    out.resize(at);
}

void appendArray(std::string& out, const std::vector<double>& values, Digits d) {
    switch (d.decimals < 0 ? -1 : std::min(d.decimals, 6)) {
    case 0: return appendNumbers<0>(out, values, d);
    case 1: return appendNumbers<1>(out, values, d);
    case 2: return appendNumbers<2>(out, values, d);
    case 3: return appendNumbers<3>(out, values, d);
    case 4: return appendNumbers<4>(out, values, d);
    case 5: return appendNumbers<5>(out, values, d);
    case 6: return appendNumbers<6>(out, values, d);
    default: return appendNumbers<-1>(out, values, d);
    }
}

// Raw counts are averages of scans x (2 boxcar + 1) whole counts: the
// decimals that resolve such an average, at most 6.
Digits valueDigits(const Frame& frame) {
    if (frame.mode != LiveMode::Raw) return {-1, 6};
    const double n = std::max(1, frame.scans) * (2.0 * std::max(0, frame.boxcar) + 1.0);
    int decimals = 0;
    for (double r = 1.0; r < n && decimals < 6; r *= 10.0) ++decimals;
    return {decimals, 0};
}

constexpr Digits kWavelengthDigits{4, 0};

// The wavelengths are the same in every spectrum of an instrument and its
// window: their text is written once per thread and kept until they change.
void appendWavelengths(std::string& out, const std::vector<double>& wavelengths) {
    struct Kept {
        bool valid = false;
        std::vector<double> wavelengths;
        std::string text;
    };
    thread_local Kept kept;
    if (!kept.valid || kept.wavelengths != wavelengths) {
        kept.valid = false;
        kept.text.clear();
        appendArray(kept.text, wavelengths, kWavelengthDigits);
        kept.wavelengths = wavelengths;
        kept.valid = true;
    }
    out += kept.text;
}

bool withoutValues(const Frame& frame) {
    return frame.calibration == FrameCalibration::Stale || frame.calibration == FrameCalibration::None;
}

template <typename T>
void put(std::string& out, size_t offset, T v) {
    // Little-endian whatever the machine's order.
    for (size_t i = 0; i < sizeof(T); ++i)
        out[offset + i] = static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff);
}

}  // namespace

std::string spectrumJson(const Frame& frame) {
    std::string out;
    out.reserve(256 + 12 * (frame.wavelengths.size() + frame.values.size()));
    out += "{\"sequence\":";
    appendInteger(out, static_cast<long long>(frame.sequence));
    out += ",\"serial\":";
    appendString(out, frame.serial);
    out += ",\"timestamp\":\"";
    out += utcMilliseconds(frame.timestampMs);
    out += "\",\"timestamp_ms\":";
    appendInteger(out, frame.timestampMs);
    out += ",\"mode\":\"";
    out += liveModeName(frame.mode);
    out += "\",\"unit\":";
    appendString(out, unitOf(frame.mode));
    out += ",\"calibration\":\"";
    out += frameCalibrationName(frame.calibration);
    out += "\",\"integration_time_us\":";
    appendInteger(out, frame.integrationTimeUs);
    out += ",\"scans\":";
    appendInteger(out, frame.scans);
    out += ",\"boxcar\":";
    appendInteger(out, frame.boxcar);
    out += ",\"corrections\":{\"nonlinearity\":";
    out += frame.nonlinearity ? "true" : "false";
    out += ",\"stray_light\":";
    out += frame.strayLight ? "true" : "false";
    out += "},\"wavelengths\":";
    appendWavelengths(out, frame.wavelengths);
    out += ",\"values\":";
    // A calibrated mode without a blank that fits the settings: no values.
    if (withoutValues(frame))
        out += "null";
    else
        appendArray(out, frame.values, valueDigits(frame));
    out += ",\"saturated\":";
    out += frame.saturated ? (*frame.saturated ? "true" : "false") : "null";
    if (frame.saturated == true && frame.saturationLevel && std::isfinite(*frame.saturationLevel) &&
        !withoutValues(frame)) {
        out += ",\"saturation_level_counts\":";
        out += nlohmann::json(*frame.saturationLevel).dump();
    }
    out += '}';
    return out;
}

std::string spectrumBinary(const Frame& frame) {
    const size_t count = withoutValues(frame) ? 0 : frame.values.size();
    std::string out(kBinaryHeaderBytes + 4 * count, '\0');
    out.replace(0, 4, "PRSP");
    put<uint16_t>(out, 4, 1);
    put<uint16_t>(out, 6, static_cast<uint16_t>(kBinaryHeaderBytes));
    put<uint64_t>(out, 8, frame.sequence);
    put<uint64_t>(out, 16, static_cast<uint64_t>(frame.timestampMs));
    put<uint32_t>(out, 24, static_cast<uint32_t>(count));
    put<uint32_t>(out, 28, static_cast<uint32_t>(std::max(0, frame.firstPixel)));
    static_assert(static_cast<int>(LiveMode::Transmittance) == 2 &&
                      static_cast<int>(LiveMode::Intensity) == 3 && static_cast<int>(FrameCalibration::None) == 3,
                  "the binary message's codes are the enumerators' values");
    const uint8_t mode = static_cast<uint8_t>(frame.mode);  // the unit follows the mode
    put<uint8_t>(out, 32, mode);
    put<uint8_t>(out, 33, mode);
    put<uint8_t>(out, 34, static_cast<uint8_t>(frame.calibration));
    put<uint8_t>(out, 35, frame.saturated ? (*frame.saturated ? 1 : 0) : 255);
    put<uint32_t>(out, 36, static_cast<uint32_t>(std::max(0, frame.integrationTimeUs)));
    put<uint16_t>(out, 40, static_cast<uint16_t>(std::clamp(frame.scans, 0, 65535)));
    put<uint16_t>(out, 42, static_cast<uint16_t>(std::clamp(frame.boxcar, 0, 65535)));
    put<uint8_t>(out, 44, static_cast<uint8_t>((frame.nonlinearity ? 1 : 0) | (frame.strayLight ? 2 : 0)));
    for (size_t i = 0; i < count; ++i) {
        const float v = static_cast<float>(frame.values[i]);
        uint32_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        put<uint32_t>(out, kBinaryHeaderBytes + 4 * i, bits);
    }
    return out;
}

nlohmann::json statusJson(const LiveStatus& s) {
    nlohmann::json settings = {
        {"integration_time_us", s.settings.integrationTimeUs},
        {"scans", s.settings.scans},
        {"boxcar", s.settings.boxcar},
        {"nonlinearity", s.settings.nonlinearity},
        {"stray_light", s.settings.strayLight},
    };
    if (s.settings.light)
        settings["light"] = *s.settings.light;
    else
        settings["light"] = nullptr;
    settings["trigger_mode"] = kTriggerModeNames[std::clamp(s.settings.triggerMode, 0, 3)];
    settings["trigger_timeout_ms"] = s.settings.triggerTimeoutMs;
    return {
        {"state", liveStateName(s.state)},
        {"connected", s.state != LiveState::Disconnected},
        {"message", s.message},
        {"calibration", frameCalibrationName(s.calibration)},
        {"mode", liveModeName(s.mode)},
        {"sequence", s.sequence},
        {"missed", s.missed},
        {"reconnects", s.reconnects},
        {"settings", std::move(settings)},
    };
}

}  // namespace prismora::cli
