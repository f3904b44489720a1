#include "prismora/context.h"

#include "PrismoraSim.h"
#include "prismora/console.h"
#include "prismora/status.h"

namespace prismora::cli {

bool Context::insertSample() const {
    if (!simulation || !sample) return false;
    simulation->setSample(sample->center, sample->fwhm, sample->absorbance);
    return true;
}

Context prepare(const CommonOptions& common) {
    Context ctx;
    ctx.common = common;
    uint16_t vendorId = 0, productId = 0;
    if (!common.simulate.empty() && !Simulation::parseIds(common.simulate, &vendorId, &productId))
        throw CliError(kExitUsage, "--simulate: expected VID:PID in hexadecimal (e.g. 1c6b:0009), "
                                   "not \"" + common.simulate + "\"");
    if (!common.sample.empty()) {
        ctx.sample = parseSample(common.sample);
        if (common.simulate.empty())
            throw CliError(kExitUsage, "--sample needs --simulate (a real sample goes in by hand)");
    }
    if (!common.simFault.empty() && common.simulate.empty())
        throw CliError(kExitUsage, "--sim-fault needs --simulate");

    Console::divertLibraryLog(common.log);
    if (common.timeScale > 0.0)
        check(SpecSim_SetTimeScale(common.timeScale), "setting the time scale (SpecSim_SetTimeScale)");
    if (!common.simulate.empty()) ctx.simulation.emplace(vendorId, productId);
    return ctx;
}

std::unique_ptr<Instrument> openInstrument(const Context& ctx, bool initialize) {
    auto dev = Instrument::open();
    if (initialize) dev->initialize();
    if (ctx.simulation && !ctx.common.simFault.empty()) ctx.simulation->setFault(ctx.common.simFault);
    return dev;
}

void fillIdentity(Measurement& m, const Identity& id) {
    m.instrument = id.model;
    m.serial = id.serial;
    m.firmware = id.firmware;
}

}  // namespace prismora::cli
