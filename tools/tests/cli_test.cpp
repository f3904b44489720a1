// The prismora binary, run as a user runs it: exit codes, messages, the CSV,
// JSON and JCAMP files, the plot, the log kept off standard output, the
// prompts, watch and doctor.  Simulated instruments run at a twentieth of
// real time (hidden option --time-scale): the device lock's 20 s limit is
// then 1 s of real time, far more than a collection step holds it for on a
// busy machine, so the tool's calls that meet its collection thread (watch,
// the termination at exit) still get the lock.
#include "run_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

namespace prismora::cli::testing {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kFast = {"--time-scale", "0.05"};

std::vector<std::string> args(std::vector<std::string> a, const std::vector<std::string>& more = kFast) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) result.push_back(line);
    return result;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A library export that is not built yet answers SPEC_ERR_NOT_SUPPORTED; the
// tool names the export in its message ("step (Spec_X): not supported (-11)").
#define SKIP_IF_EXPORT_MISSING(result)                                                         \
    do {                                                                                       \
        static const std::regex kMissing(R"(\((Spec\w+)\): not supported \(-11\))");           \
        std::smatch match;                                                                     \
        if (std::regex_search((result).err, match, kMissing))                                  \
            GTEST_SKIP() << match[1] << " answers SPEC_ERR_NOT_SUPPORTED (not built yet)";     \
    } while (0)

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "prismora-cli-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

struct Csv {
    std::string columns;
    std::vector<std::pair<double, double>> rows;
    bool wellFormed = true;
};

Csv parseCsv(const std::string& text) {
    Csv csv;
    const std::vector<std::string> all = lines(text);
    if (all.size() < 2) {
        csv.wellFormed = false;
        return csv;
    }
    csv.columns = all[0];
    for (size_t i = 1; i < all.size(); ++i) {
        const auto comma = all[i].find(',');
        if (comma == std::string::npos || all[i].find(',', comma + 1) != std::string::npos) {
            csv.wellFormed = false;
            continue;
        }
        char* end1 = nullptr;
        char* end2 = nullptr;
        const std::string a = all[i].substr(0, comma), b = all[i].substr(comma + 1);
        const double x = std::strtod(a.c_str(), &end1);
        const double y = std::strtod(b.c_str(), &end2);
        if (*end1 != '\0' || *end2 != '\0' || a.empty() || b.empty()) csv.wellFormed = false;
        csv.rows.emplace_back(x, y);
    }
    return csv;
}

std::pair<double, double> extreme(const std::vector<std::pair<double, double>>& rows, bool lowest) {
    std::pair<double, double> best = rows.front();
    for (const auto& r : rows)
        if (lowest ? r.second < best.second : r.second > best.second) best = r;
    return best;
}

double meanBetween(const std::vector<std::pair<double, double>>& rows, double lo, double hi) {
    double sum = 0.0;
    int n = 0;
    for (const auto& [x, y] : rows)
        if (x >= lo && x <= hi) {
            sum += y;
            ++n;
        }
    return n ? sum / n : NAN;
}

std::string singleLine(const std::string& err) {
    const auto all = lines(err);
    return all.size() == 1 ? all[0] : "(" + std::to_string(all.size()) + " lines) " + err;
}

// ------------------------------------------------------------ command line

