// prismora absorbance: calibrate on the blank, then the sample's absorbance.
#include "prismora/calibrated.h"
#include "prismora/command.h"

namespace prismora::cli {
namespace {

class AbsorbanceCommand : public Command {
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
        return measureCalibrated(ctx, calibrated_, output_, false);
    }

private:
    CalibratedOptions calibrated_;
    OutputOptions output_;
};

}  // namespace

extern const CommandInfo kAbsorbanceCommand = {
    "absorbance",
    "Calibrate on the blank (dark with the light off, integration-time search, reference), then "
    "measure the sample's absorbance",
    &makeCommand<AbsorbanceCommand>};

}  // namespace prismora::cli
