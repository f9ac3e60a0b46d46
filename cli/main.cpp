// kx40: the command line on real converters (libftdi1).

#include "Program.h"
#include "Trace.h"

int main(int argc, char **argv)
{
    return kx40::cli::programMain(argc, argv, "kx40", [](kx40::cli::CliEnv &env) {
        env.startTrace = kx40::cli::traceStart;
        env.stopTrace = kx40::cli::traceStop;
    });
}
