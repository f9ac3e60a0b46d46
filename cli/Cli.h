#pragma once

// The `kx40` command line: list, show, set, save, apply, diff, history,
// restore, update, check, station, slots learn, report.
//
// The programs `kx40` and `kx40-sim` are thin: they fill a CliEnv from the
// process (streams, terminal, signals) and call runCli.  Tests call runCli
// directly on the simulated bench.

#include <atomic>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace kx40::cli {

enum ExitCode : int {
    kExitOk = 0,          // everything succeeded
    kExitFailed = 1,      // an operation on a unit failed
    kExitUsage = 2,       // bad command line, value or file; no unit touched
    kExitInterrupted = 130,
};

struct CliEnv {
    std::ostream *out = nullptr; // results (--json only here)
    std::ostream *err = nullptr; // messages and progress
    // Standard input is a terminal: a command that stops units may ask.
    bool interactive = false;
    // Standard error is a terminal: progress bars are redrawn in place.
    bool liveProgress = false;
    // Asks a yes/no question on the terminal; true only for yes.  An interrupt
    // while asking answers false with `interrupt` set.
    std::function<bool(const std::string &question)> ask;
    // The terminal's size as (columns, lines) for the live rows; empty, 80 x 24.
    std::function<std::pair<int, int>()> terminalSize;
    // Set by SIGINT/SIGTERM/SIGHUP.
    const std::atomic<bool> *interrupt = nullptr;
    // Units run one after the other instead of all at once (for a converter
    // library that cannot serve several threads).
    bool oneUnitAtATime = false;
    // Text goes to the streams from a thread of its own, so that a reader
    // that stops reading holds up no unit (the programs; tests read the
    // streams as they go and write them in place).
    bool outputThread = false;
    // station: the pause between two looks at the device list; empty, half a
    // second of real time.  Tests drive their bench from it.
    std::function<void()> stationPause;
    std::string programName = "kx40";
    // Opens the --trace file; empty when tracing is not built in.  Returns
    // false with the reason when the file can't be written.
    std::function<bool(const std::string &path, std::string &error)> startTrace;
    std::function<void()> stopTrace;
};

int runCli(const std::vector<std::string> &args, CliEnv &env);

// The window's warnings before a unit is stopped.
extern const char kConfigureWarning[];
extern const char kUpdateWarning[];

} // namespace kx40::cli