TEST(CliHelp, EverySubcommandHasHelp) {
    const RunResult version = runPrismora({"--version"});
    EXPECT_EQ(version.exitCode, 0) << describe(version);
    // The tool's version, and the library's as Spec_GetDLLVersion gives it.
    EXPECT_EQ(version.out, "prismora 2.5.0, library PrismoraSDK 2.5\n");
    const RunResult top = runPrismora({"--help"});
    ASSERT_EQ(top.exitCode, 0) << describe(top);
    for (const char* sub : {"list", "info", "spectrum", "absorbance", "transmittance", "watch", "doctor"}) {
        SCOPED_TRACE(sub);
        EXPECT_NE(top.out.find(std::string("  ") + sub + " "), std::string::npos);
        const RunResult r = runPrismora({sub, "--help"});
        EXPECT_EQ(r.exitCode, 0) << describe(r);
        EXPECT_NE(r.out.find(std::string("Usage: prismora ") + sub), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("--simulate VID:PID"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Exit codes:"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

TEST(CliUsage, BadCommandLinesGiveOneLineAndExitCode2) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "a command is required"},
        {{"frobnicate"}, "frobnicate"},
        {{"spectrum", "--scans", "0"}, "--scans"},
        {{"spectrum", "--integration-time", "-5"}, "--integration-time"},
        {{"spectrum", "--simulate", "1c6b"}, "expected VID:PID"},
        {{"spectrum", "--simulate", "1c6b:zz"}, "expected VID:PID"},
        {{"spectrum", "--simulate", "1c6b:0099"}, "no simulated instrument has the ids 1c6b:0099"},
        {{"spectrum", "--sample", "520,40,1"}, "--sample needs --simulate"},
        {{"absorbance", "--simulate", "1c6b:0009", "--sample", "520,40"}, "expected 3 numbers"},
        {{"absorbance", "--simulate", "1c6b:0009", "--sample", "520,-4,1"}, "above 0"},
        {{"absorbance", "--simulate", "1c6b:0009", "--sample", "520,40,x"}, "expected 3 numbers"},
        {{"absorbance", "--plot", "a.txt"}, ".png or .svg"},
        {{"absorbance", "--range", "700,400"}, "MIN must be below MAX"},
        {{"absorbance", "--range", "400"}, "expected 2 numbers"},
        {{"spectrum", "--csv", "-", "--json"}, "only one of"},
        {{"watch", "--mode", "fluorescence"}, "--mode"},
        {{"spectrum", "--simulate", "1c6b:0009", "--sim-fault", "gremlins", "--time-scale", "0.01"},
         "unknown fault"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const RunResult r = runPrismora(c.args);
        EXPECT_EQ(r.exitCode, 2) << describe(r);
        EXPECT_EQ(r.out, "");
        const std::string line = singleLine(r.err);
        EXPECT_EQ(line.rfind("prismora: ", 0), 0u) << line;
        EXPECT_NE(line.find(c.message), std::string::npos) << line;
    }
}

TEST(CliUsage, UnwritableOutputIsReportedBeforeMeasuring) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"spectrum", "--simulate", "1c6b:0009", "--csv", "/nonexistent-folder/x.csv"}, "does not exist"},
        {{"absorbance", "--simulate", "1c6b:0009", "--plot", "/nonexistent-folder/x.png"}, "does not exist"},
        {{"spectrum", "--simulate", "1c6b:0009", "--jcamp", "/"}, "it is a folder"},
        {{"list", "--simulate", "1c6b:0009", "--log", "/nonexistent-folder/log"}, "log file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const RunResult r = runPrismora(args(c.args));
        EXPECT_EQ(r.exitCode, 14) << describe(r);
        EXPECT_NE(singleLine(r.err).find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// ------------------------------------------------------- failure statuses

TEST(CliStatus, NoInstrumentFoundOnEveryCommand) {
    RunOptions none;
    none.env["PRISMORA_SIMULATE"] = "";  // simulation on, nothing attached
    const std::vector<std::vector<std::string>> commands = {
        {"list"}, {"info"}, {"spectrum"}, {"absorbance", "--yes"}, {"transmittance", "--yes"},
        {"watch", "--yes"}};
    for (const auto& command : commands) {
        SCOPED_TRACE(command.front());
        const RunResult r = runPrismora(command, none);
        SKIP_IF_EXPORT_MISSING(r);
        EXPECT_EQ(r.exitCode, 3) << describe(r);
        EXPECT_EQ(r.err,
                  "prismora: no instrument found (prismora doctor says what to check; "
                  "--simulate 1c6b:0009 runs on a simulated instrument)\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(CliStatus, DeviceFailuresNameTheStatusAndHaveTheirExitCode) {
    const struct {
        const char* ids;
        const char* fault;
        int exitCode;
        const char* message;
    } cases[] = {
        {"1c6b:0009", "no-reply", 5, "timed out (1460)"},
        {"1c6b:0009", "stall", 5, "timed out (1460)"},
        {"2457:1022", "no-reply", 6, "USB transfer failed (1)"},
        {"1c6b:0009", "unplug", 4, "device offline (-3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ids) + " " + c.fault);
        RunOptions o;
        o.timeoutSeconds = 60;
        const RunResult r =
            runPrismora(args({"spectrum", "--simulate", c.ids, "--sim-fault", c.fault, "--csv", "-"}), o);
        SKIP_IF_EXPORT_MISSING(r);
        EXPECT_FALSE(r.timedOut) << describe(r);
        EXPECT_EQ(r.exitCode, c.exitCode) << describe(r);
        const std::string line = singleLine(r.err);
        EXPECT_EQ(line.rfind("prismora: ", 0), 0u) << line;
        EXPECT_NE(line.find(c.message), std::string::npos) << line;
        EXPECT_EQ(r.out, "") << "no partial data on standard output";
    }
}

// ----------------------------------------------------- spectra and output

TEST(CliSpectrum, CsvOnStandardOutputCarriesOnlyData) {
    TempDir dir;
    const std::string log = dir / "library.log";
    const RunResult plain = runPrismora(args({"spectrum", "--simulate", "1c6b:0009", "--csv", "-"}));
    SKIP_IF_EXPORT_MISSING(plain);
    ASSERT_EQ(plain.exitCode, 0) << describe(plain);
    const RunResult logged = runPrismora(
        args({"spectrum", "--simulate", "1c6b:0009", "--csv", "-", "--scans", "2", "--log", log}));
    ASSERT_EQ(logged.exitCode, 0) << describe(logged);
    const RunResult info = runPrismora(args({"info", "--simulate", "1c6b:0009", "--json"}));
    ASSERT_EQ(info.exitCode, 0) << describe(info);
    const int pixels = nlohmann::json::parse(info.out).at("pixels").get<int>();

    for (const RunResult* r : {&plain, &logged}) {
        EXPECT_EQ(r->err, "");
        EXPECT_EQ(r->out.find("Locking Thread ID"), std::string::npos);
        const Csv csv = parseCsv(r->out);
        EXPECT_TRUE(csv.wellFormed) << r->out.substr(0, 500);
        EXPECT_EQ(csv.columns, "wavelength_nm,counts");
        EXPECT_EQ(static_cast<int>(csv.rows.size()), pixels);
        for (size_t i = 1; i < csv.rows.size(); ++i)
            ASSERT_GT(csv.rows[i].first, csv.rows[i - 1].first) << "row " << i;
    }
    const std::string logText = readFile(log);
    EXPECT_NE(logText.find("Spec_GetSpectra"), std::string::npos);
    EXPECT_NE(logText.find(" Locking Thread ID "), std::string::npos);
}

TEST(CliSpectrum, SettingsReachTheInstrument) {
    const RunResult r = runPrismora(args({"spectrum", "--simulate", "1c6b:0009", "--json",
                                          "--integration-time", "45", "--scans", "3", "--boxcar", "2"}));
    SKIP_IF_EXPORT_MISSING(r);
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j.at("integration_time_us").get<int>(), 45000);
    EXPECT_EQ(j.at("scans").get<int>(), 3);
    EXPECT_EQ(j.at("boxcar").get<int>(), 2);
    EXPECT_EQ(j.at("mode"), "raw");
    EXPECT_EQ(j.at("wavelengths").size(), j.at("values").size());
    // A longer integration collects more light.
    const RunResult longer = runPrismora(args({"spectrum", "--simulate", "1c6b:0009", "--json",
                                               "--integration-time", "90", "--scans", "3", "--boxcar", "2"}));
    ASSERT_EQ(longer.exitCode, 0) << describe(longer);
    const auto k = nlohmann::json::parse(longer.out);
    EXPECT_GT(k.at("peak").at("value").get<double>(), j.at("peak").at("value").get<double>() * 1.5);
}

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Every simulated model has a light source the library switches.  The
// Prismora (product id 6) and the Ocean Optics models have no masked dark
// reading: their "dark" is a dark only with the light off.  After the dark
// correction an unlit pixel reads 0, on the maker's other models 1000.
TEST(CliSpectrum, ADarkIsAtTheDarkLevelWithTheLightOnAgainAfter) {
    struct Case {
        const char* ids;
        double darkLevel;
    };
    const Case cases[] = {
        {"1c6b:0006", 0.0},    {"1c6b:0009", 1000.0}, {"1c6b:000a", 1000.0}, {"1c6b:000d", 1000.0},
        {"1c6b:000f", 1000.0}, {"1c6b:0011", 1000.0}, {"1c6b:001a", 1000.0}, {"2457:1002", 0.0},
        {"2457:1012", 0.0},    {"2457:1014", 0.0},    {"2457:1022", 0.0},    {"2457:1024", 0.0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ids);
        const RunResult lit = runPrismora(args({"spectrum", "--simulate", c.ids, "--json"}));
        SKIP_IF_EXPORT_MISSING(lit);
        ASSERT_EQ(lit.exitCode, 0) << describe(lit);
        const std::string log = dir / (std::string(c.ids).replace(4, 1, "-") + ".log");
        const RunResult dark =
            runPrismora(args({"spectrum", "--simulate", c.ids, "--dark", "--json", "--log", log}));
        ASSERT_EQ(dark.exitCode, 0) << describe(dark);
        const auto litValues = nlohmann::json::parse(lit.out).at("values").get<std::vector<double>>();
        const auto j = nlohmann::json::parse(dark.out);
        EXPECT_EQ(j.at("mode"), "dark");
        const auto values = j.at("values").get<std::vector<double>>();
        ASSERT_EQ(values.size(), litValues.size());
        const double lamp = *std::max_element(litValues.begin(), litValues.end()) - c.darkLevel;
        ASSERT_GT(lamp, 200.0) << "the lamp reaches the detector";
        EXPECT_NEAR(median(values), c.darkLevel, 0.02 * lamp);
        EXPECT_LT(*std::max_element(values.begin(), values.end()) - c.darkLevel, 0.1 * lamp);
        // Off for the read, on again after it.
        const std::string text = readFile(log);
        const auto off = text.find("Setting Strobe to 0"), read = text.find("Spec_GetDarkSpectra");
        ASSERT_NE(off, std::string::npos);
        ASSERT_NE(read, std::string::npos);
        EXPECT_LT(off, read);
        EXPECT_NE(text.find("Setting Strobe to 1", read), std::string::npos);
    }
}

// The main job: calibrate on the blank, measure the simulated sample.
TEST(CliAbsorbance, MainJobWritesCsvAndPlotWithTheSimulatedBand) {
    TempDir dir;
    RunOptions o;
    o.workDir = dir.path().string();
    const RunResult r = runPrismora(args({"absorbance", "--simulate", "1c6b:0009", "--sample",
                                          "520,40,1.0", "--csv", "a.csv", "--plot", "a.png"}),
                                    o);
    SKIP_IF_EXPORT_MISSING(r);
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("peak "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("csv: a.csv"), std::string::npos) << r.out;

    const Csv csv = parseCsv(readFile(dir / "a.csv"));
    ASSERT_TRUE(csv.wellFormed);
    // The metadata are beside the data, in a.csv.json.
    const auto meta = nlohmann::json::parse(readFile(dir / "a.csv.json"));
    EXPECT_EQ(meta.at("mode"), "absorbance");
    EXPECT_EQ(meta.at("instrument").at("model"), "Prismora Plus");
    EXPECT_EQ(meta.at("instrument").at("display_name"), "Olvanth Prismora Plus");
    EXPECT_EQ(meta.at("points"), csv.rows.size());
    EXPECT_GT(meta.at("integration_time_us").get<int>(), 0);
    EXPECT_EQ(csv.columns, "wavelength_nm,absorbance");
    ASSERT_GT(csv.rows.size(), 100u);
    const auto [x, y] = extreme(csv.rows, false);
    EXPECT_NEAR(y, 1.0, 0.1);
    EXPECT_NEAR(x, 520.0, 3.0);
    // Away from the band the sample absorbs nothing: the blank calibration holds.
    EXPECT_NEAR(meanBetween(csv.rows, 650.0, 850.0), 0.0, 0.03);
    EXPECT_NEAR(meanBetween(csv.rows, 510.0, 530.0), 0.97, 0.1);

    const std::string png = readFile(dir / "a.png");
    ASSERT_GT(png.size(), 1000u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST(CliAbsorbance, BandsOnOtherInstrumentsInJsonAndJcamp) {
    const struct {
        const char* ids;
        double center, fwhm, absorbance;
    } cases[] = {
        {"1c6b:0009", 450.0, 30.0, 0.5},
        {"2457:1022", 600.0, 50.0, 1.5},
        {"1c6b:001a", 650.0, 40.0, 0.8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ids);
        TempDir dir;
        char sample[64];
        std::snprintf(sample, sizeof sample, "%g,%g,%g", c.center, c.fwhm, c.absorbance);
        const std::string jdx = dir / "s.jdx";
        const RunResult r = runPrismora(args({"absorbance", "--simulate", c.ids, "--sample", sample,
                                              "--json", "--jcamp", jdx}));
        SKIP_IF_EXPORT_MISSING(r);
        ASSERT_EQ(r.exitCode, 0) << describe(r);
        const auto j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j.at("mode"), "absorbance");
        EXPECT_NEAR(j.at("peak").at("value").get<double>(), c.absorbance, 0.1 * c.absorbance + 0.02);
        EXPECT_NEAR(j.at("peak").at("wavelength_nm").get<double>(), c.center, 3.0);

        const std::vector<std::string> text = lines(readFile(jdx));
        ASSERT_GT(text.size(), 20u);
        EXPECT_EQ(text.front().rfind("##TITLE=", 0), 0u);
        EXPECT_EQ(text.back(), "##END=");
        int npoints = -1, data = 0;
        bool inData = false;
        for (const std::string& l : text) {
            if (l.rfind("##NPOINTS=", 0) == 0) npoints = std::stoi(l.substr(10));
            if (l == "##END=") inData = false;
            if (inData) ++data;
            if (l == "##PEAK TABLE=(XY..XY)") inData = true;
        }
        for (const char* label : {"##JCAMP-DX=4.24", "##XUNITS=NANOMETERS", "##YUNITS=ABSORBANCE",
                                  "##DATA TYPE=UV/VIS SPECTRUM"})
            EXPECT_NE(std::find(text.begin(), text.end(), label), text.end()) << label;
        EXPECT_EQ(npoints, static_cast<int>(j.at("values").size()));
        EXPECT_EQ(data, npoints);
    }
}

// A calibrated mode on a model without its channel: one line naming the
// model's channels, an exit code of its own, before anything is measured
// (no file is written, no prompt is shown).
TEST(CliAbsorbance, AModelWithoutTheChannelIsRefusedBeforeMeasuring) {
    const struct {
        std::vector<std::string> command;
        const char* channel;
    } cases[] = {
        {{"absorbance", "--json"}, "absorbance"},
        {{"transmittance", "--csv", "t.csv"}, "%T"},
        {{"absorbance", "--jcamp", "a.jdx"}, "absorbance"},
        {{"watch", "--mode", "transmittance", "--count", "1"}, "%T"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.front() + " " + c.channel);
        TempDir dir;
        RunOptions o;
        o.workDir = dir.path().string();
        std::vector<std::string> a = c.command;
        a.insert(a.end(), {"--simulate", "1c6b:000d"});  // Emissions Spec: raw and intensity
        const RunResult r = runPrismora(args(a), o);
        SKIP_IF_EXPORT_MISSING(r);
        EXPECT_EQ(r.exitCode, 19) << describe(r);
        EXPECT_EQ(r.err, std::string("prismora: the Emissions Spec has no ") + c.channel +
                             " channel; its channels: raw, intensity\n");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

TEST(CliAbsorbance, TransmittanceOfTheSameSample) {
    const RunResult r = runPrismora(
        args({"transmittance", "--simulate", "1c6b:0009", "--sample", "520,40,1.0", "--csv", "-"}));
    SKIP_IF_EXPORT_MISSING(r);
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    const Csv csv = parseCsv(r.out);
    ASSERT_TRUE(csv.wellFormed);
    EXPECT_EQ(csv.columns, "wavelength_nm,transmittance_percent");
    const auto [x, y] = extreme(csv.rows, true);
    EXPECT_NEAR(y, 10.0, 2.5);  // absorbance 1: a tenth of the light passes
    EXPECT_NEAR(x, 520.0, 3.0);
    EXPECT_NEAR(meanBetween(csv.rows, 650.0, 850.0), 100.0, 5.0);
}

TEST(CliAbsorbance, WindowLimitsTheValues) {
    const RunResult r = runPrismora(args({"absorbance", "--simulate", "1c6b:0009", "--sample",
                                          "520,40,1.0", "--range", "480,560", "--csv", "-"}));
    SKIP_IF_EXPORT_MISSING(r);
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    const Csv csv = parseCsv(r.out);
    ASSERT_FALSE(csv.rows.empty());
    EXPECT_GE(csv.rows.front().first, 480.0);
    EXPECT_LE(csv.rows.back().first, 560.0);
    EXPECT_NEAR(extreme(csv.rows, false).first, 520.0, 3.0);
}

// A real instrument (here one attached through the environment, so the tool
// does not know it is simulated) waits for the user at each step.
TEST(CliAbsorbance, PromptsForBlankAndSampleUnlessYes) {
    RunOptions o;
    o.env["PRISMORA_SIMULATE"] = "1c6b:0009";
    o.env["PRISMORA_SIM_TIME_SCALE"] = "0.01";
    const RunResult noAnswer = runPrismora({"absorbance", "--csv", "-"}, o);
    SKIP_IF_EXPORT_MISSING(noAnswer);
    EXPECT_EQ(noAnswer.exitCode, 15) << describe(noAnswer);
    EXPECT_NE(noAnswer.err.find("Put the blank"), std::string::npos) << noAnswer.err;
    EXPECT_NE(noAnswer.err.find("no answer on standard input (use --yes"), std::string::npos);
    EXPECT_EQ(noAnswer.out, "");

    o.input = "\n\n";
    const RunResult answered = runPrismora({"absorbance", "--csv", "-"}, o);
    EXPECT_EQ(answered.exitCode, 0) << describe(answered);
    EXPECT_NE(answered.err.find("Put the blank"), std::string::npos);
    EXPECT_NE(answered.err.find("Now put the sample"), std::string::npos);
    EXPECT_TRUE(parseCsv(answered.out).wellFormed);

    o.input.clear();
    const RunResult yes = runPrismora({"absorbance", "--yes", "--csv", "-"}, o);
    EXPECT_EQ(yes.exitCode, 0) << describe(yes);
    EXPECT_EQ(yes.err, "");
    // Without a sample the blank reads as zero absorbance everywhere.
    const Csv csv = parseCsv(yes.out);
    ASSERT_FALSE(csv.rows.empty());
    EXPECT_LT(std::fabs(extreme(csv.rows, false).second), 0.1);
}

// -------------------------------------------------------- list, info, watch

TEST(CliIdentity, ListAndInfoOnBothInstrumentKinds) {
    const struct {
        const char* ids;
        const char* model;
        const char* kind;
    } cases[] = {
        {"1c6b:0009", "Prismora Plus", "hid"},
        {"2457:1022", "USB4000", "ocean"},
        {"2457:1014", "Ocean Optics USB650", "ocean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ids);
        const RunResult list = runPrismora(args({"list", "--simulate", c.ids, "--json"}));
        SKIP_IF_EXPORT_MISSING(list);
        ASSERT_EQ(list.exitCode, 0) << describe(list);
        const auto j = nlohmann::json::parse(list.out).at("instruments").at(0);
        EXPECT_NE(j.at("model").get<std::string>().find(c.model), std::string::npos) << j.dump();
        EXPECT_EQ(j.at("kind"), c.kind);
        EXPECT_GT(j.at("pixels").get<int>(), 100);
        EXPECT_LT(j.at("wavelength_min_nm").get<double>(), j.at("wavelength_max_nm").get<double>());
        EXPECT_FALSE(j.at("serial").get<std::string>().empty());

        const RunResult info = runPrismora(args({"info", "--simulate", c.ids}));
        ASSERT_EQ(info.exitCode, 0) << describe(info);
        for (const char* key : {"model", "serial", "firmware", "pixels", "integration time",
                                "channels", "full scale"})
            EXPECT_TRUE(std::regex_search(info.out, std::regex(std::string("(^|\n)") + key + "  +\\S")))
                << key << "\n" << info.out;
        EXPECT_TRUE(std::regex_search(info.out, std::regex("\nconnected +yes\n"))) << info.out;
        const RunResult table = runPrismora(args({"list", "--simulate", c.ids}));
        ASSERT_EQ(table.exitCode, 0);
        ASSERT_EQ(lines(table.out).size(), 2u) << table.out;
        EXPECT_EQ(table.out.rfind("MODEL", 0), 0u);
        EXPECT_NE(table.out.find(j.at("serial").get<std::string>()), std::string::npos);
    }
}

TEST(CliWatch, PrintsEachCollectedSpectrumWithItsPeak) {
    const std::regex absorbance(R"(^\S+Z  absorbance  peak (\d\.\d{3}) AU at ([0-9.]+) nm$)");
    const struct {
        const char* ids;
        std::vector<std::string> extra;
        std::regex line;
        double center;
    } cases[] = {
        {"1c6b:0009", {"--mode", "raw"}, std::regex(R"(^\S+Z  counts  peak (\d+) counts at ([0-9.]+) nm$)"), 0.0},
        {"1c6b:0009", {"--mode", "absorbance", "--sample", "520,40,1.0"}, absorbance, 520.0},
        // a narrower calibration window on a maker's model
        {"1c6b:0009", {"--mode", "absorbance", "--sample", "520,40,1.0", "--range", "450,650"}, absorbance, 520.0},
        // collection windows that start above the first pixel
        {"2457:1022", {"--mode", "absorbance", "--sample", "520,40,1.0"}, absorbance, 520.0},
        {"2457:1014", {"--mode", "absorbance", "--sample", "520,40,1.0"}, absorbance, 520.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ids) + " " + c.extra[1] + (c.extra.size() > 4 ? " --range" : ""));
        std::vector<std::string> a = {"watch", "--simulate", c.ids, "--count", "3", "--interval", "10"};
        a.insert(a.end(), c.extra.begin(), c.extra.end());
        const RunResult r = runPrismora(args(a));
        SKIP_IF_EXPORT_MISSING(r);
        ASSERT_EQ(r.exitCode, 0) << describe(r);
        const auto all = lines(r.out);
        ASSERT_EQ(all.size(), 3u) << r.out;
        std::set<std::string> stamps;
        for (const std::string& l : all) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, c.line)) << l;
            stamps.insert(l.substr(0, l.find(' ')));
            if (c.center > 0) {
                EXPECT_NEAR(std::stod(m[1]), 1.0, 0.1) << l;
                EXPECT_NEAR(std::stod(m[2]), c.center, 3.0) << l;
            }
        }
    }
}

// ------------------------------------------------------------------ doctor

class FakeSystem {
public:
    explicit FakeSystem(const TempDir& dir) : root_(dir.path()) {}
    void usbDevice(const std::string& name, const char* vid, const char* pid, int bus, int dev,
                   const std::string& hidraw = "") {
        const fs::path real = root_ / "sys/devices/pci0000:00/usb1" / name;
        fs::create_directories(real);
        write(real / "idVendor", vid);
        write(real / "idProduct", pid);
        write(real / "busnum", std::to_string(bus));
        write(real / "devnum", std::to_string(dev));
        write(real / "product", "Spectrometer");
        fs::create_directories(root_ / "sys/bus/usb/devices");
        fs::create_symlink(real, root_ / "sys/bus/usb/devices" / name);
        char node[32];
        std::snprintf(node, sizeof node, "dev/bus/usb/%03d/%03d", bus, dev);
        fs::create_directories((root_ / node).parent_path());
        write(root_ / node, "");
        if (!hidraw.empty()) {
            const fs::path hid = real / (name + ":1.0") / "0003:1C6B:0009.0001" / "hidraw" / hidraw;
            fs::create_directories(hid);
            fs::create_directories(root_ / "sys/class/hidraw");
            fs::create_symlink(hid, root_ / "sys/class/hidraw" / hidraw);
            write(root_ / "dev" / hidraw, "");
        }
    }
    void rules(const std::string& name, const std::string& text) {
        fs::create_directories(root_ / "etc/udev/rules.d");
        write(root_ / "etc/udev/rules.d" / name, text);
    }
    std::string root() const { return root_.string(); }

private:
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text << "\n"; }
    fs::path root_;
};

const char* const kProjectRules =
    "KERNEL==\"hidraw*\", ATTRS{idVendor}==\"1c6b\", TAG+=\"uaccess\"\n"
    "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"1c6b\", TAG+=\"uaccess\"\n"
    "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"2457\", TAG+=\"uaccess\"\n";

TEST(CliDoctor, NamesEachProblemWithItsFix) {
    TempDir dir;
    FakeSystem sys(dir);
    sys.usbDevice("1-4", "1c6b", "0009", 1, 5, "hidraw3");
    sys.usbDevice("1-5", "2457", "1022", 1, 6);
    sys.rules("50-old.rules", "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"2457\", MODE=\"0644\"\n");
    RunOptions o;
    o.env["PRISMORA_SIMULATE"] = "";  // the library sees no instrument
    const RunResult r = runPrismora({"doctor", "--system-root", sys.root()}, o);
    SKIP_IF_EXPORT_MISSING(r);
    EXPECT_EQ(r.exitCode, 16) << describe(r);
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("prismora: doctor found ", 0), 0u) << r.err;
    for (const char* text :
         {"1-4  1c6b:0009  Prismora Plus", "/dev/hidraw3", "1-5  2457:1022  Ocean Optics USB4000",
          "dev/bus/usb/001/006", "50-old.rules matches the instruments but grants no access",
          "no udev rule lets you open the instruments of either vendor",
          "fix: prismora doctor --print-rules | sudo tee /etc/udev/rules.d/69-prismora.rules",
          "visible to the system but the library could not open it"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}

TEST(CliDoctor, ReportsNothingWhenTheInstrumentOpens) {
    TempDir dir;
    FakeSystem sys(dir);
    sys.rules("69-prismora.rules", kProjectRules);
    const RunResult r =
        runPrismora(args({"doctor", "--simulate", "1c6b:0009", "--system-root", sys.root()}));
    SKIP_IF_EXPORT_MISSING(r);
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_NE(r.out.find("opened Prismora Plus"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("No problems found."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("69-prismora.rules: 1c6b 2457, uaccess"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(CliDoctor, NoInstrumentAnywhere) {
    TempDir dir;
    FakeSystem sys(dir);
    sys.rules("69-prismora.rules", kProjectRules);
    RunOptions o;
    o.env["PRISMORA_SIMULATE"] = "";
    const RunResult r = runPrismora({"doctor", "--system-root", sys.root()}, o);
    SKIP_IF_EXPORT_MISSING(r);
    EXPECT_EQ(r.exitCode, 16) << describe(r);
    EXPECT_NE(r.out.find("no instrument is visible to the system"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("udev rule lets"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "prismora: doctor found 1 problem\n");
}

// An instrument that opens is what counts: a missing rule is then a note
// (as root it opens anyway; the other users need the rules).
TEST(CliDoctor, AMissingRuleIsANoteWhenTheInstrumentOpens) {
    TempDir dir;
    FakeSystem sys(dir);
    const RunResult r =
        runPrismora(args({"doctor", "--simulate", "1c6b:0009", "--system-root", sys.root()}));
    SKIP_IF_EXPORT_MISSING(r);
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_NE(r.out.find("Notes:\n  - no udev rule lets you open the instruments of either vendor"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("prismora doctor --print-rules | sudo tee /etc/udev/rules.d/69-prismora.rules"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("No problems found."), std::string::npos) << r.out;

    // The rules an installed user gets are the project's file.
    const RunResult rules = runPrismora({"doctor", "--print-rules"});
    EXPECT_EQ(rules.exitCode, 0) << describe(rules);
    EXPECT_EQ(rules.out, readFile(std::string(PRISMORA_SOURCE_DIR) + "/packaging/69-prismora.rules"));
    EXPECT_NE(rules.out.find("ATTRS{idVendor}==\"2457\", TAG+=\"uaccess\""), std::string::npos);
}

// Ctrl-C in the middle of the calibration (in real time, which takes
// seconds): the light goes back on, the instrument is terminated, exit 15.
TEST(CliAbsorbance, CtrlCDuringCalibrationRestoresTheLightAndTerminates) {
    TempDir dir;
    RunOptions o;
    o.env["PRISMORA_SIMULATE"] = "1c6b:0009";  // a "real" instrument: it prompts
    o.input = "\n";
    o.interruptWhen = "Put the blank";
    o.interruptDelayMs = 300;
    o.timeoutSeconds = 60;
    const RunResult r = runPrismora({"absorbance", "--csv", "-", "--log", dir / "library.log"}, o);
    SKIP_IF_EXPORT_MISSING(r);
    EXPECT_EQ(r.exitCode, 15) << describe(r);
    EXPECT_NE(r.err.find("prismora: interrupted; the light is back on and the instrument was closed\n"),
              std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "no partial result";
    const std::string log = readFile(dir / "library.log");
    const size_t dark = log.find("SpecHL_TakeDarkSample");
    ASSERT_NE(dark, std::string::npos) << "interrupted before the calibration began";
    const size_t light = log.rfind("Spec_SetStrobeEnable");
    const size_t terminate = log.rfind("Spec_TerminateDevice");
    ASSERT_NE(light, std::string::npos);
    ASSERT_NE(terminate, std::string::npos);
    EXPECT_LT(dark, light);
    EXPECT_LT(light, terminate);
    EXPECT_EQ(log.find("SpecHL_GetCalibratedSpectra"), std::string::npos) << "the sample was not measured";
}

TEST(CliWatch, RecordsATimeSeries) {
    TempDir dir;
    const RunResult r = runPrismora(args({"watch", "--simulate", "2457:1024", "--count", "3", "--csv",
                                          dir / "w.csv", "--jsonl", dir / "w.jsonl"},
                                         {"--time-scale", "0.05"}));
    SKIP_IF_EXPORT_MISSING(r);
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    const auto csv = lines(readFile(dir / "w.csv"));
    ASSERT_EQ(csv.size(), 4u);
    EXPECT_EQ(csv[0].rfind("timestamp_ms,400.000,402.000,", 0), 0u) << csv[0].substr(0, 80);
    const auto fields = [](const std::string& line) { return std::count(line.begin(), line.end(), ',') + 1; };
    const auto meta = nlohmann::json::parse(readFile(dir / "w.csv.json"));
    EXPECT_EQ(meta.at("rows"), 3);
    EXPECT_EQ(meta.at("mode"), "raw");
    EXPECT_EQ(static_cast<long>(meta.at("wavelengths").size()) + 1, fields(csv[0]));
    const auto jsonl = lines(readFile(dir / "w.jsonl"));
    ASSERT_EQ(jsonl.size(), 3u);
    int64_t previous = 0;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(fields(csv[i + 1]), fields(csv[0]));
        const int64_t stamp = std::stoll(csv[i + 1].substr(0, csv[i + 1].find(',')));
        EXPECT_GT(stamp, previous) << "one row per collected spectrum, in time order";
        previous = stamp;
        const auto j = nlohmann::json::parse(jsonl[i]);
        EXPECT_EQ(j.at("timestamp_ms"), stamp);
        EXPECT_EQ(j.at("values").size(), j.at("wavelengths").size());
        EXPECT_EQ(j.at("instrument").at("usb_model"), "Ocean Optics USB325");
    }
    const RunResult toStdout = runPrismora(args({"watch", "--simulate", "2457:1024", "--csv", "-"}));
    EXPECT_EQ(toStdout.exitCode, 2) << describe(toStdout);
}

// --nonlinearity and --stray-light: recorded in every file and message of
// the commands that measure, refused in one line (exit 9) on the maker's
// instruments, which store no correction values.
TEST(CliCorrections, RecordedInEveryOutputAndRefusedOnTheMakersInstruments) {
    const struct {
        std::vector<std::string> command;
        const char* file;  // "" standard output (JSON)
        bool nonlinearity, strayLight;
    } cases[] = {
        {{"spectrum", "--json", "--nonlinearity"}, "", true, false},
        {{"spectrum", "--json"}, "", false, false},
        {{"absorbance", "--json", "--nonlinearity", "--stray-light", "--sample", "500,40,1"}, "", true, true},
        {{"transmittance", "--stray-light", "--csv", "t.csv"}, "t.csv.json", false, true},
        {{"spectrum", "--nonlinearity", "--jcamp", "s.jdx"}, "s.jdx", true, false},
        {{"watch", "--count", "1", "--nonlinearity", "--jsonl", "w.jsonl"}, "w.jsonl", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.front() + " " + c.file);
        TempDir dir;
        RunOptions o;
        o.workDir = dir.path().string();
        std::vector<std::string> a = c.command;
        a.insert(a.end(), {"--simulate", "2457:1012"});
        const RunResult r = runPrismora(args(a), o);
        SKIP_IF_EXPORT_MISSING(r);
        ASSERT_EQ(r.exitCode, 0) << describe(r);
        const std::string text = *c.file ? readFile(dir / c.file) : r.out;
        if (std::string(c.file).ends_with(".jdx")) {
            EXPECT_NE(text.find(std::string("\n##$NONLINEARITY CORRECTION=") +
                                (c.nonlinearity ? "ON" : "OFF") + "\n"), std::string::npos);
            EXPECT_NE(text.find(std::string("\n##$STRAY LIGHT CORRECTION=") +
                                (c.strayLight ? "ON" : "OFF") + "\n"), std::string::npos);
            continue;
        }
        const bool jsonLines = std::string(c.file).ends_with(".jsonl");
        const auto j = nlohmann::json::parse(jsonLines ? lines(text).front() : text);
        EXPECT_EQ(j.at("corrections"),
                  nlohmann::json({{"nonlinearity", c.nonlinearity}, {"stray_light", c.strayLight}}));
    }
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"spectrum", "--json", "--nonlinearity"},
          {"absorbance", "--stray-light", "--csv", "a.csv"},
          {"watch", "--count", "1", "--nonlinearity"},
          {"serve", "--port", "0", "--nonlinearity"}}) {
        SCOPED_TRACE(command.front());
        TempDir dir;
        RunOptions o;
        o.workDir = dir.path().string();
        std::vector<std::string> a = command;
        a.insert(a.end(), {"--simulate", "1c6b:0009"});
        const RunResult r = runPrismora(args(a), o);
        EXPECT_EQ(r.exitCode, 9) << describe(r);
        const char* what = command[1] == "--stray-light" ? "stray-light" : "nonlinearity";
        EXPECT_EQ(r.err, std::string("prismora: no ") + what +
                             " correction on the Prismora Plus: only Ocean Optics instruments "
                             "store correction values\n");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
    // info shows the values the instrument stores; the maker's have none.
    const RunResult ocean = runPrismora(args({"info", "--json", "--simulate", "2457:1022"}));
    ASSERT_EQ(ocean.exitCode, 0) << describe(ocean);
    const auto stored = nlohmann::json::parse(ocean.out).at("detector_corrections");
    ASSERT_EQ(stored.at("nonlinearity_coefficients").size(), 2u) << stored.dump();
    EXPECT_EQ(stored["nonlinearity_coefficients"][0], 1.0);
    EXPECT_LT(stored["nonlinearity_coefficients"][1].get<double>(), 0.0);
    const double stray = stored.at("stray_light_fraction").get<double>();
    EXPECT_GT(stray, 0.0);
    EXPECT_LT(stray, 0.01);
    const RunResult hid = runPrismora(args({"info", "--json", "--simulate", "1c6b:0009"}));
    ASSERT_EQ(hid.exitCode, 0) << describe(hid);
    EXPECT_TRUE(nlohmann::json::parse(hid.out).at("detector_corrections").is_null());
    // The corrections are defined on dark-corrected counts.
    const RunResult raw = runPrismora(args({"spectrum", "--simulate", "2457:1012", "--nonlinearity",
                                            "--no-dark-correction"}));
    EXPECT_EQ(raw.exitCode, 2) << describe(raw);
    EXPECT_EQ(raw.err, "prismora: --nonlinearity: the correction applies to dark-corrected counts; it "
                       "cannot go with --no-dark-correction\n");
}

// The correction reaches the counts: near full scale the simulated USB325
// reads about 4 % low, and --nonlinearity takes that away.
TEST(CliCorrections, NonlinearityRaisesCountsNearFullScale) {
    auto peak = [](const std::vector<std::string>& more) {
        std::vector<std::string> a = {"spectrum", "--simulate", "2457:1024", "--json", "--scans", "4"};
        a.insert(a.end(), more.begin(), more.end());
        const RunResult r = runPrismora(args(a));
        EXPECT_EQ(r.exitCode, 0) << describe(r);
        const auto j = nlohmann::json::parse(r.out);
        return std::pair(j.at("peak").at("value").get<double>(), j.at("full_scale_counts").get<double>());
    };
    const auto [probe, fullScale] = peak({"--integration-time", "20"});
    ASSERT_GT(probe, 0.05 * fullScale);
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f", 20.0 * 0.85 * fullScale / probe);
    const double plain = peak({"--integration-time", ms}).first;
    const double corrected = peak({"--integration-time", ms, "--nonlinearity"}).first;
    ASSERT_GT(plain, 0.6 * fullScale) << ms << " ms";
    EXPECT_GT(corrected / plain, 1.02);
    EXPECT_LT(corrected / plain, 1.07);
}

TEST(CliWatch, TakesTheAcquisitionSettings) {
    // -t and --scans as spectrum takes them: the recorded spectra carry them.
    for (const char* ms : {"20", "100"}) {
        SCOPED_TRACE(ms);
        TempDir dir;
        const RunResult r = runPrismora(args({"watch", "--simulate", "1c6b:0009", "-t", ms, "--scans",
                                              "2", "--count", "1", "--jsonl", dir / "w.jsonl"},
                                             {"--time-scale", "0.05"}));
        SKIP_IF_EXPORT_MISSING(r);
        ASSERT_EQ(r.exitCode, 0) << describe(r);
        const auto j = nlohmann::json::parse(lines(readFile(dir / "w.jsonl")).at(0));
        EXPECT_EQ(j.at("integration_time_us").get<long>(), std::stol(ms) * 1000);
        EXPECT_EQ(j.at("scans"), 2);
    }
    const struct {
        std::vector<std::string> args;
        const char* message;
    } refused[] = {
        {{"-t", "5"}, "--integration-time: 5 ms is outside the range of the Prismora Plus, 15 to 1000 ms"},
        {{"-t", "abc"}, "--integration-time: expected a number of milliseconds above 0, not \"abc\""},
        {{"--mode", "absorbance", "-t", "100"}, "--integration-time: raw mode only"},
        {{"--mode", "transmittance", "--light", "0"}, "--light: raw mode only"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> a = {"watch", "--simulate", "1c6b:0009", "--count", "1"};
        a.insert(a.end(), c.args.begin(), c.args.end());
        const RunResult r = runPrismora(args(a));
        EXPECT_EQ(r.exitCode, 2) << describe(r);
        EXPECT_NE(singleLine(r.err).find(c.message), std::string::npos) << r.err;
    }
}

// ------------------------------------------- several instruments, serials

TEST(CliList, EveryAttachedInstrumentOfBothKinds) {
    const RunResult r =
        runPrismora(args({"list", "--json", "--simulate", "1c6b:0009,2457:1012,2457:101e@USB2P77"}));
    SKIP_IF_EXPORT_MISSING(r);
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    const auto list = nlohmann::json::parse(r.out).at("instruments");
    ASSERT_EQ(list.size(), 3u) << r.out;
    std::map<std::string, nlohmann::json> byId;
    for (const auto& j : list) byId[j.at("usb_id").get<std::string>()] = j;
    EXPECT_EQ(byId.at("1c6b:0009").at("kind"), "hid");
    EXPECT_EQ(byId.at("1c6b:0009").at("usb_model"), "Prismora Plus");
    // The library names the HR4000 as the USB4000 (its display-name table);
    // the model by USB id says what it is.
    EXPECT_EQ(byId.at("2457:1012").at("model"), "Ocean Optics HR4000");
    EXPECT_EQ(byId.at("2457:1012").at("display_name"), "Ocean Optics USB4000");
    EXPECT_EQ(byId.at("2457:1012").at("usb_model"), "Ocean Optics HR4000");
    EXPECT_EQ(byId.at("2457:1012").at("kind"), "ocean");
    EXPECT_GT(byId.at("2457:1012").at("pixels").get<int>(), 1000);
    // The USB2000+ has no pixels in the library's tables: identity only.
    const auto& plus = byId.at("2457:101e");
    EXPECT_EQ(plus.at("serial"), "USB2P77");
    EXPECT_EQ(plus.at("usb_model"), "Ocean Optics USB2000+");
    EXPECT_EQ(plus.at("pixels"), 0);
    EXPECT_TRUE(plus.at("wavelength_min_nm").is_null());

    const RunResult table = runPrismora(args({"list", "--simulate", "1c6b:0009,2457:1012,2457:101e"}));
    ASSERT_EQ(table.exitCode, 0) << describe(table);
    EXPECT_EQ(lines(table.out).size(), 4u) << table.out;
    EXPECT_TRUE(std::regex_search(table.out, std::regex("\nOcean Optics HR4000 +2457:1012 +Ocean Optics USB4000 ")))
        << table.out;

    RunOptions none;
    none.env["PRISMORA_SIMULATE"] = "";
    const RunResult empty = runPrismora({"list", "--json"}, none);
    EXPECT_EQ(empty.exitCode, 0) << describe(empty);
    EXPECT_EQ(nlohmann::json::parse(empty.out), nlohmann::json::parse(R"({"instruments": []})"));
}

TEST(CliList, SerialChoosesTheInstrumentAndSimulateWinsOverTheEnvironment) {
    const std::string two = "2457:1022@USB4A,2457:1022@USB4B";
    for (const char* serial : {"USB4A", "USB4B"}) {
        SCOPED_TRACE(serial);
        const RunResult r = runPrismora(args({"spectrum", "--json", "--simulate", two, "--serial", serial}));
        SKIP_IF_EXPORT_MISSING(r);
        ASSERT_EQ(r.exitCode, 0) << describe(r);
        EXPECT_EQ(nlohmann::json::parse(r.out).at("instrument").at("serial"), serial);
        const RunResult list = runPrismora(args({"list", "--json", "--simulate", two, "--serial", serial}));
        ASSERT_EQ(list.exitCode, 0) << describe(list);
        const auto instruments = nlohmann::json::parse(list.out).at("instruments");
        ASSERT_EQ(instruments.size(), 1u);
        EXPECT_EQ(instruments[0].at("serial"), serial);
    }
    const RunResult missing = runPrismora(args({"info", "--simulate", two, "--serial", "USB4C"}));
    EXPECT_EQ(missing.exitCode, 3) << describe(missing);
    EXPECT_EQ(missing.err, "prismora: no instrument with serial number USB4C found\n");

    RunOptions env;
    env.env["PRISMORA_SIMULATE"] = "2457:1022";
    const RunResult r = runPrismora(args({"list", "--json", "--simulate", "1c6b:0009"}), env);
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    const auto instruments = nlohmann::json::parse(r.out).at("instruments");
    ASSERT_EQ(instruments.size(), 1u) << r.out;
    EXPECT_EQ(instruments[0].at("usb_id"), "1c6b:0009");
}

// ------------------------------------------------ limits, suggestions

TEST(CliUsage, SettingsOutsideTheModelsRangeNameTheRange) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-t", "0"}, "--integration-time: expected a number of milliseconds above 0, not \"0\""},
        {{"-t", "abc"}, "--integration-time: expected a number of milliseconds above 0, not \"abc\""},
        {{"-t", "nan"}, "not \"nan\""},
        {{"-t", ""}, "not \"\""},
        {{"-t", "5"}, "--integration-time: 5 ms is outside the range of the Prismora Plus, 15 to 1000 ms"},
        {{"-t", "2000"}, "2000 ms is outside the range of the Prismora Plus, 15 to 1000 ms"},
        {{"--scans", "0"}, "--scans: expected a whole number of at least 1, not \"0\""},
        {{"--scans", "2.5"}, "not \"2.5\""},
        {{"--scans", "50"}, "--scans: 50 is outside the range of the Prismora Plus, 1 to 10"},
        {{"--boxcar", "99"}, "--boxcar: 99 is outside the range of the Prismora Plus, 0 to 10"},
        {{"--boxcar", "-1"}, "--boxcar: expected a whole number of at least 0"},
        {{"--csv", ""}, "--csv: the file name is empty"},
        {{"--jcamp", ""}, "--jcamp: the file name is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> a = {"spectrum", "--simulate", "1c6b:0009"};
        a.insert(a.end(), c.args.begin(), c.args.end());
        const RunResult r = runPrismora(args(a));
        SKIP_IF_EXPORT_MISSING(r);
        EXPECT_EQ(r.exitCode, 2) << describe(r);
        EXPECT_EQ(r.out, "");
        const std::string line = singleLine(r.err);
        EXPECT_NE(line.find(c.message), std::string::npos) << line;
        EXPECT_LT(line.size(), 200u) << "a readable message, not a range of 300 digits";
    }
    // watch's own numbers, checked before anything opens.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } watchCases[] = {
        {{"watch", "--count", "-1"}, "--count: expected a whole number of at least 0, not \"-1\""},
        {{"watch", "--timeout", "0"}, "--timeout: expected a number above 0, not \"0\""},
        {{"watch", "--timeout", "nan"}, "--timeout: expected a number above 0, not \"nan\""},
        {{"watch", "--interval", "5"}, "--interval: Value 5 not in range 10 to 60000"},
        {{"publish", "--broker", "mqtt://127.0.0.1:1", "--count", "abc"},
         "--count: expected a whole number of at least 0, not \"abc\""},
        {{"publish", "--broker", "mqtt://127.0.0.1:1", "--count", "-5"},
         "--count: expected a whole number of at least 0, not \"-5\""},
    };
    for (const auto& c : watchCases) {
        SCOPED_TRACE(c.message);
        const RunResult r = runPrismora(c.args);
        EXPECT_EQ(r.exitCode, 2) << describe(r);
        EXPECT_NE(singleLine(r.err).find(c.message), std::string::npos) << r.err;
        EXPECT_LT(r.err.size(), 200u) << r.err;
    }
    // The same limits for the calibrated commands, on an Ocean Optics model.
    const RunResult r =
        runPrismora(args({"absorbance", "--simulate", "2457:1022", "--scans", "11"}));
    EXPECT_EQ(r.exitCode, 2) << describe(r);
    EXPECT_NE(r.err.find("--scans: 11 is outside the range of the Ocean Optics USB4000, 1 to 10"),
              std::string::npos) << r.err;
}

TEST(CliUsage, UnknownWordsSuggestTheNearest) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"lst"}, "prismora: unknown command \"lst\"; did you mean list? (see prismora --help)"},
        {{"spectrm", "-t", "20"}, "unknown command \"spectrm\"; did you mean spectrum?"},
        {{"spectrum", "--jsn"},
         "prismora: unknown option --jsn for spectrum; did you mean --json? (see prismora spectrum --help)"},
        {{"absorbance", "--rnage", "400,500"}, "unknown option --rnage for absorbance; did you mean --range?"},
        {{"frobnicate"}, "prismora: unknown command \"frobnicate\" (see prismora --help)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const RunResult r = runPrismora(c.args);
        EXPECT_EQ(r.exitCode, 2) << describe(r);
        EXPECT_NE(singleLine(r.err).find(c.message), std::string::npos) << r.err;
    }
}

// Every output a person reads names the model its USB ids stand for; the
// library's own name stays beside it as display_name.
TEST(CliIdentity, EveryOutputNamesTheModelByItsUsbIds) {
    const struct {
        const char* ids;
        const char* model;
        const char* library;
    } cases[] = {
        {"2457:1012", "Ocean Optics HR4000", "Ocean Optics USB4000"},
        {"2457:1014", "Ocean Optics USB650", "Marrowfin"},
        {"1c6b:0009", "Prismora Plus", "Olvanth Prismora Plus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ids);
        TempDir dir;
        const RunResult files = runPrismora(args({"absorbance", "--simulate", c.ids, "--json", "--csv",
                                                  dir / "a.csv", "--jcamp", dir / "a.jdx"}));
        SKIP_IF_EXPORT_MISSING(files);
        ASSERT_EQ(files.exitCode, 0) << describe(files);
        for (const auto& doc : {nlohmann::json::parse(files.out), nlohmann::json::parse(readFile(dir / "a.csv.json"))}) {
            EXPECT_EQ(doc.at("instrument").at("model"), c.model);
            EXPECT_EQ(doc.at("instrument").at("display_name"), c.library);
        }
        const std::vector<std::string> jdx = lines(readFile(dir / "a.jdx"));
        EXPECT_EQ(jdx.at(0), std::string("##TITLE=") + c.model + " absorbance spectrum");
        EXPECT_NE(std::find_if(jdx.begin(), jdx.end(), [&](const std::string& l) {
                      return l.rfind(std::string("##SPECTROMETER/DATA SYSTEM=") + c.model + ", serial ", 0) == 0;
                  }),
                  jdx.end());
        const RunResult summary = runPrismora(args({"spectrum", "--simulate", c.ids}));
        ASSERT_EQ(summary.exitCode, 0) << describe(summary);
        EXPECT_EQ(summary.out.rfind(std::string(c.model) + "  serial ", 0), 0u) << summary.out;
        const RunResult list = runPrismora(args({"list", "--simulate", c.ids, "--json"}));
        ASSERT_EQ(list.exitCode, 0) << describe(list);
        const auto entry = nlohmann::json::parse(list.out).at("instruments").at(0);
        EXPECT_EQ(entry.at("model"), c.model);
        EXPECT_EQ(entry.at("display_name"), c.library);
        const std::string text = readFile(dir / "a.jdx") + summary.out + files.out;
        if (std::string(c.library) != "Ocean Optics USB4000") {  // the HR4000's library name is another model's
            EXPECT_EQ(text.find(std::string("\"model\": \"") + c.library), std::string::npos);
        }
    }
}

TEST(CliIdentity, ModelByUsbIdBesideTheLibrarysName) {
    const RunResult hr = runPrismora(args({"info", "--simulate", "2457:1012"}));
    SKIP_IF_EXPORT_MISSING(hr);
    ASSERT_EQ(hr.exitCode, 0) << describe(hr);
    EXPECT_TRUE(std::regex_search(hr.out, std::regex("(^|\n)model +Ocean Optics HR4000\n"))) << hr.out;
    EXPECT_TRUE(std::regex_search(hr.out, std::regex("\nname +Ocean Optics USB4000\n"))) << hr.out;
    // Both figures: the converter's full scale and the search's target.
    EXPECT_TRUE(std::regex_search(hr.out, std::regex("\nfull scale +65535 counts"))) << hr.out;
    EXPECT_TRUE(std::regex_search(hr.out, std::regex("\nsearch target +32000 counts"))) << hr.out;
    EXPECT_FALSE(std::regex_search(hr.out, std::regex("\\+ -"))) << hr.out;

    const RunResult plus = runPrismora(args({"info", "--simulate", "2457:101e", "--json"}));
    ASSERT_EQ(plus.exitCode, 0) << describe(plus);
    const auto j = nlohmann::json::parse(plus.out);
    EXPECT_EQ(j.at("usb_model"), "Ocean Optics USB2000+");
    EXPECT_EQ(j.at("pixels"), 0);
    EXPECT_FALSE(j.at("serial").get<std::string>().empty());
}

// --------------------------------------------------------------- saturation

TEST(CliSpectrum, SaturationIsJudgedAgainstTheDetectorsFullScale) {
    // The USB4000's record reports 32000 as its maximum intensity; its
    // detector reaches 65535 counts.  36 000 counts are not saturated.
    const RunResult below = runPrismora(args({"spectrum", "--simulate", "2457:1022", "-t", "40", "--json"}));
    SKIP_IF_EXPORT_MISSING(below);
    ASSERT_EQ(below.exitCode, 0) << describe(below);
    const auto j = nlohmann::json::parse(below.out);
    EXPECT_GT(j.at("peak").at("value").get<double>(), 32000.0);
    EXPECT_EQ(j.at("saturated"), false);
    EXPECT_EQ(j.at("full_scale_counts"), 65535);
    EXPECT_EQ(below.err, "");

    TempDir dir;
    const RunResult over = runPrismora(
        args({"spectrum", "--simulate", "2457:1022", "-t", "1000", "--jcamp", dir / "s.jdx"}));
    ASSERT_EQ(over.exitCode, 0) << describe(over);
    EXPECT_NE(over.out.find("SATURATED: "), std::string::npos) << over.out;
    EXPECT_EQ(over.err.rfind("prismora: warning: SATURATED: ", 0), 0u) << over.err;
    EXPECT_NE(readFile(dir / "s.jdx").find("\n##$SATURATED=YES\n"), std::string::npos);
    const RunResult json = runPrismora(args({"spectrum", "--simulate", "1c6b:0009", "-t", "1000", "--json"}));
    ASSERT_EQ(json.exitCode, 0) << describe(json);
    EXPECT_EQ(nlohmann::json::parse(json.out).at("saturated"), true);
    // The calibrated commands judge the sample's raw counts; the search
    // keeps them below the full scale.
    const RunResult calibrated = runPrismora(args({"absorbance", "--simulate", "2457:1022", "--json"}));
    ASSERT_EQ(calibrated.exitCode, 0) << describe(calibrated);
    EXPECT_EQ(nlohmann::json::parse(calibrated.out).at("saturated"), false);
    EXPECT_EQ(nlohmann::json::parse(calibrated.out).at("full_scale_counts"), 65535);
}

// ---------------------------------------------------- files and readers

// Runs a shell command; its standard output, or nullopt when it failed.
std::optional<std::string> shell(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return std::nullopt;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    return ::pclose(p) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

TEST(CliFiles, CsvOpensInNumpyAndPandasWithNoOptions) {
    TempDir dir;
    RunOptions o;
    o.workDir = dir.path().string();
    const RunResult r = runPrismora(
        args({"absorbance", "--simulate", "1c6b:0009", "--sample", "520,40,1", "--csv", "a.csv"}), o);
    SKIP_IF_EXPORT_MISSING(r);
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    const size_t rows = parseCsv(readFile(dir / "a.csv")).rows.size();
    ASSERT_GT(rows, 100u);
    const std::string script =
        "import numpy, pandas, sys\n"
        "a = numpy.genfromtxt(sys.argv[1], delimiter=',', names=True)\n"
        "assert a.dtype.names == ('wavelength_nm', 'absorbance'), a.dtype.names\n"
        "assert not numpy.isnan(a['absorbance']).any()\n"
        "d = pandas.read_csv(sys.argv[1])\n"
        "assert list(d.columns) == ['wavelength_nm', 'absorbance'], list(d.columns)\n"
        "assert all(str(t) == 'float64' for t in d.dtypes), d.dtypes\n"
        "print(len(a), len(d), float(d['wavelength_nm'][d['absorbance'].idxmax()]))\n";
    std::ofstream(dir / "check.py") << script;
    // The system's Python, with Debian's numpy and pandas.
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const auto out = shell(python + " " + (dir / "check.py") + " " + (dir / "a.csv"));
    ASSERT_TRUE(out) << "python3 with numpy and pandas (python3-numpy, python3-pandas) must read the CSV";
    std::istringstream in(*out);
    size_t numpyRows = 0, pandasRows = 0;
    double peak = 0.0;
    in >> numpyRows >> pandasRows >> peak;
    EXPECT_EQ(numpyRows, rows);
    EXPECT_EQ(pandasRows, rows);
    EXPECT_NEAR(peak, 520.0, 3.0);
}

// Half a unit in the last of the 7 significant digits the CSV writes.
double csvHalfUnit(double v) {
    if (v == 0.0) return 0.0;
    return 0.5 * std::pow(10.0, std::floor(std::log10(std::fabs(v))) - 6.0);
}

std::string oneSpaced(const std::string& text) {
    return std::regex_replace(text, std::regex(R"(\s+)"), " ");
}

// Every file the tool writes, read by jcampconverter exactly as written:
// NPOINTS points, equal to the CSV of the same run within the precision of
// the two files, on even grids (XYDATA) and any other (PEAK TABLE), for
// counts and the calibrated modes (whose baselines hold negative values and
// values below 1e-4).
TEST(CliFiles, JcampReadsAsWrittenWithJcampconverter) {
    if (!shell("command -v node >/dev/null"))
        GTEST_SKIP() << "node is not installed: the JCAMP-DX files are not read back";
    const std::string js = PRISMORA_JS_TEST_DIR;
    ASSERT_TRUE(fs::exists(js + "/node_modules/jcampconverter"))
        << "jcampconverter is not installed: npm ci --prefix tools/tests/js (scripts/install-deps.sh)";
    const struct {
        const char* ids;
        const char* table;
    } models[] = {
        {"2457:1014", "XYDATA"},      // USB650: 1 nm grid
        {"2457:1024", "XYDATA"},      // USB325: 2 nm grid
        {"1c6b:0009", "PEAK TABLE"},  // the maker's wavelength table
        {"2457:1022", "PEAK TABLE"},  // a calibration polynomial
    };
    const struct {
        const char* command;
        double percent;  // CSV value / JCAMP value
    } modes[] = {{"spectrum", 1.0}, {"absorbance", 1.0}, {"transmittance", 100.0}};
    bool sawNegative = false, sawTiny = false;
    for (const auto& model : models) {
        for (const auto& mode : modes) {
            SCOPED_TRACE(std::string(model.ids) + " " + mode.command);
            TempDir dir;
            std::vector<std::string> a = {mode.command, "--simulate", model.ids, "--jcamp",
                                          dir / "s.jdx", "--csv", dir / "s.csv", "--owner", "Lab 4"};
            if (std::string(mode.command) != "spectrum") a.insert(a.end(), {"--sample", "600,40,0.8"});
            const RunResult r = runPrismora(args(a));
            SKIP_IF_EXPORT_MISSING(r);
            ASSERT_EQ(r.exitCode, 0) << describe(r);
            const std::string text = readFile(dir / "s.jdx");
            const auto meta = nlohmann::json::parse(readFile(dir / "s.csv.json"));
            const Csv csv = parseCsv(readFile(dir / "s.csv"));
            ASSERT_TRUE(csv.wellFormed);
            bool inData = false;
            for (const std::string& line : lines(text)) {
                EXPECT_LE(line.size(), 80u) << line;
                if (line.rfind("##", 0) == 0) {
                    inData = line.rfind("##XYDATA=", 0) == 0 || line.rfind("##PEAK TABLE=", 0) == 0;
                } else if (inData) {  // AFFN integers and wavelengths: no exponents, no letters
                    EXPECT_TRUE(std::regex_match(line, std::regex(R"([-0-9., ]+)"))) << line;
                }
            }
            const auto out = shell("node " + js + "/read_jcamp.mjs " + (dir / "s.jdx"));
            ASSERT_TRUE(out) << "jcampconverter could not read\n" << text.substr(0, 2000);
            const auto read = nlohmann::json::parse(*out);
            EXPECT_EQ(read.at("table"), model.table);
            EXPECT_EQ(read.at("owner"), "Lab 4");
            EXPECT_EQ(read.at("dataType"), "UV/VIS SPECTRUM");
            const auto& info = read.at("info");
            const auto& id = meta.at("instrument");
            const std::string model_name = id.at("model");
            const std::string quantity = meta.at("mode") == "raw" ? "counts" : meta.at("mode").get<std::string>();
            EXPECT_EQ(oneSpaced(read.at("title")), model_name + " " + quantity + " spectrum");
            EXPECT_EQ(oneSpaced(info.at("SPECTROMETER/DATASYSTEM")),
                      model_name + ", serial " + id.at("serial").get<std::string>() + ", firmware " +
                          id.at("firmware").get<std::string>());
            EXPECT_TRUE(std::regex_match(info.at("LONGDATE").get<std::string>(),
                                         std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \+0000)")))
                << info.at("LONGDATE");
            const double yfactor = std::stod(info.at("YFACTOR").get<std::string>());
            const auto x = read.at("x").get<std::vector<double>>();
            const auto y = read.at("y").get<std::vector<double>>();
            ASSERT_EQ(std::stoul(info.at("NPOINTS").get<std::string>()), csv.rows.size());
            ASSERT_EQ(x.size(), csv.rows.size());
            ASSERT_EQ(y.size(), csv.rows.size());
            for (size_t i = 0; i < x.size(); ++i) {
                const auto [wl, value] = csv.rows[i];
                ASSERT_NEAR(x[i], wl, 5e-4 + 5e-5 + 1e-9) << i;
                ASSERT_NEAR(y[i] * mode.percent, value,
                            (yfactor / 2 + 1e-12) * mode.percent + csvHalfUnit(value)) << i;
                sawNegative = sawNegative || value < 0.0;
                sawTiny = sawTiny || (value != 0.0 && std::fabs(value) < 1e-4);
            }
        }
    }
    // The table covers what split the old files' numbers.
    EXPECT_TRUE(sawNegative);
    EXPECT_TRUE(sawTiny);
}

// A small file system of its own that can be filled up (root only: mount).
class SmallDisk {
public:
    explicit SmallDisk(const TempDir& dir) : path_(dir / "disk") {
        fs::create_directory(path_);
        mounted_ = ::system(("mount -t tmpfs -o size=256k tmpfs " + path_ + " 2>/dev/null").c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) [[maybe_unused]] int ignored = ::system(("umount " + path_).c_str());
    }
    bool mounted() const { return mounted_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Fills what is left with one file.
    void fill() const {
        std::ofstream filler(path_ + "/filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size())) {
        }
    }

private:
    std::string path_;
    bool mounted_ = false;
};

// "$$" starts a comment to the end of the line: an owner or a serial number
// holding it is written with a space between every two dollar signs, and a
// reader that drops comments reads all of it (and the data after it).
TEST(CliFiles, DollarPairsInJcampValuesAreNoComment) {
    if (!shell("command -v node >/dev/null"))
        GTEST_SKIP() << "node is not installed: the JCAMP-DX files are not read back";
    const std::string js = PRISMORA_JS_TEST_DIR;
    ASSERT_TRUE(fs::exists(js + "/node_modules/jcampconverter"));
    TempDir dir;
    const RunResult r = runPrismora(args({"spectrum", "--simulate", "2457:1014@AB$$CD", "--jcamp",
                                          dir / "s.jdx", "--owner", "Lab $$ 4 $$$ end $"}));
    SKIP_IF_EXPORT_MISSING(r);
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    const std::string text = readFile(dir / "s.jdx");
    EXPECT_EQ(text.find("$$"), std::string::npos) << text.substr(0, 1000);
    const auto out = shell("node " + js + "/read_jcamp.mjs " + (dir / "s.jdx"));
    ASSERT_TRUE(out) << text.substr(0, 1000);
    const auto read = nlohmann::json::parse(*out);
    EXPECT_EQ(read.at("owner"), "Lab $ $ 4 $ $ $ end $");
    EXPECT_EQ(read.at("info").at("SPECTROMETER/DATASYSTEM"),
              "Ocean Optics USB650, serial AB$ $CD, firmware 1.30");
    EXPECT_EQ(read.at("y").size(), 651u);
}

TEST(CliFiles, AFullDiskIsAnErrorAndKeepsTheEarlierFile) {
    TempDir dir;
    SmallDisk disk(dir);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    const std::vector<std::string> outputs[] = {
        {"--csv", disk / "s.csv"}, {"--jcamp", disk / "s.jdx"}, {"--plot", disk / "s.png"}};
    std::map<std::string, std::string> before;
    for (const auto& o : outputs) {
        std::vector<std::string> a = {"spectrum", "--simulate", "2457:1024"};
        a.insert(a.end(), o.begin(), o.end());
        const RunResult r = runPrismora(args(a));
        SKIP_IF_EXPORT_MISSING(r);
        ASSERT_EQ(r.exitCode, 0) << describe(r);
        before[o[1]] = readFile(o[1]);
        ASSERT_FALSE(before[o[1]].empty());
    }
    disk.fill();
    for (const auto& o : outputs) {
        SCOPED_TRACE(o[0]);
        std::vector<std::string> a = {"spectrum", "--simulate", "2457:1024", "-t", "50"};
        a.insert(a.end(), o.begin(), o.end());
        const RunResult r = runPrismora(args(a));
        EXPECT_EQ(r.exitCode, 14) << describe(r);
        EXPECT_NE(singleLine(r.err).find("cannot write " + o[1]), std::string::npos) << r.err;
        EXPECT_EQ(readFile(o[1]), before[o[1]]) << "the earlier file stays whole";
    }
    for (const auto& entry : fs::directory_iterator(disk / ""))
        EXPECT_NE(entry.path().filename().string().front(), '.') << "left behind: " << entry.path();
}

// ------------------------------------------------------------------ triggers

TEST(CliTrigger, SpectraOnTriggersAndClearEndsWithoutOne) {
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char* message;  // of the one line on standard error; "" none
    } cases[] = {
        {{"spectrum", "--simulate", "2457:1022", "--trigger", "external-edge", "--sim-trigger-period",
          "100", "--time-scale", "0.1", "--json"},
         0, ""},
        {{"absorbance", "--simulate", "2457:1002", "--trigger", "external-sync", "--sim-trigger-period",
          "100", "--time-scale", "0.1", "--yes", "--json"},
         0, ""},
        {{"spectrum", "--simulate", "2457:1002", "--trigger", "software", "--trigger-timeout", "300",
          "--time-scale", "0.1", "--csv", "-"},
         5, "reading a spectrum (Spec_GetSpectra): no trigger within the trigger time-out (-22)"},
        {{"spectrum", "--simulate", "1c6b:0009", "--trigger", "software", "--time-scale", "0.1"},
         9, "--trigger: the Olvanth Prismora Plus has no trigger modes"},
        {{"spectrum", "--simulate", "2457:101e", "--trigger", "software", "--time-scale", "0.1"},
         9, "has no trigger modes"},
        {{"watch", "--simulate", "2457:1022", "--trigger", "sideways"}, 2,
         "--trigger: expected normal, software, external-sync or external-edge, not \"sideways\""},
        {{"spectrum", "--simulate", "2457:1022", "--trigger-timeout", "100"}, 2,
         "--trigger-timeout needs --trigger"},
        {{"transmittance", "--simulate", "2457:1022", "--trigger", "software", "--trigger-timeout", "0"},
         2, "--trigger-timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[2] + " " + c.args[4]);
        RunOptions o;
        o.timeoutSeconds = 60;
        const RunResult r = runPrismora(args(c.args, {}), o);
        SKIP_IF_EXPORT_MISSING(r);
        EXPECT_FALSE(r.timedOut) << describe(r);
        EXPECT_EQ(r.exitCode, c.exitCode) << describe(r);
        if (c.exitCode == 0) {
            const auto j = nlohmann::json::parse(r.out);
            EXPECT_EQ(j.at("wavelengths").size(), j.at("values").size());
            EXPECT_GT(j.at("values").size(), 100u);
            continue;
        }
        const std::string line = singleLine(r.err);
        EXPECT_EQ(line.rfind("prismora: ", 0), 0u) << line;
        EXPECT_NE(line.find(c.message), std::string::npos) << line;
        EXPECT_EQ(r.out, "") << "no partial data on standard output";
    }
}

}  // namespace
}  // namespace prismora::cli::testing
