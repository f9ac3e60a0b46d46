#pragma once

// One unit's job as every front end of the command line follows it: `update`,
// `apply` and `station` run units through the same job and show the same
// model.  The unit's thread writes it; views read the live fields from other
// threads, and the outcome once `finished` is set.

#include "CliInternal.h"
#include "UpdateEngine.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kx40::cli {

// Where a unit's job is.  Within Update the engine's own step says more.
enum class Stage : int { Waiting, Connect, Read, Update, Apply, Check, Restart, Finished };

enum class Outcome { Running, Ok, Failed, Released, Skipped };

// The word for an outcome in tables, lines and records: "ok", "failed",
// "released", "skipped".
const char *outcomeWord(Outcome outcome);

// Why a job failed, set where it failed.  It decides whether a new attempt
// may cure the failure, never the message's wording.
enum class FailureKind {
    None,
    Exchange, // an exchange with the unit failed (no answer, a damaged reply, a refused record)
    Open,     // the converter could not be opened: held elsewhere, gone, or no permission
    Gone,     // the unit left the bus
    Identity, // the controller is not a KX40's
    Imposed,  // a setting the unit's DIP switches impose
    Refused,  // a setting that is not for this unit
    Internal, // the program itself failed
};

// Only an exchange that went wrong may go right on a new attempt.
bool curable(FailureKind kind);

struct StepTime {
    std::string step;
    double seconds = 0;
};

struct UnitRun {
    explicit UnitRun(std::string s = {}) : serial(std::move(s)) {}

    std::string serial;
    int slot = 0;         // the station's slot it is in; 0: no slots
    std::string location; // the USB port, "1-1.3"; empty if not known
    // When its job began; set by the job's thread, read by views.
    std::atomic<std::chrono::steady_clock::time_point> start{std::chrono::steady_clock::now()};
    // The record's: a unique id (set by whoever keeps the record) and the
    // wall-clock times the job began and ended.
    std::string id;
    std::chrono::system_clock::time_point started, ended;

    // Live.
    std::atomic<Stage> stage{Stage::Waiting};
    std::atomic<int> engineStep{-1}; // IUpdateReport::Step while in Update
    std::atomic<int> segment{0};
    std::atomic<int> end{0};      // the bar: 0..end, position absolute
    std::atomic<int> position{0};
    std::atomic<bool> erasing{false}; // from the erase on an interrupt waits for the end
    std::atomic<bool> finished{false};
    // An earlier attempt changed the unit: an interrupt no longer lets it go
    // unfinished as if untouched.
    bool changedBefore = false;

    // The outcome, written before `finished`.
    Outcome outcome = Outcome::Running;
    std::string failedStep; // empty unless failed
    std::string message;    // why, on one or more lines
    FailureKind failureKind = FailureKind::None;
    double seconds = 0;     // every attempt's time
    std::atomic<int> attempts{1}; // the views show it while the job runs
    // Each failed attempt's "step: message" (one line), the last one's too.
    std::vector<std::string> attemptMessages;
    std::vector<StepTime> steps; // each step the last attempt began, with how long it took
    // The stored configuration as read before the job (by the first attempt)
    // and after it (only after a success); empty when not read.
    std::optional<ConfigImage> imageBefore, imageAfter;
    size_t settingsWritten = 0;
    std::vector<Write> planned; // the settings' plan, once made

    // The step's name as every view shows it: "connect", "erase",
    // "program segment 2", "apply", ...; "waiting" before the first.
    std::string stepText() const;
    // The bar's percentage, 0 to 100.
    int percent() const;
    double elapsed() const;
};

// The name of a step, the one place that names them.
std::string stepText(Stage stage, int engineStep, int segment);

// The unit's job: connect, then each part asked for, then release.  Without a
// part, nothing of it touches the unit.
struct JobSpec {
    const kxu::FlashImage *image = nullptr;         // update the firmware
    const std::vector<Assignment> *profile = nullptr; // then write these settings
    // Or bring the configuration back to this image, byte for byte.
    const ConfigImage *restore = nullptr;
    // Plan the settings, then write nothing (the plan in UnitRun::planned).
    bool dryRun = false;
    // Who writes, in the configuration history.
    std::string historySource = "apply";
    bool verify = false;
    // A failed job runs again from the start up to this many more times, when
    // a new attempt may cure the failure.
    int retries = 0;
    // Read the configuration first and check it after (the station's record).
    bool readAround = false;
    // The lead of a failed bootloader entry: "Can't connect to KX40\n" or
    // "Can't read configuration:\n".
    std::string enterLead = "Can't connect to KX40\n";
};

// What a job tells as it goes; every callback runs on the unit's thread.
struct JobHooks {
    std::function<void(UnitRun &)> stepStarted;
    // From the erase on an interrupt waits: said once, when it comes.
    std::function<void(UnitRun &)> interruptWaits;
    // An attempt failed and the job starts again: the run still holds the
    // failure (failedStep, message, attempts: the number of that attempt).
    std::function<void(UnitRun &)> attemptFailed;
};

// Runs the job on one unit until it is released and fills `run`'s outcome;
// never throws.  `interrupt` stops it before the erase and before the first
// configuration write, never between them and the end.
void runUnitJob(const JobSpec &spec, const UnitSet &units, const std::atomic<bool> *interrupt, UnitRun &run,
                const JobHooks &hooks = {});

// A message on one line: its line breaks become single spaces.
std::string oneLine(const std::string &text);

// Text that is valid UTF-8: every byte that is not part of a valid sequence
// becomes the four characters \xHH (upper-case hex).
std::string utf8Safe(const std::string &text);

} // namespace kx40::cli
