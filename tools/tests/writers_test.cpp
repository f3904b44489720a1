// Output forms, status texts, band finding, plots and the terminal chart, on
// synthetic spectra (no instrument involved).
#include "prismora/device/measurement.h"
#include "prismora/output/plot.h"
#include "prismora/output/terminal_view.h"
#include "prismora/output/writers.h"
#include "prismora/system/status.h"

#include "PrismoraSDK.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace prismora::cli {
namespace {

namespace fs = std::filesystem;

// A Gaussian band on a slightly uneven wavelength grid, as the instruments have.
Measurement band(Quantity q, double center, double fwhm, double height, int n = 400) {
    std::vector<double> wl, v;
    const double sigma = fwhm / 2.3548;
    for (int i = 0; i < n; ++i) {
        const double x = 380.0 + 1.3 * i + 1e-4 * i * i;
        wl.push_back(x);
        const double g = height * std::exp(-0.5 * std::pow((x - center) / sigma, 2));
        v.push_back(q == Quantity::Transmittance ? 100.0 * std::pow(10.0, -g) : g);
    }
    Measurement m = makeMeasurement(q, wl, v);
    m.instrument = "Olvanth Prismora Plus";
    m.serial = "SP_00900001";
    m.firmware = "2.50";
    m.integrationTimeUs = 63000;
    m.scans = 6;
    m.boxcar = 1;
    m.time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    return m;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(Status, EveryStatusHasItsNameTextAndOwnExitCode) {
    const struct {
        int status;
        const char* name;
        const char* message;
        int exitCode;
    } cases[] = {
        {SPEC_SUCCESS, "SPEC_SUCCESS", "success (0)", 0},
        {SPEC_ERR_FAILED, "SPEC_ERR_FAILED", "failed (-1)", 1},
        {SPEC_ERR_DEVICE_ALREADY_OPEN, "SPEC_ERR_DEVICE_ALREADY_OPEN", "device already open (-2)", 10},
        {SPEC_ERR_DEVICE_OFFLINE, "SPEC_ERR_DEVICE_OFFLINE", "device offline (-3)", 4},
        {SPEC_ERR_ALREADY_INITIALIZED, "SPEC_ERR_ALREADY_INITIALIZED", "already initialised (-4)", 11},
        {SPEC_ERR_INVALID_ARGUMENT, "SPEC_ERR_INVALID_ARGUMENT", "invalid argument (-6)", 7},
        {SPEC_ERR_LOCK_TIMEOUT, "SPEC_ERR_LOCK_TIMEOUT", "device busy, lock timed out (-7)", 8},
        {SPEC_ERR_COLLECTION_STOPPED, "SPEC_ERR_COLLECTION_STOPPED", "collection stopped (-8)", 12},
        {SPEC_ERR_NOT_SUPPORTED, "SPEC_ERR_NOT_SUPPORTED", "not supported (-11)", 9},
        {SPEC_ERR_CORRECTIONS_DIFFER, "SPEC_ERR_CORRECTIONS_DIFFER",
         "dark or reference taken under other detector corrections (-21)", 20},
        {SPEC_ERR_USB_TRANSFER, "SPEC_ERR_USB_TRANSFER", "USB transfer failed (1)", 6},
        {SPEC_ERR_TIMEOUT, "SPEC_ERR_TIMEOUT", "timed out (1460)", 5},
        {5, "", "system error: Input/output error (5)", 13},
        {-9, "", "unknown status (-9)", 17},
    };
    std::set<int> codes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const StatusDescription d = describeStatus(c.status);
        EXPECT_STREQ(d.name, c.name);
        EXPECT_EQ(statusMessage(c.status), c.message);
        EXPECT_EQ(d.exitCode, c.exitCode);
        if (*c.name) {
            EXPECT_TRUE(codes.insert(d.exitCode).second) << "exit code shared";
        }
        if (c.status == SPEC_SUCCESS) {
            EXPECT_NO_THROW(check(c.status, "step"));
        } else {
            try {
                check(c.status, "reading a spectrum (Spec_GetSpectra)");
                ADD_FAILURE() << "no exception";
            } catch (const CliError& e) {
                EXPECT_EQ(e.exitCode(), c.exitCode);
                EXPECT_EQ(std::string(e.what()), std::string("reading a spectrum (Spec_GetSpectra): ") + c.message);
            }
        }
    }
}

TEST(Measurement, KeepsOnlyPixelsWithValuesAndFindsTheBand) {
    const double nan = std::nan("");
    const Measurement m = makeMeasurement(Quantity::Absorbance, {400, 401, 402, nan, 404, 405},
                                          {nan, 0.2, 0.9, 0.5, 1.0, nan});
    EXPECT_EQ(m.wavelengths, (std::vector<double>{401, 402, 404}));
    EXPECT_EQ(m.values, (std::vector<double>{0.2, 0.9, 1.0}));

    const struct {
        Quantity q;
        double center, fwhm, height;
    } cases[] = {
        {Quantity::Absorbance, 520.0, 40.0, 1.0},
        {Quantity::Absorbance, 411.3, 8.0, 0.3},
        {Quantity::Transmittance, 600.0, 30.0, 1.0},
        {Quantity::Counts, 700.0, 60.0, 40000.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.center);
        const Measurement b = band(c.q, c.center, c.fwhm, c.height);
        const auto p = findBand(b);
        ASSERT_TRUE(p);
        EXPECT_NEAR(p->wavelength, c.center, 0.5);
        const double expected = c.q == Quantity::Transmittance ? 100.0 * std::pow(10.0, -c.height) : c.height;
        EXPECT_NEAR(p->value, expected, 0.01 * std::fabs(expected) + 1e-3);
    }
    EXPECT_FALSE(findPeak({}, {}));
    EXPECT_FALSE(findPeak({400.0, 401.0}, {nan, nan}));
}

TEST(Writers, CsvHasColumnNamesAndOneRowPerPixelWithMetadataApart) {
    const Measurement m = band(Quantity::Absorbance, 520.0, 40.0, 1.0);
    std::ostringstream out;
    writeCsv(out, m);
    const auto l = lines(out.str());
    ASSERT_EQ(l.size(), m.values.size() + 1);
    EXPECT_EQ(l[0], "wavelength_nm,absorbance");
    for (size_t i = 0; i < m.values.size(); ++i) {
        const std::string& row = l[i + 1];
        const auto comma = row.find(',');
        ASSERT_NE(comma, std::string::npos);
        EXPECT_NEAR(std::stod(row.substr(0, comma)), m.wavelengths[i], 5e-4);
        EXPECT_NEAR(std::stod(row.substr(comma + 1)), m.values[i], 1e-6 * std::fabs(m.values[i]) + 1e-12);
    }
    std::ostringstream t;
    writeCsv(t, band(Quantity::Transmittance, 520.0, 40.0, 1.0));
    EXPECT_EQ(lines(t.str())[0], "wavelength_nm,transmittance_percent");

    const nlohmann::json meta = csvMetadata(m);
    EXPECT_EQ(meta.at("format"), "prismora csv metadata 1");
    EXPECT_EQ(meta.at("instrument").at("serial"), "SP_00900001");
    EXPECT_EQ(meta.at("mode"), "absorbance");
    EXPECT_EQ(meta.at("integration_time_us"), 63000);
    EXPECT_EQ(meta.at("timestamp"), "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(meta.at("columns"), nlohmann::json({"wavelength_nm", "absorbance"}));
    EXPECT_EQ(meta.at("points"), m.values.size());
    EXPECT_FALSE(meta.contains("values"));
    EXPECT_EQ(csvMetadataPath("out/a.csv"), "out/a.csv.json");
}

TEST(Measurement, SaturationAgainstTheDetectorsFullScale) {
    Measurement m = band(Quantity::Counts, 520.0, 40.0, 60000.0);
    judgeSaturation(m, 0, 0.0);
    EXPECT_FALSE(m.saturated) << "no figure for the model: not judged";
    judgeSaturation(m, 65535, 0.98 * 65535);
    EXPECT_EQ(m.saturated, std::optional<bool>(false));
    // 60000 counts after the correction took away 5000: 65000 were read.
    judgeSaturation(m, 65535, 0.98 * 65535 - 5000.0);
    EXPECT_EQ(m.saturated, std::optional<bool>(true));
    EXPECT_GT(m.saturatedPixels, 0);
    EXPECT_LT(m.saturatedPixels, static_cast<int>(m.values.size()));
    EXPECT_EQ(toJson(m).at("saturated"), true);
    EXPECT_EQ(toJson(m).at("full_scale_counts"), 65535);
    std::ostringstream table;
    writeTable(table, m, false);
    EXPECT_NE(table.str().find("SATURATED: "), std::string::npos) << table.str();
    EXPECT_NE(table.str().find("full scale (65535 counts)"), std::string::npos);
    // The record's maximum intensity (32000 on the USB4000) is not the
    // detector's limit: 40000 counts of a 65535 detector are not saturated.
    Measurement usb4000 = band(Quantity::Counts, 520.0, 40.0, 40000.0);
    judgeSaturation(usb4000, 65535, 0.98 * 65535);
    EXPECT_EQ(usb4000.saturated, std::optional<bool>(false));
    EXPECT_EQ(toJson(usb4000).at("saturated"), false);
    EXPECT_TRUE(toJson(band(Quantity::Absorbance, 520.0, 40.0, 1.0)).at("saturated").is_null());
    // A calibrated measurement is judged on its raw counts inside its window.
    Measurement a = band(Quantity::Absorbance, 520.0, 40.0, 1.0);
    const std::vector<double> wl = {400.0, 500.0, 600.0, 700.0};
    judgeSaturation(a, wl, {65535.0, 1000.0, 64300.0, 2000.0}, 450.0, 750.0, 65535, 0.98 * 65535);
    EXPECT_EQ(a.saturatedPixels, 1) << "400 nm lies outside the window";
    judgeSaturation(a, wl, {65535.0, 1000.0, 1000.0, 2000.0}, 450.0, 750.0, 65535, 0.98 * 65535);
    EXPECT_EQ(a.saturated, std::optional<bool>(false));
}

TEST(Measurement, SignedTermsReadAsArithmetic) {
    EXPECT_EQ(signedTerm(21.6, 1), "+ 21.6");
    EXPECT_EQ(signedTerm(-21.6, 1), "- 21.6");
    EXPECT_EQ(signedTerm(-0.04, 1), "+ 0.0");
    EXPECT_EQ(signedTerm(0.0, 1), "+ 0.0");
}

TEST(Writers, JsonCarriesSettingsPeakAndArrays) {
    const Measurement m = band(Quantity::Absorbance, 520.0, 40.0, 1.0);
    const nlohmann::json j = nlohmann::json::parse(toJson(m).dump());
    EXPECT_EQ(j.at("instrument").at("model"), "Olvanth Prismora Plus");
    EXPECT_EQ(j.at("instrument").at("serial"), "SP_00900001");
    EXPECT_EQ(j.at("mode"), "absorbance");
    EXPECT_EQ(j.at("unit"), "AU");
    EXPECT_EQ(j.at("integration_time_us"), 63000);
    EXPECT_EQ(j.at("scans"), 6);
    EXPECT_EQ(j.at("timestamp"), "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(j.at("values").get<std::vector<double>>(), m.values);
    EXPECT_EQ(j.at("wavelengths").get<std::vector<double>>(), m.wavelengths);
    EXPECT_NEAR(j.at("peak").at("wavelength_nm").get<double>(), 520.0, 0.5);
    // A serial number that is not UTF-8 is written, not a failure.
    Measurement odd = m;
    odd.serial = "SP\xff" "01";
    EXPECT_NE(jsonText(toJson(odd)).find("SP\xef\xbf\xbd" "01"), std::string::npos);
    Measurement empty = m;
    empty.values.clear();
    empty.wavelengths.clear();
    EXPECT_TRUE(toJson(empty).at("peak").is_null());
}

// The value of a labelled line ("##YFACTOR=0.000001" -> "0.000001").
std::string labelValue(const std::vector<std::string>& l, const std::string& label) {
    for (const std::string& line : l)
        if (line.rfind("##" + label + "=", 0) == 0) return line.substr(label.size() + 3);
    ADD_FAILURE() << "no ##" << label << "=";
    return "";
}

// Every data value an integer (no exponent, no point) times ##YFACTOR.
double scaledValue(const std::string& field, double yfactor) {
    EXPECT_FALSE(field.empty());
    EXPECT_EQ(field.find_first_not_of("-0123456789"), std::string::npos) << field;
    return static_cast<double>(std::stoll(field)) * yfactor;
}

TEST(Writers, JcampIsVersion424WithAPeakTable) {
    const struct {
        Quantity q;
        const char* yunits;
        double scale;  // JCAMP value / measured value
    } cases[] = {
        {Quantity::Absorbance, "##YUNITS=ABSORBANCE", 1.0},
        {Quantity::Transmittance, "##YUNITS=TRANSMITTANCE", 0.01},
        {Quantity::Counts, "##YUNITS=COUNTS", 1.0},
        {Quantity::RelativeIntensity, "##YUNITS=RELATIVE INTENSITY", 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yunits);
        const Measurement m = band(c.q, 520.0, 40.0, c.q == Quantity::Counts ? 30000.0 : 1.0);
        std::ostringstream out;
        writeJcamp(out, m, "A. Tester");
        const auto l = lines(out.str());
        for (const std::string& line : l) EXPECT_LE(line.size(), 80u) << line;
        EXPECT_EQ(l.front(), "##TITLE=Olvanth Prismora Plus " + std::string(quantityName(c.q)) + " spectrum");
        EXPECT_EQ(l.back(), "##END=");
        auto at = [&](const std::string& label) { return std::find(l.begin(), l.end(), label); };
        for (const char* label : {"##JCAMP-DX=4.24", "##DATA TYPE=UV/VIS SPECTRUM", "##XUNITS=NANOMETERS",
                                  c.yunits, "##PEAK TABLE=(XY..XY)", "##DATE=23/11/14", "##TIME=22:13:20",
                                  "##LONGDATE=2023/11/14 22:13:20 +0000", "##OWNER=A. Tester", "##XFACTOR=1"})
            EXPECT_NE(at(label), l.end()) << label;
        EXPECT_EQ(at("##XYPOINTS=(XY..XY)"), l.end());
        EXPECT_NE(at("##NPOINTS=" + std::to_string(m.values.size())), l.end());
        const double yfactor = std::stod(labelValue(l, "YFACTOR"));
        // The largest value keeps nine significant digits.
        double largest = 0.0;
        for (double v : m.values) largest = std::max(largest, std::fabs(v * c.scale));
        EXPECT_GE(largest / yfactor, 1e8);
        EXPECT_LE(largest / yfactor, 1e9);
        const auto data = at("##PEAK TABLE=(XY..XY)");
        ASSERT_EQ(static_cast<size_t>(l.end() - data), m.values.size() + 2);
        std::vector<double> y;
        for (size_t i = 0; i < m.values.size(); ++i) {
            const std::string& row = *(data + 1 + static_cast<long>(i));
            const auto comma = row.find(", ");
            ASSERT_NE(comma, std::string::npos) << row;
            EXPECT_NEAR(std::stod(row.substr(0, comma)), m.wavelengths[i], 5e-5 + 1e-9);
            y.push_back(scaledValue(row.substr(comma + 2), yfactor));
            EXPECT_NEAR(y.back(), m.values[i] * c.scale, yfactor / 2 + 1e-15);
        }
        EXPECT_NE(at("##FIRSTX=" + fixed(m.wavelengths.front(), 4)), l.end());
        EXPECT_NE(at("##LASTX=" + fixed(m.wavelengths.back(), 4)), l.end());
        // FIRSTY, MINY and MAXY are the values the table holds, written out.
        EXPECT_DOUBLE_EQ(std::stod(labelValue(l, "FIRSTY")), y.front());
        EXPECT_DOUBLE_EQ(std::stod(labelValue(l, "MINY")), *std::min_element(y.begin(), y.end()));
        EXPECT_DOUBLE_EQ(std::stod(labelValue(l, "MAXY")), *std::max_element(y.begin(), y.end()));
    }
}

// The scale follows the values: negative ones, ones far below 1e-4, all
// zero, and very large ones, never in exponent notation.
TEST(Writers, JcampScalesAnyValuesToPlainIntegers) {
    const struct {
        std::vector<double> values;
        const char* yfactor;
    } cases[] = {
        {{-8.9029218e-05, 0.8, 1.2e-7, -0.0123}, "0.000000001"},
        {{-3e-12, 1e-11, 0.0}, "0.0000000000000000001"},  // 1e-11 reads as 9.99...e-12
        {{0.0, 0.0, 0.0}, "1"},
        {{65535.0, 0.5, 1000.25}, "0.0001"},
        {{1.5e21, -2.0, 7.0}, "10000000000000"},
        {{0.99999999999, 0.5, 0.25}, "0.00000001"},  // the largest rounds up a decade
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yfactor);
        std::vector<double> wl;
        for (size_t i = 0; i < c.values.size(); ++i) wl.push_back(400.0 + 1.5 * i * i);
        Measurement m = makeMeasurement(Quantity::Absorbance, wl, c.values);
        std::ostringstream out;
        writeJcamp(out, m, "");
        const auto l = lines(out.str());
        EXPECT_EQ(labelValue(l, "YFACTOR"), c.yfactor);
        const double yfactor = std::stod(c.yfactor);
        for (const char* label : {"FIRSTY", "MINY", "MAXY"})
            EXPECT_EQ(labelValue(l, label).find_first_of("eE"), std::string::npos) << label;
        const auto data = std::find(l.begin(), l.end(), "##PEAK TABLE=(XY..XY)");
        ASSERT_NE(data, l.end());
        for (size_t i = 0; i < c.values.size(); ++i) {
            const std::string& row = *(data + 1 + static_cast<long>(i));
            const double y = scaledValue(row.substr(row.find(", ") + 2), yfactor);
            EXPECT_NEAR(y, c.values[i], yfactor / 2 * (1 + 1e-9)) << row;
        }
    }
}

// A long text value goes on in continuation lines broken at spaces: the
// words read back whole, the line break standing for the space.
TEST(Writers, JcampContinuesLongValuesBetweenWords) {
    const struct {
        std::string model, serial, firmware, owner;
    } cases[] = {
        {"Olvanth Prismora Plus", "SP_00900001", "2.50.1234-build.5678+gabcdef0123456789", "Lab 3, Dr. A. Example"},
        {std::string(60, 'N'), "USB3F0001", "1.0", "public domain"},
        {"Ocean Optics HR4000", "HR4C1234", "0.0.0.0." + std::string(90, '7'), "##Not a label $$ nor a comment"},
        {"Marrowfin", "RED\n##END=", "1.30", "Owner\twith\rcontrol characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firmware);
        Measurement m = band(Quantity::Counts, 520.0, 40.0, 1000.0, 20);
        m.instrument = c.model;
        m.serial = c.serial;
        m.firmware = c.firmware;
        std::ostringstream out;
        writeJcamp(out, m, c.owner);
        const auto l = lines(out.str());
        // The labelled lines and their continuations, joined with spaces.
        std::map<std::string, std::string> values;
        std::string current;
        for (const std::string& line : l) {
            if (line.rfind("##", 0) == 0) {
                current = line.substr(2, line.find('=') - 2);
                values[current] = line.substr(line.find('=') + 1);
                if (current == "PEAK TABLE") break;
            } else {
                ASSERT_FALSE(current.empty());
                const std::string rest = line.rfind(" ", 0) == 0 ? line.substr(1) : line;
                values[current] += (values[current].empty() ? "" : " ") + rest;
            }
            // Only a word too long for any line makes a longer one.
            if (line.size() > 80) {
                EXPECT_EQ(line.find(' '), std::string::npos) << line;
            }
        }
        // Control characters become spaces, a space parts two dollar signs.
        auto flat = [](const std::string& text) {
            std::string shown;
            for (char ch : text) {
                if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
                if (ch == '$' && !shown.empty() && shown.back() == '$') shown += ' ';
                shown += ch;
            }
            return shown;
        };
        EXPECT_EQ(values["SPECTROMETER/DATA SYSTEM"],
                  flat(c.model + ", serial " + c.serial + ", firmware " + c.firmware));
        EXPECT_EQ(values["TITLE"], c.model + " counts spectrum");
        EXPECT_EQ(values["OWNER"], flat(c.owner));
        EXPECT_EQ(std::count(l.begin(), l.end(), "##END="), 1);
    }
}

// The USB650 and USB325 have evenly spaced wavelengths: X++(Y..Y) rows, each
// starting with the wavelength of its first value.
TEST(Writers, JcampOfAnEvenGridIsXyData) {
    std::vector<double> wl, v;
    for (int i = 0; i < 326; ++i) {
        wl.push_back(350.0 + 2.0 * i);
        v.push_back(0.5 + 0.001 * i - (i % 7) * 0.01 - (i == 3 ? 0.6 : 0.0));
    }
    Measurement m = makeMeasurement(Quantity::Absorbance, wl, v);
    m.instrument = std::string(60, 'N');  // a long name still keeps every line within 80
    m.serial = "USB3F0001";
    std::ostringstream out;
    writeJcamp(out, m, "");
    const auto l = lines(out.str());
    for (const std::string& line : l) EXPECT_LE(line.size(), 80u) << line;
    EXPECT_NE(std::find(l.begin(), l.end(), "##OWNER=public domain"), l.end());
    EXPECT_NE(std::find(l.begin(), l.end(), "##DELTAX=2"), l.end());
    EXPECT_EQ(std::find(l.begin(), l.end(), "##PEAK TABLE=(XY..XY)"), l.end());
    const double yfactor = std::stod(labelValue(l, "YFACTOR"));
    const auto data = std::find(l.begin(), l.end(), "##XYDATA=(X++(Y..Y))");
    ASSERT_NE(data, l.end());
    std::vector<double> read;
    for (auto it = data + 1; it != l.end() && it->rfind("##", 0) != 0; ++it) {
        std::istringstream row(*it);
        double x = 0.0;
        row >> x;
        EXPECT_NEAR(x, wl[read.size()], 1e-4) << *it;
        for (std::string y; row >> y;) read.push_back(scaledValue(y, yfactor));
    }
    ASSERT_EQ(read.size(), v.size());
    for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(read[i], v[i], yfactor / 2 + 1e-15);
    EXPECT_TRUE(evenlySpaced(wl));
    wl[100] += 0.01;
    EXPECT_FALSE(evenlySpaced(wl));
}

TEST(Writers, TableSummarisesAndListsRows) {
    const Measurement m = band(Quantity::Absorbance, 520.0, 40.0, 1.0);
    std::ostringstream full, summary;
    writeTable(full, m, true);
    writeTable(summary, m, false);
    const auto f = lines(full.str()), s = lines(summary.str());
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0], "Olvanth Prismora Plus  serial SP_00900001  firmware 2.50");
    EXPECT_EQ(s[1], "absorbance, integration time 63.0 ms, 6 scans, boxcar 1, 2023-11-14T22:13:20Z");
    EXPECT_EQ(s[2].rfind("peak 0.9999 AU at 520.0 nm; 400 points, 380.0-", 0), 0u) << s[2];
    EXPECT_EQ(f.size(), 3 + 2 + m.values.size());
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "prismora-units-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A writer that fails half-way (here by throwing, as a full disk makes the
// write fail) leaves the earlier file whole and no temporary file behind.
TEST(Writers, FilesAreReplacedWholeOrNotAtAll) {
    TempDir dir;
    const std::string path = dir / "s.csv";
    writeOutput(path, [](std::ostream& out) { out << "first\n"; });
    EXPECT_EQ(readFile(path), "first\n");
    EXPECT_THROW(writeOutput(path,
                             [](std::ostream& out) {
                                 out << "half of the second";
                                 throw CliError(kExitOutput, "injected write failure");
                             }),
                 CliError);
    EXPECT_EQ(readFile(path), "first\n");
    writeOutput(path, [](std::ostream& out) { out << "second\n"; });
    EXPECT_EQ(readFile(path), "second\n");
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path())) {
        ++files;
        EXPECT_EQ(entry.path().filename(), "s.csv");
    }
    EXPECT_EQ(files, 1u);
    try {
        writeOutput(dir / "no-such-folder/s.csv", [](std::ostream& out) { out << "x"; });
        ADD_FAILURE() << "a file in a missing folder was written";
    } catch (const CliError& e) {
        EXPECT_EQ(e.exitCode(), kExitOutput);
        EXPECT_NE(std::string(e.what()).find("cannot write "), std::string::npos) << e.what();
    }
}

