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
    cmd->add_option("--username", o.username, "Broker user name (default: $PRISMORA_MQTT_USERNAME)");
    cmd->add_option("--password", o.password,
                    "Broker password (default: $PRISMORA_MQTT_PASSWORD, which other users cannot see "
                    "in the process list)");
    cmd->add_option("--client-id", o.clientId, "MQTT client id (default: prismora-SERIAL-PID)");
    cmd->add_option("--queue", o.queueLimit,
                    "Spectra kept while the broker is away; beyond, the oldest are dropped")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str();
}

namespace {

void checkPrefix(const std::string& prefix) {
    if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/' ||
        prefix.find_first_of("+#") != std::string::npos || prefix.find("//") != std::string::npos)
        throw CliError(kExitUsage, "--topic-prefix: one or more topic levels without + or # and without "
                                   "a leading or trailing /, not \"" +
                                       prefix + "\"");
}

int runPublish(const Context& ctx, const NetworkOptions& n, const PublishOptions& o) {
    PublishConfig config;
    config.broker = parseBrokerUrl(o.broker);
    checkPrefix(o.topicPrefix);
    config.topicPrefix = o.topicPrefix;
    config.qos = o.qos;
    config.count = o.count;
    config.queueLimit = static_cast<size_t>(o.queueLimit);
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
    const bool blank = liveConfig.mode != LiveMode::Raw &&
                       (ctx.simulation || n.yes ||
                        waitForEnter("Put the blank (the reference, e.g. a cuvette of solvent) in the light "
                                     "path and press Enter."));
    if (liveConfig.mode != LiveMode::Raw && !blank)
        throw CliError(kExitCancelled, "no blank: absorbance and transmittance need a calibration (use --yes)");
    MqttPublisher* publisherPtr = nullptr;
    std::mutex stopMutex;
    InterruptWatch watch([&] {
        std::lock_guard<std::mutex> lock(stopMutex);
        if (publisherPtr) publisherPtr->stop();
    });
    LiveInstrument live(ctx, liveConfig, blank);
    const InstrumentInfo info = live.info();
    config.clientId = o.clientId.empty() ? "prismora-" + topicLevel(info.serial) + "-" + std::to_string(getpid())
                                         : o.clientId;
    MqttPublisher publisher(live, config);
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        publisherPtr = &publisher;
    }
    if (interrupted()) publisher.stop();
    live.start();
    publisher.run();
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        publisherPtr = nullptr;
    }
    live.stop();
    const PublishStats s = publisher.stats();
    config.log("published " + std::to_string(s.published) + " of " + std::to_string(s.collected) +
               " spectra collected, " + std::to_string(s.dropped) + " dropped, " + std::to_string(s.queued) +
               " not sent");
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
        checkPrefix(o_.topicPrefix);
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
