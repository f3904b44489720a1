// The live instrument's reader against a simulated instrument: every
// record the store numbered and the reader never saw is counted, and the
// frames carry the store's numbering with those gaps.
#include "prismora/live/live_instrument.h"
#include "prismora/run/context.h"

#include "PrismoraSDK.h"
#include "PrismoraSim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace prismora::cli {
namespace {

int64_t storeSequence() {
    std::vector<double> values(4096);
    SpecExtStoreRecord record{};
    SpecExt_ReadStoreRecord(nullptr, values.data(), static_cast<int>(values.size()), &record);
    return record.nSequence;
}

// A reader that is slow on purpose: it takes each frame only once the
// store has replaced that record with two newer ones, so at least one
// record between consecutive frames (the first of those) was never read.
TEST(LiveInstrument, CountsTheRecordsASlowReaderNeverSaw) {
    CommonOptions common;
    common.simulate = "1c6b:0009";
    common.timeScale = 0.01;
    const Context ctx = prepare(common);
    LiveInstrument live(ctx, LiveConfig{}, false);
    constexpr size_t kFrames = 12;
    std::mutex mutex;
    std::condition_variable done;
    std::vector<uint64_t> seen;
    bool overtaken = true;
    live.feed().addListener([&](const std::shared_ptr<const Frame>& frame) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (storeSequence() < static_cast<int64_t>(frame->sequence) + 2) {
            if (std::chrono::steady_clock::now() > until) {
                overtaken = false;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(frame->sequence);
        done.notify_all();
    });
    live.start();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(120), [&] { return seen.size() >= kFrames; }));
    }
    live.stop();
    ASSERT_TRUE(overtaken);
    const LiveStatus status = live.status();
    std::lock_guard<std::mutex> lock(mutex);
    uint64_t gaps = 0;
    for (size_t i = 1; i < seen.size(); ++i) {
        ASSERT_GT(seen[i], seen[i - 1]);
        gaps += seen[i] - seen[i - 1] - 1;
        EXPECT_GE(seen[i] - seen[i - 1], 2u) << "frame " << i;
    }
    // Every record between the first and the last frame was either read or
    // counted as missed.
    EXPECT_EQ(status.missed, gaps);
    EXPECT_EQ(status.sequence, seen.back());
}

// Writes of the trigger-mode command (0x0A) in a simulated instrument's trace.
size_t triggerModeWrites(int simId) {
    std::vector<char> text(1 << 22);
    if (SpecSim_GetTrace(simId, text.data(), static_cast<int>(text.size())) < 0) return 0;
    const std::string trace(text.data());
    size_t n = 0;
    for (size_t at = trace.find(" 0a "); at != std::string::npos; at = trace.find(" 0a ", at + 1))
        if (at >= 4 && trace.compare(at - 4, 2, "W ") == 0) ++n;
    return n;
}

// In a trigger mode the reader leaves the instrument alone between
// triggers: any device call ends the collection's wait for a trigger (the
// request is withdrawn with 0x0A and made again), and a trigger coming in
// that moment would be lost.  Over two periods of the saturation-level
// poll no such command is sent.
TEST(LiveInstrument, InATriggerModeTheReaderMakesNoDeviceCallsBetweenTriggers) {
    CommonOptions common;
    common.simulate = "2457:1022";
    common.timeScale = 0.1;
    common.simTriggerPeriod = "200";
    const Context ctx = prepare(common);
    ASSERT_TRUE(ctx.simulation.has_value());
    ASSERT_EQ(ctx.simulation->ids().size(), 1u);
    const int simId = ctx.simulation->ids().front();
    LiveConfig config;
    config.triggerMode = SPEC_TRIGGER_EXTERNAL_EDGE;
    config.triggerTimeoutMs = 60000;
    LiveInstrument live(ctx, config, false);
    std::mutex mutex;
    std::condition_variable arrived;
    size_t frames = 0;
    live.feed().addListener([&](const std::shared_ptr<const Frame>&) {
        std::lock_guard<std::mutex> lock(mutex);
        ++frames;
        arrived.notify_all();
    });
    live.start();
    auto waitFrames = [&](size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(60), [&] { return frames >= n; });
    };
    ASSERT_TRUE(waitFrames(3));
    const size_t before = triggerModeWrites(simId);
    size_t seen = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen = frames;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    ASSERT_TRUE(waitFrames(seen + 3));
    const size_t after = triggerModeWrites(simId);
    live.stop();
    EXPECT_GE(before, 1u);
    EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace prismora::cli
