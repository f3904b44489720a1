#include "prismora/writers.h"

#include "prismora/console.h"
#include "prismora/status.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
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
    const auto band = findBand(m);
    const auto [low, high] = std::minmax_element(m.wavelengths.begin(), m.wavelengths.end());
    out << (m.quantity == Quantity::Transmittance ? "minimum " : "peak ")
        << significant(band->value, 4) << unitSuffix(m.quantity) << " at "
        << fixed(band->wavelength, 1) << " nm; " << m.values.size() << " points, "
        << fixed(*low, 1) << "-" << fixed(*high, 1) << " nm\n";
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

void writeCsv(std::ostream& out, const Measurement& m) {
    out << "# instrument: " << m.instrument << "; serial: " << m.serial
        << "; integration_time_ms: " << fixed(m.integrationTimeUs / 1000.0, 3)
        << "; scans: " << m.scans << "; mode: " << quantityName(m.quantity)
        << "; utc: " << utcTimestamp(m.time) << "\n";
    out << "wavelength_nm," << quantityColumn(m.quantity) << "\n";
    for (std::size_t i = 0; i < m.values.size(); ++i)
        out << fixed(m.wavelengths[i], 3) << "," << significant(m.values[i], 7) << "\n";
}

nlohmann::json toJson(const Measurement& m) {
    nlohmann::json j;
    j["instrument"] = {{"model", m.instrument}, {"serial", m.serial}, {"firmware", m.firmware}};
    j["mode"] = quantityName(m.quantity);
    j["unit"] = quantityUnit(m.quantity);
    j["integration_time_ms"] = m.integrationTimeUs / 1000.0;
    j["scans"] = m.scans;
    j["boxcar"] = m.boxcar;
    j["utc"] = utcTimestamp(m.time);
    if (const auto band = findBand(m)) {
        j["peak"] = {{"wavelength_nm", band->wavelength}, {"value", band->value}};
    } else {
        j["peak"] = nullptr;
    }
    j["wavelength_nm"] = m.wavelengths;
    j["values"] = m.values;
    return j;
}

nlohmann::json identityJson(const Identity& id) {
    nlohmann::json j = {
        {"model", id.model},
        {"usb_model", id.usbModel.empty() ? nlohmann::json() : nlohmann::json(id.usbModel)},
        {"usb_id", hex4(id.vendorId) + ":" + hex4(id.productId)},
        {"kind", isOceanProduct(id.productId) ? "ocean" : "hid"},
        {"vendor_id", id.vendorId},
        {"product_id", id.productId},
        {"serial", id.serial},
        {"firmware", id.firmware},
        {"pixels", id.pixels},
        {"wavelength_min_nm", nullptr},
        {"wavelength_max_nm", nullptr},
    };
    if (id.pixels > 0) {
        j["wavelength_min_nm"] = id.wavelengthMin;
        j["wavelength_max_nm"] = id.wavelengthMax;
    }
    return j;
}

void writeJcamp(std::ostream& out, const Measurement& m) {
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
    char date[16], time[16];
    std::strftime(date, sizeof date, "%y/%m/%d", &tm);
    std::strftime(time, sizeof time, "%H:%M:%S", &tm);

    out << "##TITLE=" << m.instrument << " " << quantityName(m.quantity) << " spectrum\n";
    out << "##JCAMP-DX=4.24\n";
    out << "##DATA TYPE=UV/VIS SPECTRUM\n";
    out << "##ORIGIN=prismora command-line tool\n";
    out << "##OWNER=\n";
    out << "##DATE=" << date << "\n";
    out << "##TIME=" << time << "\n";
    out << "##SPECTROMETER/DATA SYSTEM=" << m.instrument << ", serial " << m.serial
        << ", firmware " << m.firmware << "\n";
    out << "##$INTEGRATION TIME MS=" << fixed(m.integrationTimeUs / 1000.0, 3) << "\n";
    out << "##$SCANS=" << m.scans << "\n";
    out << "##$BOXCAR=" << m.boxcar << "\n";
    out << "##$UTC=" << utcTimestamp(m.time) << "\n";
    out << "##XUNITS=NANOMETERS\n";
    out << "##YUNITS=" << yunits << "\n";
    out << "##XFACTOR=1\n";
    out << "##YFACTOR=1\n";
    if (!y.empty()) {
        const auto [minx, maxx] = std::minmax_element(m.wavelengths.begin(), m.wavelengths.end());
        const auto [miny, maxy] = std::minmax_element(y.begin(), y.end());
        out << "##FIRSTX=" << fixed(m.wavelengths.front(), 4) << "\n";
        out << "##LASTX=" << fixed(m.wavelengths.back(), 4) << "\n";
        out << "##MINX=" << fixed(*minx, 4) << "\n";
        out << "##MAXX=" << fixed(*maxx, 4) << "\n";
        out << "##FIRSTY=" << significant(y.front(), 8) << "\n";
        out << "##MINY=" << significant(*miny, 8) << "\n";
        out << "##MAXY=" << significant(*maxy, 8) << "\n";
    }
    out << "##NPOINTS=" << y.size() << "\n";
    out << "##XYPOINTS=(XY..XY)\n";
    for (std::size_t i = 0; i < y.size(); ++i)
        out << fixed(m.wavelengths[i], 4) << ", " << significant(y[i], 8) << "\n";
    out << "##END=\n";
}

void writeOutput(const std::string& path, const std::function<void(std::ostream&)>& write) {
    if (path == "-") {
        write(Console::out());
        Console::out().flush();
        return;
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throw CliError(kExitOutput, "cannot write " + path + ": " + std::strerror(errno));
    write(file);
    file.flush();
    if (!file) throw CliError(kExitOutput, "cannot write " + path + ": " + std::strerror(errno));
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
