// The live view of `prismora watch`: a bar chart of the spectrum drawn with
// block characters, redrawn in place on a terminal.
#pragma once

#include <string>
#include <vector>

namespace prismora::cli {

// Lines of a chart `columns` wide and `rows` high (axis labels included).
// Pixels without a value (NaN) are left out.
std::vector<std::string> renderChart(const std::vector<double>& wavelengths,
                                     const std::vector<double>& values, int columns, int rows);

}  // namespace prismora::cli
