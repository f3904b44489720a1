// Cost of one log line, by the kind of line the exports write: a plain
// text (the export's name), the lock lines (" Locking Thread ID " and the
// id, formatted) and a progress line with a number.  Standard output goes to
// /dev/null through the C runtime's buffered stream.
#include "bench_support.h"

#include "1_common/log.h"
#include "1_common/olx_mutex.h"

namespace prismora::bench {
namespace {

// Short runs, repeated: the report gives the median, which a busy machine
// disturbs least.
constexpr double kMinTime = 0.05;
constexpr int kRepetitions = 5;

void writeLine(benchmark::State& state) {
    for (auto _ : state) SpecLogWrite("Spec_GetNumberOfPixels");
    state.SetItemsProcessed(state.iterations());
}

void formatThreadLine(benchmark::State& state) {
    const long id = currentThreadId();
    for (auto _ : state) SpecLogf(" Locking Thread ID %ld", id);
    state.SetItemsProcessed(state.iterations());
}

void formatNumberLine(benchmark::State& state) {
    int n = 1792;
    for (auto _ : state) {
        benchmark::DoNotOptimize(n);
        SpecLogf("Calling MW readSpectra with pixel count of %d", n);
    }
    state.SetItemsProcessed(state.iterations());
}

void formatDoubleLine(benchmark::State& state) {
    double seconds = 0.086;
    for (auto _ : state) {
        benchmark::DoNotOptimize(seconds);
        SpecLogf(" SpectraTime was: %f", seconds);
    }
    state.SetItemsProcessed(state.iterations());
}

// What each lock line costs before formatting: the thread id.
void threadId(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(currentThreadId());
}

}  // namespace

void registerLogBenchmarks() {
    benchmark::RegisterBenchmark("log/write_text", writeLine)->MinTime(kMinTime)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("log/format_thread_line", formatThreadLine)->MinTime(kMinTime)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("log/format_int_line", formatNumberLine)->MinTime(kMinTime)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("log/format_double_line", formatDoubleLine)->MinTime(kMinTime)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("log/thread_id", threadId)->MinTime(kMinTime)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
    // Two host threads logging at once share the stream's lock.
    benchmark::RegisterBenchmark("log/write_text_2threads", writeLine)->MinTime(kMinTime)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->Threads(2);
}

}  // namespace prismora::bench
