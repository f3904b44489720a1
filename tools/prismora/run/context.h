// What a command runs with: the checked common options, the simulation they
// set up, and the opening of the instrument.
#pragma once

#include "prismora/device/instrument.h"
#include "prismora/device/measurement.h"
#include "prismora/run/options.h"

#include <memory>
#include <optional>

namespace prismora::cli {

struct Context {
    CommonOptions common;
    std::optional<SampleSpec> sample;
    std::optional<Simulation> simulation;

    // Puts the simulated sample in the light path (after the reference).
    bool insertSample() const;
    // Takes it out again, for a blank (another calibration).
    bool removeSample() const;
    // Sets the simulated fault of --sim-fault, when one was asked for.
    void applyFault() const;
};

// Checks the common options and sets up logging and simulation.  Runs after
// parsing and before the first device call.  Throws CliError.
Context prepare(const CommonOptions& common);

// Opens the instrument (initialised when asked: the background collection
// runs) and applies a simulated fault, if one was asked for.
std::unique_ptr<Instrument> openInstrument(const Context& ctx, bool initialize);

// Model, serial and firmware of a measurement.
void fillIdentity(Measurement& m, const Identity& id);

// Switches on the corrections asked for (none is switched when none is
// asked for).  Throws CliError (kExitNotSupported) on an instrument that
// has no correction values.
void applyCorrections(Instrument& dev, const CorrectionOptions& o);
// The corrections in force on `dev`, as the measurement records them.
void fillCorrections(Measurement& m, const Instrument& dev);

}  // namespace prismora::cli
