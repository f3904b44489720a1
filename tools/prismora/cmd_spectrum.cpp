// prismora spectrum: one spectrum in detector counts.
#include "prismora/command.h"
#include "prismora/console.h"
#include "prismora/output.h"
#include "prismora/status.h"

#include <cmath>
#include <vector>

namespace prismora::cli {
namespace {

struct SpectrumOptions {
    double integrationMs = 0.0;
    int scans = 0;
    int boxcar = -1;
    bool dark = false;
    bool noDarkCorrection = false;
    int light = -1;
};

class SpectrumCommand : public Command {
public:
    void addOptions(CLI::App& cmd) override {
        cmd.add_option("-t,--integration-time", o_.integrationMs, "Integration time in ms")
            ->type_name("MS")
            ->check(CLI::PositiveNumber);
        cmd.add_option("--scans", o_.scans, "Scans to average")->check(CLI::PositiveNumber);
        cmd.add_option("--boxcar", o_.boxcar, "Boxcar half-width in pixels")
            ->check(CLI::NonNegativeNumber);
        cmd.add_flag("--dark", o_.dark, "Read the instrument's dark spectrum (masked reading) instead");
        cmd.add_flag("--no-dark-correction", o_.noDarkCorrection,
                     "Switch the dark-pixel correction off");
        cmd.add_option("--light", o_.light,
                       "Light source first: 0 off, 1 lamp or LED A, 2 LED B, 3 LED C, 4 level LED")
            ->check(CLI::Range(0, 4));
        addOutputOptions(&cmd, output_);
    }

    void checkOptions() const override { checkOutputOptions(output_); }

    int run(const Context& ctx) override {
        auto dev = openInstrument(ctx, true);
        if (o_.noDarkCorrection)
            check(Spec_SetUseDarkPixelCorrection(0),
                  "switching dark-pixel correction off (Spec_SetUseDarkPixelCorrection)");
        if (o_.integrationMs > 0.0) {
            const double us = std::round(o_.integrationMs * 1000.0);
            if (us > 2.0e9) throw CliError(kExitUsage, "--integration-time: too long");
            dev->setIntegrationTimeUs(static_cast<int>(us));
        }
        if (o_.scans > 0) dev->setScans(o_.scans);
        if (o_.boxcar >= 0) dev->setBoxcar(o_.boxcar);
        if (o_.light >= 0) dev->setLight(o_.light);
        ctx.insertSample();

        const Identity id = dev->identity();
        const std::vector<double> wl = dev->wavelengths();
        std::vector<double> values;
        {
            Progress progress(Console::errIsTerminal() && dev->scans() > 1);
            progress.step("reading " + std::to_string(dev->scans()) + " scans");
            values = dev->spectrum(o_.dark);
            progress.finish();
        }
        Measurement m =
            makeMeasurement(o_.dark ? Quantity::DarkCounts : Quantity::Counts, wl, values);
        fillIdentity(m, id);
        m.integrationTimeUs = dev->integrationTimeUs();
        m.scans = dev->scans();
        m.boxcar = dev->boxcar();
        dev.reset();
        if (m.values.empty()) throw CliError(kExitNoData, "the spectrum has no values");
        emit(m, output_);
        return kExitOk;
    }

private:
    SpectrumOptions o_;
    OutputOptions output_;
};

}  // namespace

extern const CommandInfo kSpectrumCommand = {"spectrum", "Read one spectrum in detector counts",
                                             &makeCommand<SpectrumCommand>};

}  // namespace prismora::cli
