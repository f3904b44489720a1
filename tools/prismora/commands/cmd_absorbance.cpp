// prismora absorbance: calibrate on the blank, then the sample's absorbance.
#include "prismora/commands/calibrated.h"
#include "prismora/commands/command.h"

namespace prismora::cli {

extern const CommandInfo kAbsorbanceCommand = {
    "absorbance",
    "Calibrate on the blank (dark with the light off, integration-time search, reference), then "
    "measure the sample's absorbance",
    &makeCommand<CalibratedCommand<false>>};

}  // namespace prismora::cli
