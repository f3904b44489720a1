// Runs the prismora binary as a user would and collects what it printed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace prismora::cli::testing {

struct RunResult {
    int exitCode = -1;  // -1 when killed (signal or time-out)
    bool timedOut = false;
    std::string out;
    std::string err;
};

struct RunOptions {
    // Added to (or, with an empty optional, removed from) the environment.
    // PRISMORA_SIMULATE and PRISMORA_SIM_TIME_SCALE are removed unless set here.
    std::map<std::string, std::optional<std::string>> env;
    std::string input;          // written to standard input, which is then closed
    double timeoutSeconds = 120.0;
    std::string workDir;        // "" = current folder
    // Sends SIGINT (as Ctrl-C does) once standard error holds this text,
    // interruptDelayMs later.
    std::string interruptWhen;
    int interruptDelayMs = 0;
};

RunResult runPrismora(const std::vector<std::string>& args, const RunOptions& options = {});

// The result as text for failure messages.
std::string describe(const RunResult& r);

}  // namespace prismora::cli::testing
