#include "prismora/commands.h"

#include "PrismoraSDK.h"
#include "prismora/command.h"
#include "prismora/console.h"
#include "prismora/status.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace prismora::cli {

// Every command of the tool, in the order of `prismora --help`; each is
// defined in its cmd_<name>.cpp.  Adding a command is adding its file and
// one line here.
#define PRISMORA_COMMANDS(X)   \
    X(kListCommand)            \
    X(kInfoCommand)            \
    X(kSpectrumCommand)        \
    X(kAbsorbanceCommand)      \
    X(kTransmittanceCommand)   \
    X(kWatchCommand)           \
    X(kDoctorCommand)

#define PRISMORA_DECLARE_COMMAND(info) extern const CommandInfo info;
PRISMORA_COMMANDS(PRISMORA_DECLARE_COMMAND)
#undef PRISMORA_DECLARE_COMMAND

namespace {

#define PRISMORA_LIST_COMMAND(info) &info,
const CommandInfo* const kCommands[] = {PRISMORA_COMMANDS(PRISMORA_LIST_COMMAND)};
#undef PRISMORA_LIST_COMMAND

const char* const kExitCodesFooter =
    "Exit codes: 0 success, 1 failed (-1), 2 bad command line, 3 no instrument found,\n"
    "4 device offline (-3), 5 timed out (1460), 6 USB transfer failed (1), 7 invalid\n"
    "argument (-6), 8 lock timed out (-7), 9 not supported (-11), 10 device already\n"
    "open (-2), 11 already initialised (-4), 12 collection stopped (-8), 13 system\n"
    "error (other positive status), 14 output not written, 15 cancelled, 16 doctor\n"
    "found problems, 17 unknown status, 18 no values.";

// "list, info, ... or doctor"
std::string commandNames() {
    std::string names;
    const size_t n = std::size(kCommands);
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) names += i + 1 == n ? " or " : ", ";
        names += kCommands[i]->name;
    }
    return names;
}

// A command with its subcommand and its common options.
struct Entry {
    std::unique_ptr<Command> command;
    CLI::App* app = nullptr;
    CommonOptions common;
};

}  // namespace

int runCli(int argc, char** argv) {
    CLI::App app{"prismora: measure with a Prismora or Ocean Optics USB spectrometer."};
    app.name("prismora");
    app.footer(kExitCodesFooter);
    app.require_subcommand(0, 1);
    bool version = false;
    app.add_flag("--version", version, "Print the tool's and the library's version");

    std::vector<Entry> entries;
    entries.reserve(std::size(kCommands));
    for (const CommandInfo* info : kCommands) {
        Entry& e = entries.emplace_back();
        e.command = info->make();
        e.app = app.add_subcommand(info->name, info->description);
        e.command->addOptions(*e.app);
        addCommonOptions(e.app, e.common);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "prismora: " << e.what() << " (see prismora --help)\n";
        return kExitUsage;
    }
    if (version) {
        int major = 0, minor = 0;
        Spec_GetDLLVersion(&major, &minor);
        std::cout << "prismora " << major << "." << minor << "\n";
        return kExitOk;
    }
    if (app.get_subcommands().empty()) {
        std::cerr << "prismora: a command is required: " << commandNames()
                  << " (see prismora --help)\n";
        return kExitUsage;
    }

    try {
        const CLI::App* chosen = app.get_subcommands().front();
        for (Entry& e : entries) {
            if (e.app != chosen) continue;
            e.command->checkOptions();
            const Context ctx = prepare(e.common);
            return e.command->run(ctx);
        }
        return kExitUsage;
    } catch (const CliError& e) {
        Console::out().flush();
        std::cerr << "prismora: " << e.what() << "\n";
        return e.exitCode();
    } catch (const std::exception& e) {
        Console::out().flush();
        std::cerr << "prismora: internal error: " << e.what() << "\n";
        return kExitFailed;
    }
}

}  // namespace prismora::cli