TEST(Plot, DrawsPngAndSvgFiles) {
    TempDir dir;
    const Measurement m = band(Quantity::Absorbance, 520.0, 40.0, 1.0);
    plotMeasurement(m, dir / "a.png");
    const std::string png = readFile(dir / "a.png");
    ASSERT_GT(png.size(), 2000u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // IHDR: width and height in pixels (big-endian).
    auto be32 = [&](size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_EQ(be32(16), 1200u);
    EXPECT_EQ(be32(20), 720u);

    plotMeasurement(band(Quantity::Transmittance, 600.0, 30.0, 1.0), dir / "t.SVG");
    const std::string svg = readFile(dir / "t.SVG");
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    // Sized in CSS pixels, as the PNG (points show at 4/3 of that).
    const std::string root = svg.substr(svg.find("<svg"), svg.find('>', svg.find("<svg")) - svg.find("<svg"));
    EXPECT_NE(root.find("width=\"1200px\""), std::string::npos) << root;
    EXPECT_NE(root.find("height=\"720px\""), std::string::npos) << root;
}

// The plot, the summary, JSON and watch report a band by one rule
// (distinctBand): none for a dark spectrum or a noise maximum.
TEST(Plot, ShowsTheLitPixelsAndMarksOnlyABandAboveTheNoise) {
    // Noise of about sigma 3 counts on every pixel (a fixed sequence).
    auto noisy = [](std::vector<double> v) {
        uint32_t state = 12345;
        for (double& x : v) {
            double sum = 0.0;
            for (int k = 0; k < 12; ++k) {
                state = state * 1664525u + 1013904223u;
                sum += (state >> 8) / static_cast<double>(1u << 24);
            }
            x += 3.0 * (sum - 6.0);
        }
        return v;
    };
    auto measurement = [](Quantity q, const std::vector<double>& v) {
        std::vector<double> wl;
        for (size_t i = 0; i < v.size(); ++i) wl.push_back(340.0 + 0.2 * static_cast<double>(i));
        return makeMeasurement(q, wl, v);
    };
    const size_t n = 3000;
    std::vector<double> lamp(n, 0.0);  // unlit 0..19 and 2800..; lit between
    for (size_t i = 20; i < 2800; ++i)
        lamp[i] = 12000.0 * std::exp(-0.5 * std::pow((static_cast<double>(i) - 1400.0) / 700.0, 2));
    std::vector<double> dim(lamp);  // a dim but lit end stays in the plot
    for (size_t i = 0; i < 20; ++i) dim[i] = 60.0;
    std::vector<double> bump(n, 0.0);  // one band of 30 counts on a dark detector
    for (size_t i = 0; i < n; ++i)
        bump[i] = 30.0 * std::exp(-0.5 * std::pow((static_cast<double>(i) - 900.0) / 40.0, 2));
    const struct {
        const char* what;
        Quantity q;
        std::vector<double> values;
        size_t first, last;
        bool mark;
    } cases[] = {
        {"lamp, unlit ends", Quantity::Counts, noisy(lamp), 20, 2799, true},
        {"dim lit start", Quantity::Counts, noisy(dim), 0, 2799, true},
        {"dark spectrum", Quantity::Counts, noisy(std::vector<double>(n, 0.0)), 0, n - 1, false},
        {"small band on dark", Quantity::Counts, noisy(bump), 0, n - 1, true},
        {"blank absorbance", Quantity::Absorbance, noisy(std::vector<double>(n, 0.0)), 0, n - 1, false},
        {"blank transmittance", Quantity::Transmittance, noisy(std::vector<double>(n, 100.0)), 0, n - 1,
         false},
        {"dark with a hot band", Quantity::DarkCounts, noisy(bump), 0, n - 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Measurement m = measurement(c.q, c.values);
        EXPECT_NEAR(pixelNoise(m.values), 3.0, 0.4);
        const PlotExtent e = plotExtent(m);
        // The edges of a smooth lit region within a few pixels of the cut.
        EXPECT_NEAR(static_cast<double>(e.first), static_cast<double>(c.first), c.first ? 3.0 : 0.0);
        EXPECT_NEAR(static_cast<double>(e.last), static_cast<double>(c.last), c.last + 1 < n ? 3.0 : 0.0);
        EXPECT_EQ(e.markBand, c.mark);
        EXPECT_EQ(distinctBand(m).has_value(), c.mark);
        const nlohmann::json j = toJson(m);
        EXPECT_EQ(j.at("peak").is_null(), !c.mark) << j.at("peak");
        std::ostringstream table;
        writeTable(table, m, false);
        const std::string summary = lines(table.str()).at(2);
        EXPECT_EQ(summary.find(", no peak; ") != std::string::npos, !c.mark) << summary;
        EXPECT_EQ(summary.rfind(c.q == Quantity::Transmittance ? "minimum " : "peak ", 0) == 0, c.mark)
            << summary;
    }
}

TEST(Plot, RejectsWhatItCannotDraw) {
    const struct {
        std::string path;
        int exitCode;
    } cases[] = {
        {"spectrum.txt", kExitUsage},
        {"spectrum", kExitUsage},
        {"-", kExitUsage},
        {"/nonexistent-folder/a.png", kExitOutput},
    };
    const Measurement m = band(Quantity::Absorbance, 520.0, 40.0, 1.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            plotMeasurement(m, c.path);
            ADD_FAILURE() << "drawn";
        } catch (const CliError& e) {
            EXPECT_EQ(e.exitCode(), c.exitCode) << e.what();
        }
    }
    TempDir dir;
    Measurement empty = m;
    empty.values.clear();
    empty.wavelengths.clear();
    EXPECT_THROW(plotMeasurement(empty, dir / "e.png"), CliError);
    EXPECT_EQ(plotFormatFor("x.PNG"), PlotFormat::Png);
    EXPECT_EQ(plotFormatFor("dir.v1/x.svg"), PlotFormat::Svg);
}

TEST(TerminalView, ChartHasItsSizeAndFollowsTheValues) {
    std::vector<double> wl, v;
    for (int i = 0; i < 200; ++i) {
        wl.push_back(400.0 + i);
        v.push_back(i < 150 ? i : std::nan(""));  // a ramp; the last pixels have no value
    }
    const auto chart = renderChart(wl, v, 80, 12);
    ASSERT_EQ(chart.size(), 12u);  // 11 rows and the wavelength axis
    EXPECT_NE(chart.back().find("400"), std::string::npos);
    EXPECT_NE(chart.back().find("549 nm"), std::string::npos);  // the last pixel with a value
    // The top row is filled only at the right end of the ramp, the bottom
    // row nearly everywhere; the pixels without value stay blank.
    const std::string full = "\u2588";
    auto count = [&](const std::string& line) {
        size_t n = 0;
        for (size_t p = line.find(full); p != std::string::npos; p = line.find(full, p + 1)) ++n;
        return n;
    };
    EXPECT_LT(count(chart.front()), 8u);
    EXPECT_GT(count(chart[chart.size() - 2]), 40u);
    EXPECT_GT(count(chart[chart.size() - 2]), count(chart.front()));
    EXPECT_EQ(renderChart({}, {}, 80, 12), std::vector<std::string>{"(no values)"});
}

}  // namespace
}  // namespace prismora::cli
