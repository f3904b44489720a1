#include "prismora/output/writers.h"

#include "prismora/output/atomic_file.h"
#include "prismora/system/console.h"
#include "prismora/system/status.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace prismora::cli {
namespace {

std::string significant(double value, int digits = 6) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}

std::string unitSuffix(Quantity q) {
    const std::string unit = quantityUnit(q);
    return unit.empty() ? "" : " " + unit;
}

std::string describeSettings(const Measurement& m) {
    std::string text = std::string(quantityName(m.quantity)) + ", integration time " +
                       fixed(m.integrationTimeUs / 1000.0, 1) + " ms, " +
                       std::to_string(m.scans) + (m.scans == 1 ? " scan" : " scans") +
                       ", boxcar " + std::to_string(m.boxcar);
    if (m.nonlinearityCorrected) text += ", nonlinearity corrected";
    if (m.strayLightCorrected) text += ", stray light corrected";
    return text;
}

}  // namespace

void writeTable(std::ostream& out, const Measurement& m, bool withRows) {
    out << m.instrument;
    if (!m.serial.empty()) out << "  serial " << m.serial;
    if (!m.firmware.empty()) out << "  firmware " << m.firmware;
    out << "\n" << describeSettings(m) << ", " << utcTimestamp(m.time) << "\n";
    if (m.values.empty()) {
        out << "no values\n";
        return;
    }
    const auto band = distinctBand(m);
    const auto [low, high] = std::minmax_element(m.wavelengths.begin(), m.wavelengths.end());
    if (band)
        out << (m.quantity == Quantity::Transmittance ? "minimum " : "peak ")
            << significant(band->value, 4) << unitSuffix(m.quantity) << " at "
            << fixed(band->wavelength, 1) << " nm; ";
    else
        out << "median " << significant(medianValue(m.values), 4) << unitSuffix(m.quantity)
            << ", no peak; ";
    out << m.values.size() << " points, "
        << fixed(*low, 1) << "-" << fixed(*high, 1) << " nm\n";
    if (m.saturated && *m.saturated) out << saturationText(m) << "\n";
    if (!withRows) return;
    std::string valueHeader = quantityName(m.quantity);
    if (*quantityUnit(m.quantity)) valueHeader += std::string(" (") + quantityUnit(m.quantity) + ")";
    out << "\n" << std::setw(16) << "wavelength (nm)" << "  " << std::setw(20) << valueHeader
        << "\n";
    for (std::size_t i = 0; i < m.values.size(); ++i) {
        out << std::setw(16) << fixed(m.wavelengths[i], 3) << "  " << std::setw(20)
            << significant(m.values[i]) << "\n";
    }
}

std::string saturationText(const Measurement& m) {
    return "SATURATED: " + std::to_string(m.saturatedPixels) +
           (m.saturatedPixels == 1 ? " pixel reaches " : " pixels reach ") +
           "the detector's full scale (" + std::to_string(m.fullScaleCounts) +
           " counts); shorten the integration time";
}

void writeCsv(std::ostream& out, const Measurement& m) {
    out << "wavelength_nm," << quantityColumn(m.quantity) << "\n";
    for (std::size_t i = 0; i < m.values.size(); ++i)
        out << fixed(m.wavelengths[i], 3) << "," << significant(m.values[i], 7) << "\n";
}

nlohmann::json csvMetadata(const Measurement& m) {
    nlohmann::json j = toJson(m);
    j.erase("wavelengths");
    j.erase("values");
    j["format"] = "prismora csv metadata 1";
    j["columns"] = {"wavelength_nm", quantityColumn(m.quantity)};
    j["points"] = m.values.size();
    return j;
}

std::string csvMetadataPath(const std::string& csvPath) { return csvPath + ".json"; }

