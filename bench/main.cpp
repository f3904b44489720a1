// The benchmark executable: the library's log goes to /dev/null, the
// report to the original standard output (and, with --benchmark_out, to a
// file).  bench/run.py runs it and prints the ratios.
#include "bench_support.h"

int main(int argc, char** argv) {
    using namespace prismora::bench;
    return runBenchmarks(argc, argv, [] {
        registerProcessingBenchmarks();
        registerThroughputBenchmarks();
        registerStoreBenchmarks();
        registerCalibrationBenchmarks();
        registerLogBenchmarks();
        registerExportBenchmarks();
    });
}
