#include "prismora/run/context.h"

#include "PrismoraSim.h"
#include "prismora/system/console.h"
#include "prismora/system/status.h"

#include <cmath>
#include <cstdlib>

namespace prismora::cli {

bool Context::insertSample() const {
    if (!simulation || !sample) return false;
    simulation->setSample(sample->center, sample->fwhm, sample->absorbance);
    return true;
}

bool Context::removeSample() const {
    if (!simulation || !sample) return false;
    simulation->setSample(500.0, 10.0, 0.0);
    return true;
}

void Context::applyFault() const {
    if (simulation && !common.simFault.empty()) simulation->setFault(common.simFault);
    if (simulation && !common.simTriggerPeriod.empty())
        simulation->setTriggerPeriod(common.simTriggerPeriod);
}

Context prepare(const CommonOptions& common) {
    Context ctx;
    ctx.common = common;
    std::vector<Simulation::Entry> simulated;
    if (!common.simulate.empty()) simulated = Simulation::parseList(common.simulate);
    if (!common.sample.empty()) {
        ctx.sample = parseSample(common.sample);
        if (common.simulate.empty())
            throw CliError(kExitUsage, "--sample needs --simulate (a real sample goes in by hand)");
    }
    if (!common.simFault.empty() && common.simulate.empty())
        throw CliError(kExitUsage, "--sim-fault needs --simulate");

    Console::routeLibraryLog(common.log);
    // Before the time scale: setting up the simulation resets it, so the
    // environment's time scale is applied again (--time-scale wins).
    if (!simulated.empty()) {
        ctx.simulation.emplace(simulated);
        const char* envScale = std::getenv("PRISMORA_SIM_TIME_SCALE");
        const double scale = envScale ? std::strtod(envScale, nullptr) : 0.0;
        if (common.timeScale <= 0.0 && std::isfinite(scale) && scale > 0.0)
            SpecSim_SetTimeScale(scale);
    }
    if (common.timeScale > 0.0)
        check(SpecSim_SetTimeScale(common.timeScale), "setting the time scale (SpecSim_SetTimeScale)");
    // The serial number as the tool shows it (escaped where not printable).
    if (!common.serial.empty()) Instrument::selectSerial(rawText(common.serial));
    return ctx;
}

std::unique_ptr<Instrument> openInstrument(const Context& ctx, bool initialize) {
    auto dev = Instrument::open();
    if (initialize) dev->initialize();
    ctx.applyFault();
    return dev;
}

void fillIdentity(Measurement& m, const Identity& id) {
    m.instrument = id.usbModel.empty() ? id.model : id.usbModel;
    m.displayName = id.model;
    m.usbModel = id.usbModel;
    m.serial = id.serial;
    m.firmware = id.firmware;
}

void applyCorrections(Instrument& dev, const CorrectionOptions& o) {
    if (o.nonlinearity) dev.setNonlinearityCorrection(true);
    if (o.strayLight) dev.setStrayLightCorrection(true);
}

void fillCorrections(Measurement& m, const Instrument& dev) {
    m.nonlinearityCorrected = dev.nonlinearityCorrection();
    m.strayLightCorrected = dev.strayLightCorrection();
}

}  // namespace prismora::cli
