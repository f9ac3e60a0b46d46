#pragma once

#include "Cli.h"

namespace kx40::cli {

// The process around runCli: standard streams, the terminal question,
// the interrupt (os_signals.h), and the trace.  `tune` may adjust the environment (the
// simulated program's bench needs).
int programMain(int argc, char **argv, const char *name, void (*tune)(CliEnv &) = nullptr);

} // namespace kx40::cli