nlohmann::json toJson(const Measurement& m) {
    nlohmann::json j;
    j["instrument"] = {{"model", m.instrument},
                       {"display_name", m.displayName},
                       {"usb_model", m.usbModel.empty() ? nlohmann::json() : nlohmann::json(m.usbModel)},
                       {"serial", m.serial},
                       {"firmware", m.firmware}};
    j["mode"] = quantityMode(m.quantity);
    j["unit"] = quantityUnit(m.quantity);
    j["integration_time_us"] = m.integrationTimeUs;
    j["scans"] = m.scans;
    j["boxcar"] = m.boxcar;
    j["corrections"] = {{"nonlinearity", m.nonlinearityCorrected},
                        {"stray_light", m.strayLightCorrected}};
    j["timestamp"] = utcTimestampMs(m.time);
    if (const auto band = distinctBand(m)) {
        j["peak"] = {{"wavelength_nm", band->wavelength}, {"value", band->value}};
    } else {
        j["peak"] = nullptr;
    }
    j["saturated"] = m.saturated ? nlohmann::json(*m.saturated) : nlohmann::json();
    j["saturated_pixels"] = m.saturated ? nlohmann::json(m.saturatedPixels) : nlohmann::json();
    j["full_scale_counts"] = m.fullScaleCounts > 0 ? nlohmann::json(m.fullScaleCounts) : nlohmann::json();
    j["wavelengths"] = m.wavelengths;
    j["values"] = m.values;
    return j;
}

std::string jsonText(const nlohmann::json& j, int indent) {
    return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json identityJson(const Identity& id) {
    nlohmann::json j = {
        {"model", id.usbModel.empty() ? id.model : id.usbModel},
        {"display_name", id.model},
        {"usb_model", id.usbModel.empty() ? nlohmann::json() : nlohmann::json(id.usbModel)},
        {"usb_id", hex4(id.vendorId) + ":" + hex4(id.productId)},
        {"kind", isOceanProduct(id.productId) ? "ocean" : "hid"},
        {"vendor_id", id.vendorId},
        {"product_id", id.productId},
        {"serial", id.serial},
        {"firmware", id.firmware},
        {"pixels", id.pixels},
        {"corrections_available", isOceanProduct(id.productId)},
        {"wavelength_min_nm", nullptr},
        {"wavelength_max_nm", nullptr},
    };
    if (id.pixels > 0) {
        j["wavelength_min_nm"] = id.wavelengthMin;
        j["wavelength_max_nm"] = id.wavelengthMax;
    }
    return j;
}

bool evenlySpaced(const std::vector<double>& x) {
    if (x.size() < 3) return false;
    const double step = (x.back() - x.front()) / static_cast<double>(x.size() - 1);
    if (!(std::fabs(step) > 0.0)) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::fabs(x[i] - (x.front() + static_cast<double>(i) * step)) > 1e-6) return false;
    return true;
}

std::string defaultOwner() {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name && *pw->pw_name)
        return pw->pw_name;
    return "public domain";
}

namespace {

constexpr std::size_t kJcampLineLimit = 80;

// A text value on one line: control characters (a line break in --owner)
// would start a new labelled line, so they become spaces.  "$$" starts a
// comment that runs to the end of the line, so a reader would drop the
// rest of the value: a space goes between every two dollar signs ("$ $").
std::string oneLine(const std::string& value) {
    std::string line;
    line.reserve(value.size());
    for (char c : value) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
        if (c == '$' && !line.empty() && line.back() == '$') line += ' ';
        line += c;
    }
    return line;
}

// "##LABEL=value"; a line longer than the limit goes on in continuation
// lines, broken at a space (which the line break stands for), never inside
// a word.  A first word too long for the first line starts the value on the
// next; a word longer than any line stays whole on a line of its own.
void labelled(std::ostream& out, const std::string& label, const std::string& value) {
    const std::string prefix = "##" + label + "=";
    std::string line = prefix + oneLine(value);
    bool first = true;
    std::size_t least = prefix.size();  // no break inside the label
    while (line.size() > kJcampLineLimit) {
        std::size_t cut = line.rfind(' ', kJcampLineLimit);
        std::size_t skip = 1;
        if (cut == std::string::npos || cut <= least) {
            if (first) {
                cut = prefix.size();
                skip = 0;
            } else {
                cut = line.find(' ', kJcampLineLimit + 1);
            }
        }
        if (cut == std::string::npos) break;
        out << line.substr(0, cut) << "\n";
        line = line.substr(cut + skip);
        first = false;
        least = 0;
        // A continuation must not read as a new label or a comment.
        if (line.rfind("##", 0) == 0 || line.rfind("$$", 0) == 0) {
            line.insert(0, " ");
            least = 1;
        }
    }
    out << line << "\n";
}

