// Parallel update: `kx40-sim update` of the demo firmware on 8 simulated
// units at once, against the same update on one unit alone, both on the real
// clock with the simulated line and device times.  One unit's time is the
// bound: units on their own converters should not wait for each other.
// Prints both wall times, wall / bound, and the program's CPU time per unit.

#include "LineBound.h"
#include "exec_program.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kRuns = 3;
constexpr int kUnits = 8;
constexpr double kTargetRatio = 1.10;
constexpr double kTargetCpuShare = 0.05;

struct Outcome {
    int status = -1;
    double wallS = 0;
    double cpuS = 0;
};

// Runs kx40-sim with `units` simulated units; output goes nowhere.
Outcome runSim(int units, const std::vector<std::string> &args)
{
    Outcome o;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        setenv("KX40_SIM_UNITS", std::to_string(units).c_str(), 1);
        execProgram(KX40_SIM, args);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) < 0)
        return o;
    o.wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.cpuS = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return o;
}

} // namespace

int main()
{
    // The demo's flash update file, as a user of kx40-sim has it.
    const std::string path = KX40_DEMO_KXU;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        std::printf("Parallel update: no %s\n", path.c_str());
        return 1;
    }
    const auto size = size_t(in.tellg());

    std::printf("Parallel update:\n  kx40-sim update with the demo firmware (%zu-byte file), real clock,"
                " 38400 baud,\n  one thread per converter; %d units at once against one unit alone\n",
                size, kUnits);

    std::vector<double> ones, manys, ratios, shares;
    for (int run = 1; run <= kRuns; ++run) {
        const Outcome one = runSim(1, {"update", path, "KX4S0001", "--yes"});
        const Outcome many = runSim(kUnits, {"update", path, "--all", "--yes"});
        if (one.status != 0 || many.status != 0) {
            std::printf("  run %d: the update did not succeed (exit %d alone, %d with %d units)\n", run,
                        one.status, many.status, kUnits);
            return 1;
        }
        ones.push_back(one.wallS);
        manys.push_back(many.wallS);
        ratios.push_back(many.wallS / one.wallS);
        shares.push_back(many.cpuS / kUnits / many.wallS);
        std::printf("  run %d: one unit %.2f s; %d units %.2f s; wall / bound %.3f; CPU %.2f s = %.2f %%"
                    " of the wall time per unit\n",
                    run, one.wallS, kUnits, many.wallS, many.wallS / one.wallS, many.cpuS,
                    100 * shares.back());
    }

    const double ratio = kx40::bench::median(ratios);
    const double share = kx40::bench::median(shares);
    std::printf("  median of %d: one unit %.2f s (the bound); %d units %.2f s; wall / bound R %.3f"
                " (target <= %.2f): %s\n",
                kRuns, kx40::bench::median(ones), kUnits, kx40::bench::median(manys), ratio, kTargetRatio,
                ratio <= kTargetRatio ? "met" : "MISSED");
    std::printf("  host CPU (median) %.2f %% of the wall time per unit (target < %.0f %%): %s\n",
                100 * share, 100 * kTargetCpuShare, share < kTargetCpuShare ? "met" : "MISSED");
    return 0;
}
