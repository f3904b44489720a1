// A finished measurement handed to the outputs the user asked for.
#pragma once

#include "prismora/device/measurement.h"
#include "prismora/run/options.h"

namespace prismora::cli {

// Writes the files and the plot, then the standard-output form: JSON, or
// the table (without its rows when files were written), unless a file goes
// to standard output.
void emit(const Measurement& m, const OutputOptions& o);

}  // namespace prismora::cli
