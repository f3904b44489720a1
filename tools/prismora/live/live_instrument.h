// One instrument kept running for the network commands (serve, publish):
// the device it keeps (live_device.h) and the feed of its frames
// (frame_feed.h), joined by one collecting thread.
//
// The library's background collection acquires; the collecting thread
// polls the collection store (which never waits for an acquisition) and
// publishes each new record, paired with its wavelengths, to the feed.
// Nothing on the network side can hold up the acquisition: readers get a
// shared, immutable frame and do their sending on their own threads.
//
// When the instrument goes away (the collection stops with the device gone)
// the collecting thread closes it and looks for it again about twice a
// second; once it is back, the settings in force before are applied again.
// An instrument said to be collecting from which no spectrum comes for 8
// collection periods (2 s at least) is "stalled": it is closed and opened
// again the same way.
#pragma once

#include "prismora/live/frame_feed.h"
#include "prismora/live/live_device.h"
#include "prismora/run/context.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace prismora::cli {

class LiveInstrument {
public:
    // Opens the instrument (see LiveDevice).  Throws CliError.
    LiveInstrument(const Context& ctx, LiveConfig config, bool calibrateNow);
    ~LiveInstrument();
    LiveInstrument(const LiveInstrument&) = delete;
    LiveInstrument& operator=(const LiveInstrument&) = delete;

    // Starts the collecting thread.  Listeners added before see every frame.
    void start();
    // Stops it and closes the feed (every waiter wakes).  Idempotent, and
    // safe from any thread (a signal's watch calls it beside the command).
    void stop();
    bool stopping() const { return feed_.closed(); }

    LiveDevice& device() { return device_; }
    FrameFeed& feed() { return feed_; }
    LiveMode mode() const { return device_.mode(); }
    InstrumentInfo info() const { return device_.info(); }
    // The device's status with the sequence of the feed's latest frame.
    LiveStatus status() const;

private:
    // No spectrum for this long while collecting is a stall.
    std::chrono::milliseconds stallLimit(std::chrono::milliseconds typical) const;
    void collectMain();
    void reconnect();

    FrameFeed feed_;  // before the device, which announces its changes here
    LiveDevice device_;
    std::mutex collectorMutex_;  // start and stop take turns
    std::thread collector_;
};

}  // namespace prismora::cli