// The integers of a JCAMP-DX data table: value = n * 10^exponent, the
// largest magnitude with nine significant digits.
struct ScaledValues {
    int exponent = 0;
    std::vector<long long> n;
};

ScaledValues scaleValues(const std::vector<double>& y) {
    ScaledValues s;
    double largest = 0.0;
    for (double v : y) largest = std::max(largest, std::fabs(v));
    if (largest > 0.0) {
        char text[32];
        std::snprintf(text, sizeof text, "%.8e", largest);
        s.exponent = std::atoi(std::strchr(text, 'e') + 1) - 8;
    }
    // 10^|exponent| read from its decimal text: the nearest double, the
    // same in every language that reads numbers correctly rounded.
    const double power = std::strtod(("1e" + std::to_string(std::abs(s.exponent))).c_str(), nullptr);
    s.n.reserve(y.size());
    for (double v : y) {
        const double scaled = s.exponent < 0 ? v * power : v / power;
        const double whole = std::floor(std::fabs(scaled) + 0.5);
        s.n.push_back(static_cast<long long>(scaled < 0 ? -whole : whole));
    }
    return s;
}

// n * 10^exponent as a plain decimal (no exponent notation): "0.000089029",
// "-12.5", "65535000".
std::string decimalText(long long n, int exponent) {
    if (n == 0) return "0";
    std::string digits = std::to_string(n < 0 ? -n : n);
    if (exponent >= 0) {
        digits.append(static_cast<std::size_t>(exponent), '0');
    } else {
        const std::size_t fraction = static_cast<std::size_t>(-exponent);
        if (digits.size() <= fraction) digits.insert(0, fraction - digits.size() + 1, '0');
        digits.insert(digits.size() - fraction, ".");
        while (digits.back() == '0') digits.pop_back();
        if (digits.back() == '.') digits.pop_back();
    }
    return (n < 0 ? "-" : "") + digits;
}

}  // namespace

