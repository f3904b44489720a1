// Measurements on a calibrated channel (absorbance, transmittance, and the
// calibrated modes of watch): calibration on the blank, then the sample.
#pragma once

#include "prismora/commands/command.h"
#include "prismora/device/instrument.h"
#include "prismora/run/context.h"
#include "prismora/run/options.h"

#include <functional>
#include <string>

namespace prismora::cli {

// Waits for Enter after `message`, unless --yes or a simulation.  Throws
// CliError (kExitCancelled) when standard input ends first.
void askUser(const CalibratedOptions& o, const Context& ctx, const std::string& message);

// Checks --scans and --boxcar against the instrument's ranges.
void checkCalibratedLimits(const Instrument& dev, const CalibratedOptions& o);

// Calibrates the channel on the blank (after requireChannel): window and smoothing from the options
// or the instrument, then dark (light off), search, reference.
CalibrationParams calibrateOnBlank(Instrument& dev, const CalibratedOptions& o, const Context& ctx,
                                   int channel);

// Runs `body`; when it ends by an interrupt, switches the light source back
// on (the calibration switches it off for the dark sample) before the error
// goes on, so the instrument is terminated with its light on.
void restoringLightOnInterrupt(Instrument& dev, const std::function<void()>& body);

// absorbance and transmittance: calibrate, measure the sample, emit.
int measureCalibrated(const Context& ctx, const CalibratedOptions& o, const OutputOptions& out,
                      bool transmittance);

// The absorbance and transmittance commands: the same options, the same
// calibration, one quantity each.
template <bool Transmittance>
class CalibratedCommand : public Command {
public:
    void addOptions(CLI::App& cmd) override {
        addCalibratedOptions(&cmd, calibrated_);
        addOutputOptions(&cmd, output_);
    }

    void checkOptions() override {
        checkOutputOptions(output_);
        parseCalibratedOptions(calibrated_);
    }

    int run(const Context& ctx) override {
        return measureCalibrated(ctx, calibrated_, output_, Transmittance);
    }

private:
    CalibratedOptions calibrated_;
    OutputOptions output_;
};

}  // namespace prismora::cli
