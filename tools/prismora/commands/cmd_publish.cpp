// prismora publish: every collected spectrum to an MQTT broker.
#include "prismora/commands/command.h"
#include "prismora/commands/network_options.h"
#include "prismora/net/mqtt_publisher.h"
#include "prismora/run/limits.h"
#include "prismora/system/console.h"
#include "prismora/system/interrupt.h"
#include "prismora/system/status.h"

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <unistd.h>

namespace prismora::cli {

void addPublishOptions(CLI::App* cmd, PublishOptions& o) {
    cmd->add_option("--broker", o.broker, "The broker: mqtt://HOST:PORT (port 1883 if left out)")
        ->required()
        ->type_name("URL");
    cmd->add_option("--topic-prefix", o.topicPrefix, "First topic level(s): PREFIX/SERIAL/spectrum, ...")
        ->capture_default_str();
    cmd->add_option("--count", o.count, "Stop after N spectra (default: until Ctrl-C)")
        ->check(wholeNumberFrom(0));
    cmd->add_option("--qos", o.qos, "MQTT quality of service of the spectra: 0 or 1")
        ->check(CLI::IsMember({0, 1}))
        ->capture_default_str();
    cmd->add_option("--payload", o.payload,
                    "Spectrum messages as json (self-contained) or binary (float32 values behind a "
                    "48-byte header; the wavelengths in the instrument message)")
        ->check(CLI::IsMember({"json", "binary"}))
        ->capture_default_str();
    cmd->add_option("--username", o.username, "Broker user name (default: $PRISMORA_MQTT_USERNAME)");
    cmd->add_option("--password", o.password,
                    "Broker password (default: $PRISMORA_MQTT_PASSWORD, which other users cannot see "
                    "in the process list)");
    cmd->add_option("--client-id", o.clientId, "MQTT client id (default: prismora-SERIAL-PID)");
    cmd->add_option("--queue", o.queueLimit,
                    "Spectra kept while the broker is away; beyond, the oldest are dropped")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str();
    cmd->add_option("--queue-mb", o.queueMb, "Memory those spectra may take, in MiB (at most 4096)")
        ->type_name("MB")
        ->check(CLI::Range(1, 4096))
        ->capture_default_str();
    cmd->add_option("--connect-timeout", o.connectTimeoutMs,
                    "Milliseconds to wait for the broker's answer to a connect")
        ->type_name("MS")
        ->check(CLI::Range(100, 600000))
        ->group("");
}

namespace {

// The prefix shown in a message: bytes that are not printable ASCII as \xHH.
std::string shown(const std::string& text) {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (const char c : text.substr(0, 80)) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f) {
            out += c;
        } else {
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return text.size() > 80 ? out + "..." : out;
}

// The longest topic is PREFIX/SERIAL/instrument; the serial's level is
// known once the instrument is open (`level`), before that a margin.
void checkTopics(const std::string& prefix, const std::string& level = std::string(64, 'x')) {
    std::string problem;
    if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/' || prefix.find("//") != std::string::npos)
        problem = "one or more topic levels without a leading or trailing /";
    else
        problem = topicProblem(prefix + "/" + level + "/instrument");
    if (!problem.empty())
        throw CliError(kExitUsage, "--topic-prefix \"" + shown(prefix) + "\": " + problem);
}

int runPublish(const Context& ctx, const NetworkOptions& n, const PublishOptions& o) {
    PublishConfig config;
    config.broker = parseBrokerUrl(o.broker);
    checkTopics(o.topicPrefix);
    config.topicPrefix = o.topicPrefix;
    config.qos = o.qos;
    config.binary = o.payload == "binary";
    config.count = o.count;
    config.queueLimit = static_cast<size_t>(o.queueLimit);
    config.queueBytes = static_cast<size_t>(o.queueMb) << 20;
    config.connectTimeoutMs = o.connectTimeoutMs;
    config.username = o.username;
    config.password = o.password;
    if (config.username.empty())
        if (const char* env = std::getenv("PRISMORA_MQTT_USERNAME")) config.username = env;
    if (config.password.empty())
        if (const char* env = std::getenv("PRISMORA_MQTT_PASSWORD")) config.password = env;
    if (!config.password.empty() && config.username.empty())
        throw CliError(kExitUsage, "a broker password needs a user name (--username or PRISMORA_MQTT_USERNAME)");
    static std::mutex logMutex;
    config.log = [](const std::string& line) {
        std::lock_guard<std::mutex> lock(logMutex);
        std::cerr << "prismora publish: " << line << "\n";
    };

    LiveConfig liveConfig = makeLiveConfig(n);
    liveConfig.log = [log = config.log](const std::string& line) {
        log(line);
        if (line.rfind("instrument not calibrated", 0) == 0)
            log("absorbance and transmittance need a new blank after a replug: restart prismora publish "
                "with the blank in the light path");
    };
    catchInterrupts();
    const bool blank = needsBlank(liveConfig.mode) &&
                       (ctx.simulation || n.yes ||
                        waitForEnter("Put the blank (the reference, e.g. a cuvette of solvent) in the light "
                                     "path and press Enter."));
    if (needsBlank(liveConfig.mode) && !blank)
        throw CliError(kExitCancelled, "no blank: absorbance and transmittance need a calibration (use --yes)");
    MqttPublisher* publisherPtr = nullptr;
    std::mutex stopMutex;
    InterruptWatch watch([&] {
        std::lock_guard<std::mutex> lock(stopMutex);
        if (publisherPtr) publisherPtr->stop();
    });
    LiveInstrument live(ctx, liveConfig, blank);
    const InstrumentInfo info = live.info();
    checkTopics(o.topicPrefix, topicLevel(info.serial));
    config.clientId = o.clientId.empty() ? "prismora-" + topicLevel(info.serial) + "-" + std::to_string(getpid())
                                         : o.clientId;
    MqttPublisher publisher(live, config);
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        publisherPtr = &publisher;
    }
    if (interrupted()) publisher.stop();
    live.start();
    const int result = publisher.run();
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        publisherPtr = nullptr;
    }
    live.stop();
    const PublishStats s = publisher.stats();
    config.log("published " + std::to_string(s.published) + " of " + std::to_string(s.collected) +
               " spectra collected, " + std::to_string(s.dropped) + " dropped, " +
               std::to_string(live.status().missed) + " missed (overwritten in the store before they were read), " +
               std::to_string(s.queued) + " not sent");
    if (result != kExitOk) throw CliError(result, publisher.error());
    return kExitOk;
}

class PublishCommand : public Command {
public:
    void addOptions(CLI::App& cmd) override {
        addNetworkOptions(&cmd, n_);
        addPublishOptions(&cmd, o_);
    }
    void checkOptions() override {
        makeLiveConfig(n_);
        parseBrokerUrl(o_.broker);
        checkTopics(o_.topicPrefix);
    }
    int run(const Context& ctx) override { return runPublish(ctx, n_, o_); }

private:
    NetworkOptions n_;
    PublishOptions o_;
};

}  // namespace

extern const CommandInfo kPublishCommand = {
    "publish", "Publish every collected spectrum to an MQTT broker (one topic per instrument)",
    &makeCommand<PublishCommand>};

}  // namespace prismora::cli
