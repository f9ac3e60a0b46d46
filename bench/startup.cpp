// Start-up: from spawning the program to its main window painted, and its
// peak memory, for kx40-config-sim beside a bare Qt dialog built the same
// way.  Each run is a fresh process on the offscreen platform; both programs
// quit by themselves once their window has been painted.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "LineBound.h" // median

// Declared here so that runOnce can copy this process's environment into each child's.
extern char **environ;

namespace {

// Measured runs per program: main makes kRuns + 1 passes and throws away the first, so each
// program is spawned 8 times and 7 samples go into each median.
constexpr int kRuns = 7;
// Cap on both the time and the memory ratio, sim over bare dialog: for example a median of 300 ms
// against 200 ms gives 1.50, which is met, and 301 ms against 200 ms gives 1.505, which is missed.
constexpr double kTarget = 1.5;

// ok becomes true only when the child was spawned, printed a readable "shown" line, was reaped and
// exited with status 0; on any other path the times and RSS stay zero.
struct Sample {
    bool ok = false;
    double shownMs = 0; // spawn until the window was painted
    double exitMs = 0;  // spawn until the process was reaped
    // Taken from ru_maxrss of the reaped child, and printed as KB.
    long maxRssKb = 0;
};

// Spawns the program with its stdout on a pipe and its stderr on /dev/null, reads stdout to EOF,
// reaps the child with wait4 for its resource usage, and then parses "shown N" from what it
// printed.
Sample runOnce(const char *program)
{
    Sample s;
    // The environment as it is, with the platform set to offscreen.
    std::vector<std::string> env;
    // Drops any QT_QPA_PLATFORM the parent has, so the child sees only the offscreen entry
    // appended below; 16 is the length of the prefix.
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0)
            env.emplace_back(*e);
    env.emplace_back("QT_QPA_PLATFORM=offscreen");
    // envp points into the strings held by env, so env must stay alive and unchanged until
    // posix_spawn has returned.
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0)
        return s;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child the write end becomes stdout, and then both pipe descriptors are closed, so the
    // only writer left is the child's stdout.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    // Qt's notes about the offscreen platform would drown the figures.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char *argv[] = {const_cast<char *>(program), nullptr};

    // Taken just before the spawn, so both figures include process creation and loading.
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must be closed, or the read loop below would never see
    // EOF.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return s;
    }
    std::string text;
    char buf[256];
    // Reads until EOF, which comes once every holder of the write end has closed it; a read error
    // also ends the loop.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    rusage usage{};
    // wait4 rather than waitpid, so that this child's own rusage, with its peak RSS, comes back
    // with its status.
    if (wait4(pid, &status, 0, &usage) != pid)
        return s;
    const auto t1 = std::chrono::steady_clock::now();

    long long shownNs = 0;
    // Only the first "shown " in the output counts; if it is missing or not followed by an
    // integer, the sample fails.
    const size_t at = text.find("shown ");
    if (at == std::string::npos || std::sscanf(text.c_str() + at, "shown %lld", &shownNs) != 1)
        return s;
    const long long t0Ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
    // The child's figure is read as nanoseconds on the same steady clock as t0: for example 1 000
    // 250 000 000 ns less a t0 of 1 000 000 000 000 ns gives 250.0 ms.
    s.shownMs = double(shownNs - t0Ns) / 1e6;
    s.exitMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    s.maxRssKb = usage.ru_maxrss;
    // A signal or a nonzero exit makes the sample fail, even when the window was reported shown.
    s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return s;
}

struct Figures {
    double shownMs = 0;
    double exitMs = 0;
    double maxRssKb = 0;
};

} // namespace

int main()
{
    // Index 0 is the program under test and index 1 the yardstick; the ratios below divide entry 0
    // by entry 1.
    const char *programs[2] = {KX40_STARTUP_SIM, KX40_STARTUP_BARE};
    const char *names[2] = {"kx40-config-sim", "bare Qt dialog"};

    std::printf("Start-up: spawn to main window painted, and peak memory (max RSS),\n"
                "  separate processes on the offscreen platform, Release build, %d runs each"
                " after one warm-up, alternating\n",
                kRuns);
    std::vector<double> shown[2], exited[2], rss[2];
    // Run 0 is the warm-up. Inside each run the two programs take turns, so drift in the machine's
    // load falls on both alike.
    for (int run = 0; run <= kRuns; ++run) {
        for (int p = 0; p < 2; ++p) {
            const Sample s = runOnce(programs[p]);
            // A failure aborts the whole benchmark, including a failure in the warm-up run.
            if (!s.ok) {
                std::printf("  %s did not show its window and quit (%s)\n", names[p],
                            programs[p]);
                return 1;
            }
            if (run == 0)
                continue; // warm-up: libraries and fonts into the page cache
            shown[p].push_back(s.shownMs);
            exited[p].push_back(s.exitMs);
            rss[p].push_back(double(s.maxRssKb));
            std::printf("  run %d %-16s shown %7.1f ms, exited %7.1f ms, max RSS %6ld KB\n", run,
                        names[p], s.shownMs, s.exitMs, s.maxRssKb);
        }
    }

    Figures f[2];
    for (int p = 0; p < 2; ++p) {
        f[p] = {kx40::bench::median(shown[p]), kx40::bench::median(exited[p]),
                kx40::bench::median(rss[p])};
        std::printf("  %-16s (median) shown %7.1f ms, max RSS %8.0f KB\n", names[p],
                    f[p].shownMs, f[p].maxRssKb);
    }
    // A ratio of the two medians, not a median of per-run ratios.
    const double timeRatio = f[0].shownMs / f[1].shownMs;
    const double memRatio = f[0].maxRssKb / f[1].maxRssKb;
    std::printf("  time to shown: %.1f ms / %.1f ms = %.2f (target <= %.1f): %s\n", f[0].shownMs,
                f[1].shownMs, timeRatio, kTarget, timeRatio <= kTarget ? "met" : "MISSED");
    std::printf("  peak memory:   %.0f KB / %.0f KB = %.2f (target <= %.1f): %s\n",
                f[0].maxRssKb, f[1].maxRssKb, memRatio, kTarget,
                memRatio <= kTarget ? "met" : "MISSED");
    return 0;
}
