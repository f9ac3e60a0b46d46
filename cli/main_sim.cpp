// kx40-sim: the command line on the simulated demo bench, in real time.
//
// For demos, tests and benchmarks only (the real program has none of this):
// KX40_SIM_UNITS=N replaces the demo bench with N units, KX4S0001 and on,
// each running firmware 4.8 in PGN mode with every DIP switch ON.

#include "Program.h"
#include "Trace.h"
#include "sim.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool buildUnitsBench(kx40::sim::Bench &bench, const char *count)
{
    char *end = nullptr;
    const long n = std::strtol(count, &end, 10);
    if (end == count || *end || n < 0 || n > 64)
        return false;
    for (long i = 1; i <= n; ++i) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "KX4S%04ld", i);
        bench.addUnit(serial, "KX40").fillEeprom(
            {0x48, 0x00, 0x00, 0x00, 0x01, 11, 1, 0, 25, 33, 41, 52, 23, 32, 49, 3});
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    auto &bench = kx40::sim::Bench::instance();
    bench.setClock(kx40::sim::Bench::Clock::Real);
    if (const char *units = std::getenv("KX40_SIM_UNITS")) {
        if (!buildUnitsBench(bench, units)) {
            std::fprintf(stderr, "kx40-sim: KX40_SIM_UNITS must be a number of units, 0 to 64\n");
            return 2;
        }
    } else {
        kx40::sim::buildDemoBench(bench);
    }
    return kx40::cli::programMain(argc, argv, "kx40-sim", [](kx40::cli::CliEnv &env) {
        env.startTrace = kx40::cli::traceStart;
        env.stopTrace = kx40::cli::traceStop;
    });
}
