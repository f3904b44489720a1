// The options of `prismora serve` and `prismora publish`: one instrument's
// spectra over the network, read from the background collection.  Both run
// with the Context of every command (commands/cmd_serve.cpp,
// commands/cmd_publish.cpp).
#pragma once

#include "prismora/live/live_instrument.h"
#include "prismora/run/options.h"

#include <CLI/CLI.hpp>

#include <string>

namespace prismora::cli {

// Options both commands share.
struct NetworkOptions {
    std::string mode = "raw";
    std::string range;  // "min,max" nm, for the calibration
    bool yes = false;
    int pollIntervalMs = 10;
    CorrectionOptions corrections;
    TriggerOptions trigger;
};

struct ServeOptions {
    std::string bind = "127.0.0.1";
    int port = 8080;
    bool allowRemote = false;
    std::string token;
    int maxStreams = 32;
    int maxStreamsPerClient = 8;
    int maxConnections = 32;
    int maxConnectionsPerClient = 8;
    int requestTimeoutS = 10;
};

struct PublishOptions {
    std::string broker;
    std::string topicPrefix = "prismora";
    int count = 0;
    int qos = 1;
    std::string payload = "json";
    std::string username;
    std::string password;
    std::string clientId;
    int queueLimit = 1000;
    int queueMb = 256;
    int connectTimeoutMs = 10000;
    double statsIntervalS = 0.0;
};

void addNetworkOptions(CLI::App* cmd, NetworkOptions& o);
void addServeOptions(CLI::App* cmd, ServeOptions& o);
void addPublishOptions(CLI::App* cmd, PublishOptions& o);

// Shared by both: the LiveInstrument's configuration from the options.
// Throws CliError for a bad --mode or --range.
LiveConfig makeLiveConfig(const NetworkOptions& n);
}  // namespace prismora::cli
