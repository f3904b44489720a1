// The HTTP side of `prismora serve`: the JSON API, the event stream and the
// live page, over one LiveInstrument.
#pragma once

#include "prismora/live/live_instrument.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace prismora::cli {

struct WebConfig {
    std::string bind = "127.0.0.1";
    int port = 8080;               // 0: any free port
    std::string token;             // "" none; then only a loopback bind is allowed
    int maxStreams = 32;           // concurrent /api/stream clients
    int maxStreamsPerClient = 8;   // of those, from one client address
    // Other connections served at once, in all and from one client
    // address; one more is answered 503 at once.
    int maxConnections = 32;
    int maxConnectionsPerClient = 8;
    // A request's line, headers and body must all arrive within this.
    std::chrono::milliseconds requestTimeout{10000};
    // With --simulate: POST /api/simulator {"fault": "..."} sets a fault of
    // the simulated instrument (unplugging it, for instance).
    std::function<bool(const std::string& fault, std::string& error)> simulatorFault;
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackAddress(const std::string& address);

// Compares in time that depends only on the lengths.
bool tokensEqual(const std::string& given, const std::string& expected);

// Why a token cannot be used ("" when it can): blank, blanks around it,
// characters other than printable ASCII, fewer than 16 characters.
std::string tokenProblem(const std::string& token);

// A Content-Type of application/json, with or without parameters.
bool isJsonMediaType(const std::string& contentType);

class WebServer {
public:
    WebServer(LiveInstrument& live, WebConfig config);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds the address; returns the port (the chosen one for port 0).
    // Throws CliError when the address cannot be bound.
    int bind();
    // Serves until stop().  Call after bind().
    void run();
    // From any thread (a signal watcher, for instance).
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace prismora::cli
