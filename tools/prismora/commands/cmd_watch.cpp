// prismora watch: live view of the background collection's latest spectrum.
#include "prismora/commands/calibrated.h"
#include "prismora/commands/command.h"
#include "prismora/output/terminal_view.h"
#include "prismora/output/time_series.h"
#include "prismora/output/writers.h"
#include "prismora/run/limits.h"
#include "prismora/system/console.h"
#include "prismora/system/interrupt.h"
#include "prismora/system/status.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace prismora::cli {
namespace {

struct WatchOptions {
    std::string mode = "raw";
    int count = 0;
    int intervalMs = 200;
    double timeoutS = 10.0;
    std::string csv;    // time series, one row per spectrum
    std::string jsonl;  // time series, one JSON object per line
    // Raw mode's acquisition settings, as spectrum takes them; in the
    // calibrated modes the calibration chooses the time and switches the
    // light.
    TextOption integrationText;
    double integrationMs = 0.0;  // 0: as set
    int light = -1;              // -1: as set
};

class WatchCommand : public Command {
public:
    void addOptions(CLI::App& cmd) override {
        cmd.add_option("--mode", w_.mode, "raw (counts), absorbance or transmittance")
            ->check(CLI::IsMember({"raw", "absorbance", "transmittance"}))
            ->capture_default_str();
        cmd.add_option("--count", w_.count, "Stop after N spectra (default: until Ctrl-C)")
            ->check(wholeNumberFrom(0));
        cmd.add_option("--interval", w_.intervalMs,
                       "Wait at most MS milliseconds for a new spectrum before looking again")
            ->type_name("MS")
            ->check(CLI::Range(10, 60000))
            ->capture_default_str();
        cmd.add_option("--timeout", w_.timeoutS, "Give up when no new spectrum arrives for S seconds")
            ->type_name("S")
            ->check(numberAboveZero())
            ->capture_default_str();
        cmd.add_option("--csv", w_.csv,
                       "Record the spectra in FILE: a row per spectrum (timestamp_ms, then one "
                       "column per wavelength), metadata in FILE.json")
            ->type_name("FILE");
        cmd.add_option("--jsonl", w_.jsonl,
                       "Record the spectra in FILE, one JSON object per line (as --json of spectrum, "
                       "with timestamp_ms)")
            ->type_name("FILE");
        w_.integrationText.option =
            cmd.add_option("-t,--integration-time", w_.integrationText.text,
                           "Integration time in ms, within the instrument's range (prismora info); "
                           "raw mode (the calibration chooses it otherwise)")
                ->type_name("MS");
        cmd.add_option("--light", w_.light,
                       "Light source first: 0 off, 1 lamp or LED A, 2 LED B, 3 LED C, 4 level LED; "
                       "raw mode")
            ->check(CLI::Range(0, 4));
        addCalibratedOptions(&cmd, o_);
    }

    void checkOptions() override {
        parseCalibratedOptions(o_);
        if (w_.integrationText.given())
            w_.integrationMs = parsePositiveNumber(w_.integrationText, "milliseconds");
        if (w_.mode != "raw" && (w_.integrationText.given() || w_.light >= 0))
            throw CliError(kExitUsage, std::string(w_.integrationText.given() ? "--integration-time"
                                                                               : "--light") +
                                           ": raw mode only (the calibration chooses the "
                                           "integration time and switches the light)");
        for (const std::string* file : {&w_.csv, &w_.jsonl})
            if (*file == "-")
                throw CliError(kExitUsage, "watch records into files only (standard output shows "
                                           "the live view)");
        if (!w_.csv.empty()) checkCreatable(w_.csv);
        if (!w_.jsonl.empty()) checkCreatable(w_.jsonl);
    }

