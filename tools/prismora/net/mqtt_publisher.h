// The MQTT side of `prismora publish`: every spectrum the LiveInstrument
// collects goes to <prefix>/<serial>/spectrum, the identity (retained) to
// <prefix>/<serial>/instrument and "online" / "offline" (retained, and
// "offline" as the last will) to <prefix>/<serial>/status.
//
// The network runs on the caller's thread.  The instrument's reader only
// appends to a bounded queue, so a slow or absent broker never holds up the
// collection: while the broker is away spectra wait in the queue, bounded
// in spectra and in bytes, and when it is full the oldest are dropped
// (counted, and summed up in the log now and then).  The log has a line
// when the link's state changes, not one per attempt.
#pragma once

#include "prismora/live/live_instrument.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace prismora::cli {

struct BrokerAddress {
    std::string host;
    int port = 1883;
};
// "mqtt://HOST[:PORT]", HOST a name, an IPv4 address or [IPv6].  Throws
// CliError (kExitUsage) otherwise.
BrokerAddress parseBrokerUrl(const std::string& url);

// Why `topic` cannot be published to ("" when it can): empty, longer than
// 65535 bytes, not UTF-8 or with control characters or NUL, with the
// wildcards + or #, or beginning with $ (the broker's own topics).
std::string topicProblem(const std::string& topic);

// Memory a queued frame takes, for the queue's bound.
size_t frameBytes(const Frame& frame);

// The topic level of a serial number: characters MQTT gives a meaning to
// ('/', '+', '#') and controls become '_'.
std::string topicLevel(const std::string& text);

struct PublishConfig {
    BrokerAddress broker;
    std::string topicPrefix = "prismora";
    int qos = 1;
    bool binary = false;  // spectra as spectrumBinary, not spectrumJson
    int count = 0;  // 0: until stopped
    std::string username;
    std::string password;
    std::string clientId;
    size_t queueLimit = 1000;                 // spectra
    size_t queueBytes = size_t(256) << 20;    // and memory
    int connectTimeoutMs = 10000;             // for the broker's answer to a connect
    int maxInflight = 20;
    int keepAliveS = 10;
    int backoffMinMs = 250;
    int backoffMaxMs = 10000;
    // Receives the tool's progress lines ("connected to ...").
    std::function<void(const std::string&)> log;
};

struct PublishStats {
    uint64_t collected = 0;   // spectra taken from the instrument
    uint64_t published = 0;   // acknowledged by the broker (QoS 1) or sent (QoS 0)
    uint64_t dropped = 0;     // pushed out of a full queue
    uint64_t connections = 0; // successful connections
    size_t queued = 0;        // waiting now
};

class MqttPublisher {
public:
    MqttPublisher(LiveInstrument& live, PublishConfig config);
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Publishes until stop() or, with a count, until that many spectra are
    // published or dropped: kExitOk.  kExitFailed when publishing failed in
    // a way no retry can clear (error() says how).
    int run();
    std::string error() const;
    // From any thread.
    void stop();
    PublishStats stats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace prismora::cli
