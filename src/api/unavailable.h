// Worker of exports whose device work is not built yet: they run the usual
// frame and answer SPEC_ERR_NOT_SUPPORTED rather than pretend to succeed.
#pragma once

#include "PrismoraSDK.h"

namespace prismora {

inline int notYetAvailable() { return SPEC_ERR_NOT_SUPPORTED; }

}  // namespace prismora
