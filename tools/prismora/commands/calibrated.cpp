#include "prismora/commands/calibrated.h"

#include "prismora/commands/output.h"
#include "prismora/device/measurement.h"
#include "prismora/run/limits.h"
#include "prismora/system/console.h"
#include "prismora/system/interrupt.h"
#include "prismora/system/status.h"

#include <algorithm>
#include <tuple>

namespace prismora::cli {
namespace {

Progress* g_searchProgress = nullptr;

void onSearchTrial(int ms) {
    if (g_searchProgress) g_searchProgress->detail("trying " + std::to_string(ms) + " ms");
}

}  // namespace

void askUser(const CalibratedOptions& o, const Context& ctx, const std::string& message) {
    if (o.yes || ctx.simulation) return;
    const bool answered = waitForEnter(message);
    throwIfInterrupted();
    if (!answered)
        throw CliError(kExitCancelled, "no answer on standard input (use --yes to skip the prompts)");
}

void restoringLightOnInterrupt(Instrument& dev, const std::function<void()>& body) {
    try {
        body();
    } catch (const CliError& e) {
        if (e.exitCode() != kExitCancelled || !interrupted()) throw;
        try {
            dev.setLight(1);
        } catch (const CliError& failed) {
            throw CliError(kExitCancelled, std::string("interrupted; switching the light back on "
                                                       "failed: ") + failed.what());
        }
        throw CliError(kExitCancelled, "interrupted; the light is back on and the instrument was closed");
    }
}

void checkCalibratedLimits(const Instrument& dev, const CalibratedOptions& o) {
    if (o.scans <= 0 && o.smoothing < 0) return;
    const Identity id = dev.identity();
    if (o.scans > 0) checkScans(dev, id, o.scansText, o.scans);
    if (o.smoothing >= 0) checkBoxcar(dev, id, o.smoothingText, o.smoothing);
}

CalibrationParams calibrateOnBlank(Instrument& dev, const CalibratedOptions& o, const Context& ctx,
                                   int channel) {
    requireChannel(dev, channel);
    checkCalibratedLimits(dev, o);
    applyCorrections(dev, o.corrections);
    Settings s;
    dev.readSettings(s);
    CalibrationParams params;
    if (!o.range.empty()) {
        std::tie(params.rangeMin, params.rangeMax) = parseRange(o.range);
    } else if (s->fWavelengthWindowMax > s->fWavelengthWindowMin) {
        params.rangeMin = s->fWavelengthWindowMin;
        params.rangeMax = s->fWavelengthWindowMax;
    } else {
        const Identity id = dev.identity();
        params.rangeMin = id.wavelengthMin;
        params.rangeMax = id.wavelengthMax;
    }
    params.smoothing = o.smoothing >= 0 ? o.smoothing : dev.boxcar();
    if (o.scans > 0) dev.setScans(o.scans);
    params.scans = dev.scans();
    params.sampleTimeMs = std::max(1, dev.integrationTimeUs() / 1000);
    dev.setChannel(channel);

    askUser(o, ctx, "Put the blank (the reference, e.g. a cuvette of solvent) in the light path.");
    Progress progress(Console::errIsTerminal());
    g_searchProgress = &progress;
    Instrument::CalibrationHooks hooks;
    hooks.step = [&](const std::string& label) {
        throwIfInterrupted();
        progress.step(label);
    };
    hooks.onTrial = &onSearchTrial;
    try {
        const int ms = dev.calibrate(params, hooks);
        throwIfInterrupted();
        progress.detail(std::to_string(ms) + " ms");
        progress.finish();
    } catch (...) {
        progress.finish("failed");
        g_searchProgress = nullptr;
        throw;
    }
    g_searchProgress = nullptr;
    return params;
}

int measureCalibrated(const Context& ctx, const CalibratedOptions& o, const OutputOptions& out,
                      bool transmittance) {
    catchInterrupts();
    auto dev = openInstrument(ctx, true);
    const int channel = transmittance ? kChannelTransmittance : kChannelAbsorbance;
    const int mode = transmittance ? SPEC_MODE_TRANSMITTANCE : SPEC_MODE_ABSORBANCE;
    CalibrationParams params;
    std::vector<double> values, raw;
    double level = 0.0;
    restoringLightOnInterrupt(*dev, [&] {
        params = calibrateOnBlank(*dev, o, ctx, channel);
        if (!ctx.insertSample()) askUser(o, ctx, "Now put the sample in the light path.");
        // The blank runs free; the sample is measured on its trigger.
        if (o.trigger.modeValue >= 0) dev->setTriggerMode(o.trigger.modeValue, o.trigger.timeoutMs);
        Progress progress(Console::errIsTerminal());
        progress.step("measuring the sample");
        values = dev->calibrated(params, mode);
        // The sample's raw counts at the same integration time, for the
        // saturation check.
        raw = dev->spectrum(false);
        level = dev->saturationLevel();
        progress.finish();
        throwIfInterrupted();
    });
    const Identity id = dev->identity();
    const std::vector<double> wl = dev->wavelengths();
    Measurement m = makeMeasurement(transmittance ? Quantity::Transmittance : Quantity::Absorbance,
                                    wl, values);
    fillIdentity(m, id);
    judgeSaturation(m, wl, raw, params.rangeMin, params.rangeMax, dev->detectorFullScale(), level);
    m.integrationTimeUs = dev->integrationTimeUs();
    m.scans = dev->scans();
    m.boxcar = dev->boxcar();
    fillCorrections(m, *dev);
    dev.reset();
    if (m.values.empty())
        throw CliError(kExitNoData, "no values in the wavelength window " + fixed(params.rangeMin, 1) +
                                        "-" + fixed(params.rangeMax, 1) + " nm");
    emit(m, out);
    return kExitOk;
}

}  // namespace prismora::cli
