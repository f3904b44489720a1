#include "prismora/run/limits.h"

#include "prismora/device/measurement.h"
#include "prismora/system/status.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace prismora::cli {
namespace {

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

[[noreturn]] void outside(const TextOption& o, const Identity& id, const std::string& value,
                          const std::string& low, const std::string& high, const char* unit) {
    throw CliError(kExitUsage, o.name() + ": " + value + unit + " is outside the range of the " +
                                   modelName(id) + ", " + low + " to " + high + unit);
}

}  // namespace

std::string TextOption::name() const {
    if (!option) return "the option";
    const std::vector<std::string>& longs = option->get_lnames();
    if (!longs.empty()) return "--" + longs.front();
    const std::vector<std::string>& shorts = option->get_snames();
    return shorts.empty() ? option->get_name() : "-" + shorts.front();
}

double parsePositiveNumber(const TextOption& o, const char* unit) {
    const std::string& t = o.text;
    char* end = nullptr;
    errno = 0;
    const double v = t.empty() ? NAN : std::strtod(t.c_str(), &end);
    if (t.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v) || !(v > 0.0))
        throw CliError(kExitUsage, o.name() + ": expected a number of " + unit + " above 0, not \"" +
                                       t + "\"");
    return v;
}

int parseWholeNumber(const TextOption& o, int minimum) {
    const std::string& t = o.text;
    char* end = nullptr;
    errno = 0;
    const long v = t.empty() ? 0 : std::strtol(t.c_str(), &end, 10);
    if (t.empty() || *end != '\0' || errno == ERANGE || v < minimum || v > 1000000000L)
        throw CliError(kExitUsage, o.name() + ": expected a whole number of at least " +
                                       std::to_string(minimum) + ", not \"" + t + "\"");
    return static_cast<int>(v);
}

CLI::Validator numberAboveZero() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            char* end = nullptr;
            errno = 0;
            const double v = text.empty() ? NAN : std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v) || !(v > 0.0))
                return "expected a number above 0, not \"" + text + "\"";
            return "";
        },
        "NUMBER > 0");
}

CLI::Validator wholeNumberFrom(int minimum) {
    return CLI::Validator(
        [minimum](std::string& text) -> std::string {
            char* end = nullptr;
            errno = 0;
            const long v = text.empty() ? 0 : std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || errno == ERANGE || v < minimum || v > 1000000000L)
                return "expected a whole number of at least " + std::to_string(minimum) + ", not \"" +
                       text + "\"";
            return "";
        },
        "N >= " + std::to_string(minimum));
}

std::string modelName(const Identity& id) {
    if (!id.usbModel.empty()) return id.usbModel;
    return id.model.empty() ? "instrument" : id.model;
}

int checkIntegrationTimeMs(const Instrument& dev, const Identity& id, const TextOption& o,
                           double ms) {
    int minUs = 0, maxUs = 0;
    check(Spec_GetMinSampleTime(dev.handle(), &minUs),
          "reading the shortest integration time (Spec_GetMinSampleTime)");
    check(Spec_GetMaxSampleTime(dev.handle(), &maxUs),
          "reading the longest integration time (Spec_GetMaxSampleTime)");
    const double us = std::round(ms * 1000.0);
    if (us < minUs || us > maxUs)
        outside(o, id, number(ms), number(minUs / 1000.0), number(maxUs / 1000.0), " ms");
    return static_cast<int>(us);
}

void checkScans(const Instrument& dev, const Identity& id, const TextOption& o, int scans) {
    int low = 0, high = 0;
    check(Spec_GetMinMaxScansToAverage(dev.handle(), &low, &high),
          "reading the scan limits (Spec_GetMinMaxScansToAverage)");
    if (scans < low || scans > high)
        outside(o, id, std::to_string(scans), std::to_string(low), std::to_string(high), "");
}

void checkBoxcar(const Instrument& dev, const Identity& id, const TextOption& o, int width) {
    int low = 0, high = 0;
    check(Spec_GetMinMaxBoxcarWidth(dev.handle(), &low, &high),
          "reading the boxcar limits (Spec_GetMinMaxBoxcarWidth)");
    if (width < low || width > high)
        outside(o, id, std::to_string(width), std::to_string(low), std::to_string(high), "");
}

}  // namespace prismora::cli
