#include "prismora/commands/commands.h"

int main(int argc, char** argv) { return prismora::cli::runCli(argc, argv); }
