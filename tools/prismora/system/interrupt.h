// Ctrl-C (SIGINT) and SIGTERM while a command runs.  The first signal is
// noted and the command stops at its next step: a calibration or a
// measurement switches the light back on, the instrument is terminated
// (the Instrument's destructor) and the tool exits with kExitCancelled (15).
// A library call under way is let finish, so the instrument is never left
// half-way through a command.  A second signal ends the tool at once.
#pragma once

namespace prismora::cli {

// Installs the handlers (no SA_RESTART: a prompt's read returns at once).
void catchInterrupts();
bool interrupted();
// Throws CliError (kExitCancelled) once a signal came.
void throwIfInterrupted();

}  // namespace prismora::cli
