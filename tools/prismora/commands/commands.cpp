#include "prismora/commands/commands.h"

#include "PrismoraSDK.h"
#include "prismora/commands/command.h"
#include "prismora/system/console.h"
#include "prismora/system/status.h"

#include <CLI/CLI.hpp>

#include <algorithm>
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
    X(kServeCommand)           \
    X(kPublishCommand)         \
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
    "found problems, 17 unknown status, 18 no values, 19 no such channel on the\n"
    "model, 20 a setting changed since the blank.";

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

// Edit distance between two words (insertions, deletions, substitutions).
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The candidate nearest to `word`, when it is near enough to be a typing
// slip (or `word` is a prefix of it); "" otherwise.
std::string nearest(const std::string& word, const std::vector<std::string>& candidates) {
    std::string best;
    size_t bestDistance = std::max<size_t>(2, word.size() / 3) + 1;
    for (const std::string& c : candidates) {
        const size_t d = c.rfind(word, 0) == 0 && word.size() >= 3 ? 1 : editDistance(word, c);
        if (d < bestDistance) {
            best = c;
            bestDistance = d;
        }
    }
    return best;
}

std::vector<std::string> optionNames(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::Option* o : app.get_options()) {
        for (const std::string& n : o->get_lnames()) names.push_back("--" + n);
        for (const std::string& n : o->get_snames()) names.push_back("-" + n);
    }
    return names;
}

// The message for arguments the command line does not know: the first
// unknown word or option, with the nearest command or option when there
// is one.
std::string unknownArgumentMessage(CLI::App& app, const CLI::App* chosen) {
    const std::vector<std::string> rest = chosen ? chosen->remaining() : app.remaining();
    std::vector<std::string> commands;
    for (const CommandInfo* info : kCommands) commands.emplace_back(info->name);
    if (!chosen) {
        // No command was recognised: the word that is nearest to one is
        // the mistyped command.
        for (const std::string& arg : rest) {
            if (arg.rfind("-", 0) == 0) continue;
            const std::string near = nearest(arg, commands);
            if (!near.empty())
                return "unknown command \"" + arg + "\"; did you mean " + near + "?";
        }
    }
    for (const std::string& arg : rest) {
        if (arg.rfind("-", 0) == 0 && arg.size() > 1) {
            const std::string name = arg.substr(0, arg.find('='));
            const std::string near = nearest(name, optionNames(chosen ? *chosen : app));
            return "unknown option " + name + (chosen ? std::string(" for ") + chosen->get_name() : "") +
                   (near.empty() ? "" : "; did you mean " + near + "?");
        }
    }
    for (const std::string& arg : rest) {
        if (chosen) return "unexpected argument \"" + arg + "\" for " + chosen->get_name();
        const std::string near = nearest(arg, commands);
        return "unknown command \"" + arg + "\"" + (near.empty() ? "" : "; did you mean " + near + "?");
    }
    return "unexpected arguments";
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
    } catch (const CLI::ExtrasError&) {
        const CLI::App* chosen = nullptr;
        for (const Entry& e : entries)
            if (e.app->parsed()) chosen = e.app;
        std::cerr << "prismora: " << unknownArgumentMessage(app, chosen) << " (see prismora "
                  << (chosen ? chosen->get_name() + " " : std::string()) << "--help)\n";
        return kExitUsage;
    } catch (const CLI::ParseError& e) {
        std::cerr << "prismora: " << e.what() << " (see prismora --help)\n";
        return kExitUsage;
    }
    if (version) {
        int major = 0, minor = 0;
        Spec_GetDLLVersion(&major, &minor);
        std::cout << "prismora " << PRISMORA_TOOL_VERSION << ", library PrismoraSDK " << major << "."
                  << minor << "\n";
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
