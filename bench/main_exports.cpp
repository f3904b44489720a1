// The export benchmarks alone, for the build whose log functions do nothing.
#include "bench_support.h"

int main(int argc, char** argv) {
    return prismora::bench::runBenchmarks(argc, argv,
                                          [] { prismora::bench::registerExportBenchmarks(); });
}
