#include "PrismoraSim.h"
#include "prismora/commands/options.h"
#include "prismora/net/network_commands.h"
#include "prismora/system/status.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace prismora::cli {

void addNetworkOptions(CLI::App* cmd, NetworkOptions& o) {
    cmd->add_option("--mode", o.mode, "raw (counts), absorbance or transmittance")
        ->check(CLI::IsMember({"raw", "absorbance", "transmittance"}))
        ->capture_default_str();
    cmd->add_option("--range", o.range,
                    "Wavelength window MIN,MAX in nm of the calibration (default: the instrument's window)")
        ->type_name("MIN,MAX");
    cmd->add_flag("-y,--yes", o.yes, "Calibrate on the blank at start without waiting for Enter");
    cmd->add_option("--poll-interval", o.pollIntervalMs, "Read the collection store every MS milliseconds")
        ->type_name("MS")
        ->check(CLI::Range(1, 1000))
        ->group("");
}

LiveConfig makeLiveConfig(const SimulatedRun& sim, const NetworkOptions& n) {
    LiveConfig c;
    c.mode = parseLiveMode(n.mode);
    if (!n.range.empty()) c.range = parseRange(n.range);
    c.pollIntervalMs = n.pollIntervalMs;
    if (!sim.ids.empty()) {
        const std::vector<int> ids = sim.ids;
        if (sim.sample) {
            const auto band = *sim.sample;
            c.sample = SimulatedSample{
                [ids] {
                    for (int id : ids) SpecSim_SetSample(id, 500.0, 10.0, 0.0);
                },
                [ids, band] {
                    for (int id : ids) SpecSim_SetSample(id, band[0], band[1], band[2]);
                },
            };
        }
        if (!sim.fault.empty()) {
            const std::string fault = sim.fault;
            c.afterFirstOpen = [ids, fault] {
                for (int id : ids)
                    if (SpecSim_SetFault(id, fault.c_str()) != SPEC_SUCCESS)
                        throw CliError(kExitUsage, "--sim-fault: unknown fault \"" + fault + "\"");
            };
        }
    }
    return c;
}

SimulatedRun simulatedRun(const Context& ctx) {
    SimulatedRun sim;
    if (ctx.simulation) sim.ids = ctx.simulation->ids();
    if (ctx.sample) sim.sample = std::array<double, 3>{ctx.sample->center, ctx.sample->fwhm, ctx.sample->absorbance};
    sim.fault = ctx.common.simFault;
    return sim;
}

}  // namespace prismora::cli
