#include "prismora/run/options.h"
#include "prismora/commands/network_options.h"
#include "prismora/system/status.h"

namespace prismora::cli {

void addNetworkOptions(CLI::App* cmd, NetworkOptions& o) {
    cmd->add_option("--mode", o.mode, "raw (counts), absorbance, transmittance or intensity (emission models; no blank)")
        ->check(CLI::IsMember({"raw", "absorbance", "transmittance"}))
        ->capture_default_str();
    cmd->add_option("--range", o.range,
                    "Wavelength window MIN,MAX in nm of the calibration (default: the instrument's window)")
        ->type_name("MIN,MAX");
    cmd->add_flag("-y,--yes", o.yes, "Calibrate on the blank at start without waiting for Enter");
    cmd->add_option("--poll-interval", o.pollIntervalMs,
                    "Look for the collection every MS milliseconds while none runs")
        ->type_name("MS")
        ->check(CLI::Range(1, 1000))
        ->group("");
    addCorrectionOptions(cmd, o.corrections);
    addTriggerOptions(cmd, o.trigger);
}

LiveConfig makeLiveConfig(const NetworkOptions& n) {
    LiveConfig c;
    c.mode = parseLiveMode(n.mode);
    if (!n.range.empty()) c.range = parseRange(n.range);
    c.pollIntervalMs = n.pollIntervalMs;
    c.nonlinearity = n.corrections.nonlinearity;
    c.strayLight = n.corrections.strayLight;
    TriggerOptions trigger = n.trigger;
    parseTriggerOptions(trigger);
    c.triggerMode = trigger.modeValue;
    c.triggerTimeoutMs = trigger.timeoutMs;
    return c;
}

}  // namespace prismora::cli
