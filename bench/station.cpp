// Station: `kx40-sim station --update` with a 64 KB firmware while a schedule
// plugs 8 simulated units in, 2 s apart, on the real clock with the simulated
// line and device times.  The bound is the last plug time plus one unit's
// update alone (`kx40-sim update` of the same file): a unit should not wait
// for the others, nor long for the station to notice it.  Prints the wall
// time until the last unit's log record, the bound, wall / bound, and the
// program's CPU time.

#include "KxuPack.h"
#include "LineBound.h"
#include "exec_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRuns = 3;
constexpr int kUnits = 8;
// With 8 units the plugs happen at 0, 2, … 14 s, so lastPlug in main is 14 s.
constexpr double kPlugEveryS = 2.0;
// Allowed wall / bound: for example 14 s of plugging plus a 20 s single update gives a 34 s bound,
// so the wall time may reach 35.7 s.
constexpr double kTargetRatio = 1.05;
// How long station() polls the log before giving up; after that the run still gets stopped and
// counted, and fails unless all units logged ok.
constexpr double kWaitLimitS = 600;

using Clock = std::chrono::steady_clock;

// User plus system time of a reaped child, adding the seconds and the microseconds separately: 1 s
// 600000 µs user and 0 s 500000 µs system give 2.1 s.
double cpuSeconds(const rusage &u)
{
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Forks; the child points all three standard streams at /dev/null and applies env as name/value
// pairs before executing KX40_SIM with args. The parent gets the pid, or -1 if fork failed.
pid_t spawn(const std::vector<std::string> &env, const std::vector<std::string> &args)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        // Both variables are cleared first, so a setting in the benchmark's own environment can't
        // leak into a run that sets only the other one.
        unsetenv("KX40_SIM_UNITS");
        unsetenv("KX40_SIM_SCHEDULE");
        // Entries are read as pairs (name, value); a trailing odd entry is ignored.
        for (size_t i = 0; i + 1 < env.size(); i += 2)
            setenv(env[i].c_str(), env[i + 1].c_str(), 1);
        execProgram(KX40_SIM, args);
    }
    return pid;
}

// One unit updated alone: the wall time of the whole program.
double oneUnit(const std::string &kxu)
{
    // The clock runs across spawn, update and exit, so the program's own start-up and shutdown are
    // inside the bound.
    const auto t0 = Clock::now();
    const pid_t pid = spawn({"KX40_SIM_UNITS", "1"}, {"update", kxu, "KX4S0001", "--yes"});
    int status = 0;
    // Returns -1 if fork or waitpid failed, or if the child did not exit normally with code 0.
    if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct StationRun {
    bool ok = false;
    double wallS = 0; // until the last unit's record is in the log
    double cpuS = 0;
    int okUnits = 0;
};

// Builds a JSON plug schedule and starts the station with it. It then polls the log every 10 ms
// until the log holds kUnits lines or the time limit passes, stops the station with SIGINT, and
// counts the ok results.
StationRun station(const std::string &kxu, const std::string &log)
{
    StationRun r;
    // Clears the previous run's log, so its lines can't end this run's polling early or be counted
    // again.
    std::filesystem::remove(log);
    std::ostringstream schedule;
    schedule << "[";
    for (int i = 0; i < kUnits; ++i) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "KX4B%04d", i + 1);
        // For i = 1 this appends , {"at": 2, "plug": "KX4B0002"}; the serials run from KX4B0001 to
        // KX4B0008.
        schedule << (i ? ", " : "") << "{\"at\": " << i * kPlugEveryS << ", \"plug\": \"" << serial << "\"}";
    }
    schedule << "]";

    const auto t0 = Clock::now();
    const pid_t pid = spawn({"KX40_SIM_SCHEDULE", schedule.str()}, {"station", "--update", kxu, "--log", log, "--yes"});
    if (pid < 0)
        return r;
    std::string text;
    // The log is reopened and read whole on each pass; the run counts as done once the text holds
    // at least kUnits newlines, one record per unit.
    while (std::chrono::duration<double>(Clock::now() - t0).count() < kWaitLimitS) {
        std::ifstream in(log);
        std::ostringstream s;
        s << in.rdbuf();
        text = s.str();
        if (std::count(text.begin(), text.end(), '\n') >= kUnits)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Taken before the interrupt, so the station's shutdown is not part of the wall time.
    r.wallS = std::chrono::duration<double>(Clock::now() - t0).count();
    // The station is ended by SIGINT once every unit has a record.
    kill(pid, SIGINT);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0)
        return r;
    r.cpuS = cpuSeconds(usage);
    // Counts every occurrence of "result":"ok" in the last text read; each search resumes one
    // character past the previous match.
    for (size_t at = text.find("\"result\":\"ok\""); at != std::string::npos; at = text.find("\"result\":\"ok\"", at + 1))
        ++r.okUnits;
    // A run succeeds only if the station exited normally with code 130 after the SIGINT and all 8
    // units logged ok.
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 130 && r.okUnits == kUnits;
    return r;
}

} // namespace

