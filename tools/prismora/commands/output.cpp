#include "prismora/commands/output.h"

#include "prismora/output/atomic_file.h"
#include "prismora/output/plot.h"
#include "prismora/output/writers.h"
#include "prismora/system/console.h"
#include "prismora/system/status.h"

#include <iostream>
#include <sstream>

namespace prismora::cli {

void emit(const Measurement& m, const OutputOptions& o) {
    if (m.saturated && *m.saturated) std::cerr << "prismora: warning: " << saturationText(m) << "\n";
    if (o.csv == "-") {
        writeOutput(o.csv, [&](std::ostream& out) { writeCsv(out, m); });
    } else if (!o.csv.empty()) {
        // Both files are complete before either replaces an earlier one.
        std::ostringstream csv;
        writeCsv(csv, m);
        AtomicFile data(o.csv), metadata(csvMetadataPath(o.csv));
        data.write(csv.str());
        metadata.write(jsonText(csvMetadata(m)) + "\n");
        data.commit();
        metadata.commit();
    }
    const std::string owner = o.owner.empty() ? defaultOwner() : o.owner;
    if (!o.jcamp.empty()) writeOutput(o.jcamp, [&](std::ostream& out) { writeJcamp(out, m, owner); });
    if (!o.plot.empty()) plotMeasurement(m, o.plot);
    std::ostream& out = Console::out();
    if (o.json) {
        out << jsonText(toJson(m)) << "\n";
    } else if (o.csv != "-" && o.jcamp != "-") {
        const bool files = !o.csv.empty() || !o.jcamp.empty() || !o.plot.empty();
        writeTable(out, m, !files);
        if (!o.csv.empty()) out << "csv: " << o.csv << "\n";
        if (!o.jcamp.empty()) out << "jcamp: " << o.jcamp << "\n";
        if (!o.plot.empty()) out << "plot: " << o.plot << "\n";
    }
    if (!Console::flushOut())
        throw CliError(kExitOutput, "cannot write to standard output");
}

}  // namespace prismora::cli
