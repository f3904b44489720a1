#include "bench_support.h"
#include "PrismoraSim.h"

#include <string_view>
int main(int argc, char** argv) {
    using namespace prismora::bench;
    // Our one option; everything else is Google Benchmark's.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--full")
            setFullRun(true);
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    std::ostream& report = separateReportFromLog();
    installMeteredTransport();
    SpecSim_Enable(1);
    registerExportBenchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::ConsoleReporter console(benchmark::ConsoleReporter::OO_Tabular);
    console.SetOutputStream(&report);
    console.SetErrorStream(&report);
    benchmark::RunSpecifiedBenchmarks(&console);
    dropSharedSession();
    benchmark::Shutdown();
    report.flush();
    return 0;
}
