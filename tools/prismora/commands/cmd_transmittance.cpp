// prismora transmittance: as absorbance, in percent transmittance.
#include "prismora/commands/calibrated.h"
#include "prismora/commands/command.h"

namespace prismora::cli {

extern const CommandInfo kTransmittanceCommand = {
    "transmittance", "As absorbance, giving percent transmittance",
    &makeCommand<CalibratedCommand<true>>};

}  // namespace prismora::cli
