// The prismora command line: subcommands, options and what each one does.
#pragma once

namespace prismora::cli {

// Parses the arguments, runs the command and returns the exit code.  All
// failures end here with one line on stderr ("prismora: ...").
int runCli(int argc, char** argv);

}  // namespace prismora::cli