    int run(const Context& ctx) override;

private:
    WatchOptions w_;
    CalibratedOptions o_;
};

int WatchCommand::run(const Context& ctx) {
    Quantity quantity = Quantity::Counts;
    int channel = kChannelRaw;
    if (w_.mode == "absorbance") {
        quantity = Quantity::Absorbance;
        channel = kChannelAbsorbance;
    } else if (w_.mode == "transmittance") {
        quantity = Quantity::Transmittance;
        channel = kChannelTransmittance;
    }
    // Ctrl-C during the calibration stops the command (exit 15); during the
    // live view it ends the view (exit 0).
    catchInterrupts();
    auto dev = openInstrument(ctx, true);
    if (channel == kChannelRaw) {
        checkCalibratedLimits(*dev, o_);
        applyCorrections(*dev, o_.corrections);
        if (w_.integrationMs > 0.0)
            dev->setIntegrationTimeUs(
                checkIntegrationTimeMs(*dev, dev->identity(), w_.integrationText, w_.integrationMs));
        if (w_.light >= 0) dev->setLight(w_.light);
        if (o_.scans > 0) dev->setScans(o_.scans);
        if (o_.smoothing >= 0) dev->setBoxcar(o_.smoothing);
        ctx.insertSample();
    } else {
        restoringLightOnInterrupt(*dev, [&] {
            calibrateOnBlank(*dev, o_, ctx, channel);
            if (!ctx.insertSample()) askUser(o_, ctx, "Now put the sample in the light path.");
        });
    }
    if (o_.trigger.modeValue >= 0) dev->setTriggerMode(o_.trigger.modeValue, o_.trigger.timeoutMs);
    // The background collection stores spectra of the active channel while
    // it is marked calibrated.
    dev->setChannelCalibrated(true);
    const std::vector<double> wl = dev->wavelengths();
    const Identity id = dev->identity();
    Measurement settings;
    fillIdentity(settings, id);
    settings.integrationTimeUs = dev->integrationTimeUs();
    settings.scans = dev->scans();
    settings.boxcar = dev->boxcar();
    fillCorrections(settings, *dev);
    TimeSeriesWriter series(w_.csv, w_.jsonl, quantity, settings);

    std::ostream& out = Console::out();
    const bool terminal = Console::outIsTerminal();
    int frames = 0;
    int drawnLines = 0;
    int64_t lastSequence = 0;
    auto lastChange = std::chrono::steady_clock::now();
    if (terminal) out << "\033[?25l";
    auto restore = [&] {
        if (terminal) out << "\033[?25h";
        out.flush();
    };
    try {
        while (!interrupted() && (w_.count <= 0 || frames < w_.count)) {
            const std::optional<StoreRecord> record = dev->latest(wl.size());
            if (record && record->status == SPEC_ERR_COLLECTION_STOPPED)
                check(record->status, "background collection");
            if (record && record->status == SPEC_ERR_NOT_SUPPORTED)
                throw CliError(kExitNotSupported, "the background collection is not running (-11)");
            if (record && record->sequence != lastSequence) {
                lastSequence = record->sequence;
                lastChange = std::chrono::steady_clock::now();
                ++frames;
                // The record covers the collection window: its values
                // belong to the wavelengths from its first pixel on.
                const size_t first = std::min(static_cast<size_t>(std::max(record->firstPixel, 0)), wl.size());
                const size_t n = std::min(wl.size() - first, record->values.size());
                const std::vector<double> x(wl.begin() + static_cast<long>(first),
                                            wl.begin() + static_cast<long>(first + n));
                const std::vector<double> y(record->values.begin(),
                                            record->values.begin() + static_cast<long>(n));
                if (series.active()) series.add(record->timestampMs, x, y);
                const auto band = distinctBand(quantity, x, y);
                const auto when = std::chrono::system_clock::time_point(
                    std::chrono::milliseconds(record->timestampMs));
                std::string summary = utcTimestamp(when) + "  " + quantityName(quantity);
                if (band) {
                    summary += (quantity == Quantity::Transmittance ? "  minimum " : "  peak ") +
                               fixed(band->value, quantity == Quantity::Counts ? 0 : 3) + " " +
                               quantityUnit(quantity) + " at " + fixed(band->wavelength, 1) + " nm";
                } else if (!y.empty()) {
                    summary += "  median " + fixed(medianValue(y), quantity == Quantity::Counts ? 0 : 3) +
                               " " + quantityUnit(quantity) + ", no peak";
                } else {
                    summary += "  no values";
                }
                if (terminal) {
                    if (drawnLines > 0) out << "\033[" << drawnLines << "A";
                    std::vector<std::string> lines = {id.model + "  serial " + id.serial +
                                                      "  (Ctrl-C stops)", summary};
                    for (std::string& l : renderChart(x, y, Console::outColumns(), 14))
                        lines.push_back(std::move(l));
                    for (const std::string& l : lines) out << "\r\033[K" << l << "\n";
                    drawnLines = static_cast<int>(lines.size());
                } else {
                    out << summary << "\n";
                }
                out.flush();
            }
            if (std::chrono::steady_clock::now() - lastChange >
                std::chrono::duration<double>(w_.timeoutS))
                throw CliError(kExitNoData, "no new spectrum from the background collection for " +
                                                fixed(w_.timeoutS, 1) + " s");
            // Woken by the next record; without a collection running the
            // next read says why.
            const int waited = dev->waitForRecord(lastSequence, w_.intervalMs);
            if (waited != SPEC_SUCCESS && waited != SPEC_ERR_WAIT_TIMEOUT)
                std::this_thread::sleep_for(std::chrono::milliseconds(w_.intervalMs));
        }
    } catch (...) {
        restore();
        // What was recorded until the failure is kept; the failure itself
        // is what the tool reports.
        try {
            series.finish();
        } catch (const CliError&) {
        }
        throw;
    }
    restore();
    series.finish();
    return kExitOk;
}

}  // namespace

extern const CommandInfo kWatchCommand = {
    "watch", "Live view of the latest spectrum of the background collection, with its peak",
    &makeCommand<WatchCommand>};

}  // namespace prismora::cli
