// prismora transmittance: as absorbance, in percent transmittance.
#include "prismora/calibrated.h"
#include "prismora/command.h"

namespace prismora::cli {

extern const CommandInfo kTransmittanceCommand = {
    "transmittance", "As absorbance, giving percent transmittance",
    &makeCommand<CalibratedCommand<true>>};

}  // namespace prismora::cli