int main()
{
    // 64 KB: four full 16 KB segments from the packer.
    std::vector<kxu::SegmentSpec> segments;
    // Four segments of kCodeAreaSize bytes at bases 0x0000, 0x4000, 0x8000 and 0xC000. The byte
    // pattern (i*31 + s*7 + 1) mod 256 makes each segment differ: byte 0 is 1, 8, 15, 22.
    for (int s = 0; s < 4; ++s) {
        std::vector<uint8_t> data(kxu::kCodeAreaSize);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uint8_t(i * 31 + s * 7 + 1);
        segments.push_back({uint16_t(s * 0x4000), uint8_t(s + 1), data});
    }
    const auto file = kxu::buildFlashFile(segments);
    // The process id in the directory name keeps concurrent benchmark runs from sharing files.
    const auto dir = std::filesystem::temp_directory_path() / ("kx40-bench-station-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string kxu = (dir / "fw64k.kxu").string(), log = (dir / "station.log").string();
    std::ofstream(kxu, std::ios::binary).write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));

    const double lastPlug = (kUnits - 1) * kPlugEveryS;
    std::printf("Station:\n  kx40-sim station --update with a 64 KB firmware (%zu-byte file), real clock, 38400 baud;\n"
                "  %d units plugged in %.0f s apart; bound = last plug (%.0f s) + one unit's update alone\n",
                file.size(), kUnits, kPlugEveryS, lastPlug);

    std::vector<double> walls, bounds, ratios, cpus;
    for (int run = 1; run <= kRuns; ++run) {
        // Each run measures a fresh single-unit update before the station run, and builds that
        // run's bound from it.
        const double one = oneUnit(kxu);
        const StationRun s = station(kxu, log);
        // The temporary directory is removed on failure as well, before exit 1.
        if (one < 0 || !s.ok) {
            std::printf("  run %d: did not succeed (one unit %s; station %d of %d units ok)\n", run,
                        one < 0 ? "failed" : "ok", s.okUnits, kUnits);
            std::filesystem::remove_all(dir);
            return 1;
        }
        const double bound = lastPlug + one;
        walls.push_back(s.wallS);
        bounds.push_back(bound);
        ratios.push_back(s.wallS / bound);
        cpus.push_back(s.cpuS);
        std::printf("  run %d: one unit %.2f s; wall %.2f s; bound %.2f s; wall / bound %.3f; host CPU %.2f s\n", run,
                    one, s.wallS, bound, s.wallS / bound, s.cpuS);
    }
    std::filesystem::remove_all(dir);

    // A median of the per-run ratios, so that each ratio pairs a wall time with the bound from its
    // own run.
    const double ratio = kx40::bench::median(ratios);
    std::printf("  median of %d: wall %.2f s; bound %.2f s; wall / bound R %.3f (target <= %.2f): %s\n", kRuns,
                kx40::bench::median(walls), kx40::bench::median(bounds), ratio, kTargetRatio,
                ratio <= kTargetRatio ? "met" : "MISSED");
    // The CPU share is the median CPU time over the median wall time, as a percentage.
    std::printf("  host CPU (median) %.2f s for %d units, %.2f %% of the wall time\n", kx40::bench::median(cpus),
                kUnits, 100 * kx40::bench::median(cpus) / kx40::bench::median(walls));
    return 0;
}
