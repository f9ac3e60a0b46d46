#pragma once

// What the commands share: the console, the unit list, the threads.

#include "Cli.h"
#include "Settings.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

class CUnitSession;

namespace kx40::cli {

// Whole lines to the two streams, from any thread.  While its writer runs,
// text is handed to a thread of its own, so a reader that stops reading (a
// paused pager, a stuck logger) holds up no unit; what piles up beyond a
// limit is dropped and counted.  A stream that failed once is tried again.
class Console {
public:
    static constexpr size_t kQueueLimit = 10000; // pieces of text waiting

    explicit Console(CliEnv &env) : m_env(env) {}
    ~Console() { stopWriter(); }
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    void out(const std::string &text);
    void err(const std::string &text);
    // A frame of live rows on standard error: `lines` lines, each ending in a
    // newline, drawn over the frame before it.  A frame not yet written when
    // the next comes is replaced by it.
    void frame(const std::string &text, size_t lines);
    // A unit's message; prefixed with its serial number when several run.
    void unitError(const std::string &serial, const std::string &text);
    void setPrefixSerials(bool on) { m_prefix = on; }
    bool prefixSerials() const { return m_prefix; }
    std::string unitText(const std::string &serial, const std::string &text) const;
    CliEnv &env() { return m_env; }

    void startWriter();
    void stopWriter(); // writes what waits, then returns

private:
    struct Piece {
        std::ostream *stream;
        std::string text;
    };
    void put(std::ostream *stream, std::string text);
    void write(const Piece &piece, size_t frameLines); // with m_writeMutex held
    void writerLoop();

    CliEnv &m_env;
    bool m_prefix = false;
    std::mutex m_mutex; // the queue
    std::condition_variable m_wake;
    std::deque<Piece> m_queue;
    std::optional<std::pair<std::string, size_t>> m_frame; // the newest frame, not yet written
    size_t m_dropped = 0;
    bool m_stop = false;
    std::thread m_writer;
    std::mutex m_writeMutex; // the streams
    size_t m_frameLines = 0; // of the frame on the screen, with nothing below it
};

bool interrupted(const CliEnv &env);

// Serial numbers the command named (or every attached unit for --all), and
// which of them this user may not open.  Filled before any unit is touched.
struct UnitSet {
    std::vector<std::string> serials;
    std::map<std::string, bool> noPermission;
};

// Checks the serials' form (6 to 10 characters) and lists the attached units;
// unless told otherwise, every named unit must be attached.  kExitOk, or the
// exit code with the message already shown.
int resolveUnits(Console &con, const std::vector<std::string> &named, bool all, UnitSet &units,
                 bool namedMustBeAttached = true);

// Asks before stopping units on a terminal; without one, --yes is required.
// kExitOk to go on, else the exit code.
int confirmStop(Console &con, bool yes, const char *warning);

// Opens the unit and enters its bootloader.  On failure `message` holds the
// text to show: the no-permission text, "Can't open KX40 unit!" or
// `enterLead` followed by the loader's text.
bool startUnit(CUnitSession &session, const UnitSet &units, const std::string &serial,
               const std::string &enterLead, std::string &message);

// Writes a plan's bytes in order (the unit in its bootloader, its stored image
// in session.config().image), calling `written` after each.  The change is
// recorded in the configuration history under `source` first: without that
// record nothing is written.  Once begun, a plan is written to its end: a unit
// never holds half a profile because of an interrupt.  kExitOk (`message`
// then holds a warning, or nothing), or kExitFailed with the text in
// `message`.
int writePlanBytes(CUnitSession &session, const Plan &plan, const std::string &source, std::string &message,
                   const std::function<void(const Write &)> &written = {});

// A plan's changes as lines "  key: old → new" (with the mode of a byte of
// the other mode).
std::string planLines(const Plan &plan);

// Opens, enters and reads the stored image; false with the message shown.
bool readUnit(Console &con, CUnitSession &session, const UnitSet &units, const std::string &serial,
              ConfigImage &stored);
// Lets the unit run its firmware again; false, said, when it could not be.
bool releaseUnit(Console &con, CUnitSession &session, const std::string &serial);

// Runs job(i) for every unit, one thread per unit, and waits; `tick` runs on
// the calling thread about every 100 ms and whenever a unit finishes.
void runUnits(CliEnv &env, size_t count, const std::function<void(size_t)> &job,
              const std::function<void()> &tick = {});

double secondsSince(std::chrono::steady_clock::time_point start);
std::string trimEnd(std::string text);

int cmdUpdate(Console &con, const std::string &file, const std::vector<std::string> &serials, bool all,
              bool verify, bool yes);
int cmdCheck(Console &con, const std::vector<std::string> &serials, bool yes);
int cmdDiff(Console &con, const std::vector<std::string> &args, bool json, bool yes);
int cmdHistory(Console &con, const std::string &serial, bool json);
int cmdRestore(Console &con, const std::string &serial, int entry, bool dryRun, bool yes);

struct StationJob {
    std::string update; // flash update file, or empty
    std::string apply;  // profile, or empty
    std::string log;    // JSON Lines log, or empty
    std::string slots;  // slots file, or empty: every port
    int slotAlarm = 3;  // failures in a row on one slot that raise its alarm
    int retries = 0;    // more attempts for a failure a new attempt may cure
    bool verify = false;
    bool yes = false;
    std::string jobFile;  // take the job from this file (update, apply, verify, retries, slots)
    std::string saveJob;  // write the job to this file and stop
    std::string station;  // the records' station; empty: the host name
    std::string operatorName; // the records' operator; empty: the login name
    std::string db;       // PostgreSQL connection URI the records also go to, or empty
    std::string http;      // serve the station's page on [ADDRESS:]PORT; empty: no page
    std::string httpToken; // the file holding the page's token; empty: loopback only
};
int cmdStation(Console &con, const StationJob &job);

struct ReportOptions {
    std::vector<std::string> journals; // the station's JSON Lines journals
    std::string db;                     // or the shared database (a PostgreSQL URI)
    std::string since, until;           // UTC times as given; empty: open
    std::string station;                // only this station's records
    std::string format = "text";        // text, csv, json or html
    std::string output;                 // the file to write; empty: standard output
};
int cmdReport(Console &con, const ReportOptions &options);

} // namespace kx40::cli
