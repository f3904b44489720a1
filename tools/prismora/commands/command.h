// One subcommand of the tool.  A command is one file, cmd_<name>.cpp, that
// defines its CommandInfo, and one line in the table of commands.cpp.
#pragma once

#include "prismora/run/context.h"

#include <CLI/CLI.hpp>

#include <memory>

namespace prismora::cli {

class Command {
public:
    virtual ~Command() = default;
    // Declares the command's own options on its subcommand; the common
    // options (--simulate, --log, ...) are added after them by the table.
    virtual void addOptions(CLI::App& cmd) = 0;
    // Checks what needs no instrument, so bad input is reported before any
    // device work.  Throws CliError.
    virtual void checkOptions() {}
    // Runs the command; returns the exit code or throws CliError.
    virtual int run(const Context& ctx) = 0;
};

struct CommandInfo {
    const char* name;         // "spectrum"
    const char* description;  // one line for --help
    std::unique_ptr<Command> (*make)();
};

// Makes a command of type T for CommandInfo::make.
template <typename T>
std::unique_ptr<Command> makeCommand() {
    return std::make_unique<T>();
}

}  // namespace prismora::cli
