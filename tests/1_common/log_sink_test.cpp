// Routing the log to a host's sink (SpecExt_SetLogSink) instead of
// standard output.
#include "PrismoraSDK.h"
#include "1_common/log.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace prismora {
namespace {

struct Collected {
    std::mutex mutex;
    std::vector<std::string> lines;
};

void collect(void* context, const char* line) {
    auto* c = static_cast<Collected*>(context);
    std::lock_guard<std::mutex> lock(c->mutex);
    c->lines.emplace_back(line);
}

TEST(LogSink, LinesGoToTheSinkInsteadOfStandardOutputUntilItIsLifted) {
    Collected collected;
    test::LogCapture stdoutDuringSink;
    ASSERT_EQ(SpecExt_SetLogSink(collect, &collected), SPEC_SUCCESS);
    Spec_Init();
    SpecLogf("value %d", 42);
    ASSERT_EQ(SpecExt_SetLogSink(nullptr, nullptr), SPEC_SUCCESS);
    EXPECT_TRUE(stdoutDuringSink.lines().empty()) << "nothing reaches standard output";
    EXPECT_EQ(collected.lines, (std::vector<std::string>{"Spec_Init", "value 42"}));

    test::LogCapture stdoutAfter;
    Spec_Uninit();
    EXPECT_EQ(stdoutAfter.lines(), std::vector<std::string>{"Spec_Uninit"});
    EXPECT_EQ(collected.lines.size(), 2u) << "the lifted sink is not called again";
}

void neverCalled(const char*) { ADD_FAILURE() << "the stored log function is never called"; }

TEST(LogSink, TheStoredLogFunctionKeepsItsOwnBehaviour) {
    Collected collected;
    ASSERT_EQ(SpecExt_SetLogSink(collect, &collected), SPEC_SUCCESS);
    Spec_Log_SetFunc(neverCalled);
    Spec_Init();
    EXPECT_EQ(Spec_Log_SetFunc(nullptr), &neverCalled);
    ASSERT_EQ(SpecExt_SetLogSink(nullptr, nullptr), SPEC_SUCCESS);
    EXPECT_EQ(collected.lines, std::vector<std::string>{"Spec_Init"});
}

// A sink that logs on the thread it is called on must not deadlock.
void echoOnce(void* context, const char* line) {
    thread_local int depth = 0;
    collect(context, line);
    if (depth == 0) {
        ++depth;
        SpecLogWrite("echo");
        --depth;
    }
}

TEST(LogSink, ASinkMayLogItself) {
    Collected collected;
    ASSERT_EQ(SpecExt_SetLogSink(echoOnce, &collected), SPEC_SUCCESS);
    SpecLogWrite("first");
    ASSERT_EQ(SpecExt_SetLogSink(nullptr, nullptr), SPEC_SUCCESS);
    EXPECT_EQ(collected.lines, (std::vector<std::string>{"first", "echo"}));
}

// Counts lines and notices two calls at once.
struct Counter {
    std::atomic<int> lines{0};
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
};

void count(void* context, const char*) {
    auto* c = static_cast<Counter*>(context);
    if (c->inside.fetch_add(1) != 0) c->overlapped = true;
    c->lines.fetch_add(1);
    c->inside.fetch_sub(1);
}

TEST(LogSink, ReplacingTheSinkWhileThreadsLogNeverCallsAReplacedOne) {
    Counter a, b, last;
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    ASSERT_EQ(SpecExt_SetLogSink(count, &a), SPEC_SUCCESS);
    for (int t = 0; t < 4; ++t)
        loggers.emplace_back([&] {
            while (!stop) SpecLogWrite("line");
        });
    for (int i = 0; i < 100; ++i) {
        // Each sink in turn, until it has been called at least once.
        Counter& next = (i % 2) ? a : b;
        const int before = next.lines.load();
        ASSERT_EQ(SpecExt_SetLogSink(count, &next), SPEC_SUCCESS);
        while (next.lines.load() == before) std::this_thread::yield();
    }
    ASSERT_EQ(SpecExt_SetLogSink(count, &last), SPEC_SUCCESS);
    const int aAfter = a.lines.load();
    const int bAfter = b.lines.load();
    // Let the loggers go on until the last sink has seen a good number of
    // lines (no time limit: the loggers make progress however slowly).
    while (last.lines.load() < 2000) std::this_thread::yield();
    stop = true;
    for (std::thread& t : loggers) t.join();
    ASSERT_EQ(SpecExt_SetLogSink(nullptr, nullptr), SPEC_SUCCESS);

    EXPECT_EQ(a.lines.load(), aAfter) << "a replaced sink is not called after the switch";
    EXPECT_EQ(b.lines.load(), bAfter);
    EXPECT_FALSE(a.overlapped || b.overlapped || last.overlapped) << "one line at a time";
}

}  // namespace
}  // namespace prismora