void writeJcamp(std::ostream& out, const Measurement& m, const std::string& owner) {
    const bool fraction = m.quantity == Quantity::Transmittance;
    std::vector<double> y = m.values;
    if (fraction)
        for (double& v : y) v /= 100.0;
    const char* yunits = "ARBITRARY UNITS";
    switch (m.quantity) {
    case Quantity::Absorbance: yunits = "ABSORBANCE"; break;
    case Quantity::Transmittance: yunits = "TRANSMITTANCE"; break;
    case Quantity::Counts:
    case Quantity::DarkCounts: yunits = "COUNTS"; break;
    case Quantity::RelativeIntensity: yunits = "RELATIVE INTENSITY"; break;
    }
    const std::time_t t = std::chrono::system_clock::to_time_t(m.time);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char date[16], time[16], longDate[40];
    std::strftime(date, sizeof date, "%y/%m/%d", &tm);
    std::strftime(time, sizeof time, "%H:%M:%S", &tm);
    std::strftime(longDate, sizeof longDate, "%Y/%m/%d %H:%M:%S +0000", &tm);
    const bool even = evenlySpaced(m.wavelengths);
    const ScaledValues s = scaleValues(y);

    labelled(out, "TITLE", m.instrument + " " + quantityName(m.quantity) + " spectrum");
    labelled(out, "JCAMP-DX", "4.24");
    labelled(out, "DATA TYPE", "UV/VIS SPECTRUM");
    labelled(out, "ORIGIN", "prismora command-line tool");
    labelled(out, "OWNER", owner.empty() ? "public domain" : owner);
    labelled(out, "DATE", date);
    labelled(out, "TIME", time);
    labelled(out, "LONGDATE", longDate);
    labelled(out, "SPECTROMETER/DATA SYSTEM",
             m.instrument + ", serial " + m.serial + ", firmware " + m.firmware);
    labelled(out, "$INTEGRATION TIME MS", fixed(m.integrationTimeUs / 1000.0, 3));
    labelled(out, "$SCANS", std::to_string(m.scans));
    labelled(out, "$BOXCAR", std::to_string(m.boxcar));
    labelled(out, "$NONLINEARITY CORRECTION", m.nonlinearityCorrected ? "ON" : "OFF");
    labelled(out, "$STRAY LIGHT CORRECTION", m.strayLightCorrected ? "ON" : "OFF");
    labelled(out, "$UTC", utcTimestamp(m.time));
    if (m.saturated) labelled(out, "$SATURATED", *m.saturated ? "YES" : "NO");
    labelled(out, "XUNITS", "NANOMETERS");
    labelled(out, "YUNITS", yunits);
    labelled(out, "XFACTOR", "1");
    labelled(out, "YFACTOR", decimalText(1, s.exponent));
    if (!y.empty()) {
        const auto [minx, maxx] = std::minmax_element(m.wavelengths.begin(), m.wavelengths.end());
        const auto [miny, maxy] = std::minmax_element(s.n.begin(), s.n.end());
        labelled(out, "FIRSTX", fixed(m.wavelengths.front(), 4));
        labelled(out, "LASTX", fixed(m.wavelengths.back(), 4));
        labelled(out, "MINX", fixed(*minx, 4));
        labelled(out, "MAXX", fixed(*maxx, 4));
        labelled(out, "FIRSTY", decimalText(s.n.front(), s.exponent));
        labelled(out, "MINY", decimalText(*miny, s.exponent));
        labelled(out, "MAXY", decimalText(*maxy, s.exponent));
    }
    labelled(out, "NPOINTS", std::to_string(y.size()));
    if (even) {
        const double step = (m.wavelengths.back() - m.wavelengths.front()) /
                            static_cast<double>(m.wavelengths.size() - 1);
        labelled(out, "DELTAX", significant(step, 10));
        out << "##XYDATA=(X++(Y..Y))\n";
        // Each line: the wavelength of its first value, then the values'
        // integers, each after one space, up to the line limit.
        std::size_t i = 0;
        while (i < y.size()) {
            std::string line = fixed(m.wavelengths[i], 4);
            do {
                const std::string value = " " + std::to_string(s.n[i]);
                if (line.size() + value.size() > kJcampLineLimit) break;
                line += value;
                ++i;
            } while (i < y.size());
            out << line << "\n";
        }
    } else {
        // Any other grid as (wavelength, value) pairs: a peak table is the
        // pair form that readers take, an XYPOINTS table many ignore.
        out << "##PEAK TABLE=(XY..XY)\n";
        for (std::size_t i = 0; i < y.size(); ++i)
            out << fixed(m.wavelengths[i], 4) << ", " << s.n[i] << "\n";
    }
    out << "##END=\n";
}

void writeOutput(const std::string& path, const std::function<void(std::ostream&)>& write) {
    if (path == "-") {
        write(Console::out());
        if (!Console::flushOut())
            throw CliError(kExitOutput, std::string("cannot write to standard output: ") +
                                            std::strerror(errno));
        return;
    }
    std::ostringstream text;
    write(text);
    writeFileAtomically(path, text.str());
}

void checkCreatable(const std::string& path) {
    if (path == "-") return;
    if (path.empty()) throw CliError(kExitUsage, "an empty file name was given");
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_directory(path, ec))
        throw CliError(kExitOutput, "cannot write " + path + ": it is a folder");
    fs::path folder = fs::path(path).parent_path();
    if (folder.empty()) folder = ".";
    if (!fs::is_directory(folder, ec))
        throw CliError(kExitOutput, "cannot write " + path + ": the folder " + folder.string() +
                                        " does not exist");
    if (::access(folder.c_str(), W_OK) != 0)
        throw CliError(kExitOutput, "cannot write " + path + ": " + std::strerror(errno));
}

}  // namespace prismora::cli
