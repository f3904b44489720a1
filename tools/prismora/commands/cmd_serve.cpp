// prismora serve: a live web view and a JSON API of one instrument.
#include "prismora/commands/command.h"
#include "prismora/commands/network_options.h"
#include "prismora/net/web_server.h"
#include "prismora/system/console.h"
#include "prismora/system/interrupt.h"
#include "prismora/system/status.h"

#include <cstdlib>
#include <iostream>

namespace prismora::cli {

void addServeOptions(CLI::App* cmd, ServeOptions& o) {
    cmd->add_option("--bind", o.bind,
                    "Address to listen on; anything but a loopback address needs --allow-remote "
                    "and a token")
        ->capture_default_str();
    cmd->add_option("--port", o.port, "TCP port (0: any free port, printed at start)")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    cmd->add_flag("--allow-remote", o.allowRemote,
                  "Allow a --bind address that other machines can reach");
    cmd->add_option("--token", o.token,
                    "Token that settings and calibration requests must carry (Authorization: "
                    "Bearer TOKEN); default: $PRISMORA_SERVE_TOKEN")
        ->type_name("TOKEN");
    // The server's caps: whole numbers from 1 to 256, their defaults shown.
    auto cap = [cmd](const char* name, int& value, const char* help) {
        cmd->add_option(name, value, help)->check(CLI::Range(1, 256))->capture_default_str();
    };
    cap("--max-streams", o.maxStreams, "Event-stream clients served at once");
    cap("--max-streams-per-client", o.maxStreamsPerClient,
        "Of those, from one client address; one more is answered 503");
    cap("--max-connections", o.maxConnections,
        "Other connections served at once; one more is answered 503 at once");
    cap("--max-connections-per-client", o.maxConnectionsPerClient, "Of those, from one client address");
    cmd->add_option("--request-timeout", o.requestTimeoutS,
                    "Seconds a request (its line, headers and body) may take to arrive")
        ->type_name("S")
        ->check(CLI::Range(1, 300))
        ->capture_default_str();
}

namespace {

bool askForBlank(const Context& ctx, const NetworkOptions& n, LiveMode mode) {
    if (!needsBlank(mode)) return false;
    if (ctx.simulation || n.yes) return true;
    return waitForEnter("Put the blank (the reference, e.g. a cuvette of solvent) in the light path "
                        "and press Enter; or Ctrl-D to calibrate later from the page.");
}

int runServe(const Context& ctx, const NetworkOptions& n, const ServeOptions& o) {
    ServeOptions opts = o;
    if (opts.token.empty()) {
        if (const char* env = std::getenv("PRISMORA_SERVE_TOKEN")) opts.token = env;
    }
    const bool loopback = isLoopbackAddress(opts.bind == "localhost" ? "127.0.0.1" : opts.bind);
    if (!loopback && !opts.allowRemote)
        throw CliError(kExitUsage, "--bind " + opts.bind +
                                       ": other machines could reach this address; add --allow-remote "
                                       "(and a token) if that is meant");
    if (!loopback && opts.token.empty())
        throw CliError(kExitUsage, "--bind " + opts.bind +
                                       " needs a token: --token TOKEN or PRISMORA_SERVE_TOKEN");
    if (!opts.token.empty()) {
        const std::string problem = tokenProblem(opts.token);
        if (!problem.empty()) throw CliError(kExitUsage, problem);
    }

    LiveConfig config = makeLiveConfig(n);
    config.log = [](const std::string& line) { std::cerr << "prismora serve: " << line << "\n"; };
    // The page shows raw counts until the first blank.
    config.rawUntilBlank = true;
    catchInterrupts();
    const bool blank = askForBlank(ctx, n, config.mode);
    WebServer* serverPtr = nullptr;
    LiveInstrument* livePtr = nullptr;
    std::mutex stopMutex;
    InterruptWatch watch([&] {
        std::lock_guard<std::mutex> lock(stopMutex);
        if (livePtr) livePtr->stop();
        if (serverPtr) serverPtr->stop();
    });

    LiveInstrument live(ctx, config, blank);
    WebConfig web;
    web.bind = opts.bind;
    web.port = opts.port;
    web.token = opts.token;
    web.maxStreams = opts.maxStreams;
    web.maxStreamsPerClient = opts.maxStreamsPerClient;
    web.maxConnections = opts.maxConnections;
    web.maxConnectionsPerClient = opts.maxConnectionsPerClient;
    web.requestTimeout = std::chrono::seconds(opts.requestTimeoutS);
    if (ctx.simulation) {
        const Simulation& sim = *ctx.simulation;
        web.simulatorFault = [&sim](const std::string& fault, std::string& error) {
            return sim.trySetFault(fault, error);
        };
    }
    WebServer server(live, web);
    const int port = server.bind();
    live.start();
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        livePtr = &live;
        serverPtr = &server;
    }
    if (interrupted()) {
        live.stop();
        server.stop();
    }
    const InstrumentInfo info = live.info();
    std::string host = opts.bind;
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    Console::out() << "serving " << info.model << " (serial " << info.serial << ") at http://" << host << ":"
                   << port << "/" << (opts.token.empty() ? "" : " (token required for changes)") << "\n";
    Console::out().flush();
    if (!interrupted()) server.run();
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        livePtr = nullptr;
        serverPtr = nullptr;
    }
    live.stop();
    return kExitOk;
}

class ServeCommand : public Command {
public:
    void addOptions(CLI::App& cmd) override {
        addNetworkOptions(&cmd, n_);
        addServeOptions(&cmd, o_);
    }
    void checkOptions() override { makeLiveConfig(n_); }
    int run(const Context& ctx) override { return runServe(ctx, n_, o_); }

private:
    NetworkOptions n_;
    ServeOptions o_;
};

}  // namespace

extern const CommandInfo kServeCommand = {
    "serve", "Live web view and JSON API of the instrument (http://127.0.0.1:8080/ by default)",
    &makeCommand<ServeCommand>};

}  // namespace prismora::cli
