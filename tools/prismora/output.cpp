#include "prismora/output.h"

#include "prismora/console.h"
#include "prismora/plot.h"
#include "prismora/writers.h"

namespace prismora::cli {

void emit(const Measurement& m, const OutputOptions& o) {
    if (!o.csv.empty()) writeOutput(o.csv, [&](std::ostream& out) { writeCsv(out, m); });
    if (!o.jcamp.empty()) writeOutput(o.jcamp, [&](std::ostream& out) { writeJcamp(out, m); });
    if (!o.plot.empty()) plotMeasurement(m, o.plot);
    std::ostream& out = Console::out();
    if (o.json) {
        out << toJson(m).dump(2) << "\n";
    } else if (o.csv != "-" && o.jcamp != "-") {
        const bool files = !o.csv.empty() || !o.jcamp.empty() || !o.plot.empty();
        writeTable(out, m, !files);
        if (!o.csv.empty()) out << "csv: " << o.csv << "\n";
        if (!o.jcamp.empty()) out << "jcamp: " << o.jcamp << "\n";
        if (!o.plot.empty()) out << "plot: " << o.plot << "\n";
    }
    out.flush();
}

}  // namespace prismora::cli
