// The feed of frames on its own, without an instrument: numbering, the
// latest frame, waiters woken by a frame, a status change or the end, and
// listeners that stop for good when removed, with threads as serve and
// publish use it.
#include "prismora/live/frame_feed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace prismora::cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
// Long enough that only a waiter nobody woke reaches it.
constexpr milliseconds kLong = seconds(30);

std::shared_ptr<Frame> frameAt(int64_t timestampMs) {
    auto f = std::make_shared<Frame>();
    f->timestampMs = timestampMs;
    f->values = {1.0, 2.0};
    f->wavelengths = {500.0, 501.0};
    return f;
}

TEST(FrameFeed, NumbersFramesAndWakesWaitersForAFrameAStatusOrTheEnd) {
    FrameFeed feed;
    EXPECT_EQ(feed.latest(), nullptr);
    EXPECT_EQ(feed.sequence(), 0u);
    const uint64_t version = feed.statusVersion();
    std::shared_ptr<const Frame> heard;
    feed.addListener([&](const std::shared_ptr<const Frame>& f) { heard = f; });

    auto waiter = std::async(std::launch::async, [&] { return feed.waitForUpdate(0, version, kLong); });
    std::this_thread::sleep_for(milliseconds(20));
    const auto first = feed.publish(frameAt(100));
    const FrameFeed::Update u = waiter.get();
    ASSERT_NE(u.frame, nullptr);
    EXPECT_EQ(u.frame, first);
    EXPECT_EQ(u.frame->sequence, 1u);
    EXPECT_EQ(u.frame->timestampMs, 100);
    EXPECT_EQ(u.statusVersion, version);
    EXPECT_EQ(heard, first);
    EXPECT_EQ(feed.publish(frameAt(200))->sequence, 2u);
    EXPECT_EQ(feed.latest()->timestampMs, 200);
    EXPECT_EQ(feed.sequence(), 2u);
    // Nothing newer: the wait times out without a frame.
    EXPECT_EQ(feed.waitForUpdate(2, version, milliseconds(1)).frame, nullptr);
    // An older reader gets the latest frame, not the one it missed.
    EXPECT_EQ(feed.waitForUpdate(0, version, milliseconds(1)).frame->sequence, 2u);

    auto statusWaiter = std::async(std::launch::async, [&] { return feed.waitForUpdate(2, version, kLong); });
    std::this_thread::sleep_for(milliseconds(20));
    feed.statusChanged();
    const FrameFeed::Update s = statusWaiter.get();
    EXPECT_EQ(s.frame, nullptr);
    EXPECT_EQ(s.statusVersion, version + 1);
    EXPECT_EQ(feed.statusVersion(), version + 1);

    auto endWaiter = std::async(std::launch::async, [&] {
        const auto start = std::chrono::steady_clock::now();
        feed.waitForUpdate(2, version + 1, kLong);
        return std::chrono::steady_clock::now() - start;
    });
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_FALSE(feed.closed());
    feed.close();
    EXPECT_LT(endWaiter.get(), kLong / 2) << "close() did not wake the waiter";
    EXPECT_TRUE(feed.closed());
    EXPECT_TRUE(feed.waitClosed(kLong));
    feed.close();  // idempotent
}

TEST(FrameFeed, ARemovedListenerNeverRunsAgainWhilePublishingGoesOn) {
    FrameFeed feed;
    std::atomic<int> calls{0};
    std::atomic<int> other{0};
    const int id = feed.addListener([&](const std::shared_ptr<const Frame>&) { ++calls; });
    feed.addListener([&](const std::shared_ptr<const Frame>&) { ++other; });
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        for (int64_t t = 1; !done; ++t) feed.publish(frameAt(t));
    });
    while (calls.load() < 50) std::this_thread::yield();
    feed.removeListener(id);
    const int atRemoval = calls.load();
    const int otherAtRemoval = other.load();
    while (other.load() < otherAtRemoval + 50) std::this_thread::yield();
    done = true;
    publisher.join();
    EXPECT_EQ(calls.load(), atRemoval);
    // Every frame numbered once, in order.
    EXPECT_EQ(feed.latest()->sequence, feed.sequence());
    EXPECT_EQ(static_cast<uint64_t>(feed.latest()->timestampMs), feed.sequence());
}

}  // namespace
}  // namespace prismora::cli
