// kx40-config-sim for the start-up benchmark: the demo program's main, plus
// the probe that ends it once the main window has been painted.

#include "ConfigApp.h"
#include "Prompts.h"
#include "ShownProbe.h"
#include "sim.h"

int main(int argc, char **argv)
{
    auto &bench = kx40::sim::Bench::instance();
    bench.setClock(kx40::sim::Bench::Clock::Real);
    kx40::sim::buildDemoBench(bench);

    CConfigApp app(argc, argv);
    kx40::bench::installShownProbe(app);
    CQtPrompts prompts;
    app.InitInstance(prompts);
    return 0;
}
