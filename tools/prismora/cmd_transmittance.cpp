// prismora transmittance: as absorbance, in percent transmittance.
#include "prismora/calibrated.h"
#include "prismora/command.h"

namespace prismora::cli {
namespace {

class TransmittanceCommand : public Command {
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
        return measureCalibrated(ctx, calibrated_, output_, true);
    }

private:
    CalibratedOptions calibrated_;
    OutputOptions output_;
};

}  // namespace

extern const CommandInfo kTransmittanceCommand = {
    "transmittance", "As absorbance, giving percent transmittance",
    &makeCommand<TransmittanceCommand>};

}  // namespace prismora::cli
