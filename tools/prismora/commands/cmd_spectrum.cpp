// prismora spectrum: one spectrum in detector counts.
#include "prismora/commands/command.h"
#include "prismora/commands/output.h"
#include "prismora/run/limits.h"
#include "prismora/system/console.h"
#include "prismora/system/interrupt.h"
#include "prismora/system/status.h"

#include <cmath>
#include <vector>

namespace prismora::cli {
namespace {

struct SpectrumOptions {
    TextOption integrationText;
    TextOption scansText;
    TextOption boxcarText;
    double integrationMs = 0.0;  // 0: as set
    int scans = 0;               // 0: as set
    int boxcar = -1;             // -1: as set
    bool dark = false;
    bool noDarkCorrection = false;
    int light = -1;
};

class SpectrumCommand : public Command {
public:
    void addOptions(CLI::App& cmd) override {
        o_.integrationText.option =
            cmd.add_option("-t,--integration-time", o_.integrationText.text,
                           "Integration time in ms, within the instrument's range (prismora info)")
                ->type_name("MS");
        o_.scansText.option =
            cmd.add_option("--scans", o_.scansText.text, "Scans to average, within the instrument's range")
                ->type_name("N");
        o_.boxcarText.option = cmd.add_option("--boxcar", o_.boxcarText.text,
                                              "Boxcar half-width in pixels, within the instrument's range")
                                   ->type_name("N");
        cmd.add_flag("--dark", o_.dark,
                     "Read a dark spectrum instead: the light source off for the read, then on "
                     "again (or as --light sets it)");
        cmd.add_flag("--no-dark-correction", o_.noDarkCorrection,
                     "Switch the dark-pixel correction off");
        cmd.add_option("--light", o_.light,
                       "Light source first: 0 off, 1 lamp or LED A, 2 LED B, 3 LED C, 4 level LED")
            ->check(CLI::Range(0, 4));
        addCorrectionOptions(&cmd, corrections_);
        addOutputOptions(&cmd, output_);
        addTriggerOptions(&cmd, trigger_);
    }

    void checkOptions() override {
        checkOutputOptions(output_);
        parseTriggerOptions(trigger_);
        if (o_.integrationText.given()) o_.integrationMs = parsePositiveNumber(o_.integrationText, "milliseconds");
        if (o_.scansText.given()) o_.scans = parseWholeNumber(o_.scansText, 1);
        if (o_.boxcarText.given()) o_.boxcar = parseWholeNumber(o_.boxcarText, 0);
        if (o_.noDarkCorrection && (corrections_.nonlinearity || corrections_.strayLight))
            throw CliError(kExitUsage,
                           std::string(corrections_.nonlinearity ? "--nonlinearity" : "--stray-light") +
                               ": the correction applies to dark-corrected counts; it cannot go with "
                               "--no-dark-correction");
    }

    int run(const Context& ctx) override {
        catchInterrupts();
        auto dev = openInstrument(ctx, true);
        if (o_.noDarkCorrection)
            check(Spec_SetUseDarkPixelCorrection(0),
                  "switching dark-pixel correction off (Spec_SetUseDarkPixelCorrection)");
        const Identity id = dev->identity();
        applyCorrections(*dev, corrections_);
        if (o_.integrationMs > 0.0)
            dev->setIntegrationTimeUs(checkIntegrationTimeMs(*dev, id, o_.integrationText, o_.integrationMs));
        if (o_.scans > 0) {
            checkScans(*dev, id, o_.scansText, o_.scans);
            dev->setScans(o_.scans);
        }
        if (o_.boxcar >= 0) {
            checkBoxcar(*dev, id, o_.boxcarText, o_.boxcar);
            dev->setBoxcar(o_.boxcar);
        }
        if (o_.light >= 0) dev->setLight(o_.light);
        if (trigger_.modeValue >= 0) dev->setTriggerMode(trigger_.modeValue, trigger_.timeoutMs);
        ctx.insertSample();

        const std::vector<double> wl = dev->wavelengths();
        std::vector<double> values;
        {
            Progress progress(Console::errIsTerminal() && dev->scans() > 1);
            progress.step("reading " + std::to_string(dev->scans()) + " scans");
            // The light as --light left it, else on (as after a calibration).
            values = o_.dark ? dev->darkSpectrum(o_.light >= 0 ? o_.light : 1) : dev->spectrum(false);
            progress.finish();
        }
        throwIfInterrupted();
        // Right after the read: the level is that of this spectrum.
        const double level = dev->saturationLevel();
        Measurement m =
            makeMeasurement(o_.dark ? Quantity::DarkCounts : Quantity::Counts, wl, values);
        fillIdentity(m, id);
        judgeSaturation(m, dev->detectorFullScale(), level);
        m.integrationTimeUs = dev->integrationTimeUs();
        m.scans = dev->scans();
        m.boxcar = dev->boxcar();
        fillCorrections(m, *dev);
        dev.reset();
        if (m.values.empty()) throw CliError(kExitNoData, "the spectrum has no values");
        emit(m, output_);
        return kExitOk;
    }

private:
    SpectrumOptions o_;
    CorrectionOptions corrections_;
    OutputOptions output_;
    TriggerOptions trigger_;
};

}  // namespace

extern const CommandInfo kSpectrumCommand = {"spectrum", "Read one spectrum in detector counts",
                                             &makeCommand<SpectrumCommand>};

}  // namespace prismora::cli
