// kx40-config-sim: the tool on the simulated demo bench, in real time.

#include "ConfigApp.h"
#include "Prompts.h"
#include "sim.h"

int main(int argc, char **argv)
{
    auto &bench = kx40::sim::Bench::instance();
    bench.setClock(kx40::sim::Bench::Clock::Real);
    bench.transcript.keep(0); // nothing reads it, and the window may stay open for days
    kx40::sim::buildDemoBench(bench);

    CConfigApp app(argc, argv);
    CQtPrompts prompts;
    app.InitInstance(prompts);
    return 0;
}
