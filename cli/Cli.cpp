/*
 * Implements the command-line tool. runCli builds a CLI11 parser for the subcommands, parses the
 * arguments, optionally starts a trace and a background output writer, runs exactly one command
 * function, then stops both and turns an interrupt into the exit code. All text goes through
 * Console: it writes directly under a write mutex, or queues text for a writer thread, and it
 * redraws a progress frame on standard error with terminal cursor codes. The configuration
 * commands share one order of calls: resolveUnits checks serial numbers against the attached
 * converters, confirmStop asks before a unit is stopped, and startUnit and readUnit open the unit,
 * enter it and read its image. After that, writePlanBytes writes through the recorded history and
 * releaseUnit closes the session. Commands for several units run one thread per unit through
 * runUnits.
 */
#include "Cli.h"
#include "CliInternal.h"
#include "ConfigHistory.h"
#include "Database.h"
#include "Slots.h"
#include "TextFile.h"
#include "Profile.h"
#include "Settings.h"
#include "UnitList.h"
#include "UnitRun.h"
#include "UnitSession.h"
#include "version.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "os_files.h"
#include "os_signals.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <thread>


namespace kx40::cli {

// confirmStop shows this question through env.ask before a configuration command stops a unit;
// claimUnit and cmdApply pass it.
const char kConfigureWarning[] =
    "WARNING!\n\nThe KX40 will stop working while configuring it.\n\nDo you want to continue?";
// The same question for a firmware update; unlike the messages below it is outside the unnamed
// namespace.
const char kUpdateWarning[] =
    "WARNING!\n\nThe KX40 will stop working while updating its flash memory.\n\nDo you want to continue?";

namespace {

constexpr const char kCantOpen[] = "Can't open KX40 unit!";
constexpr const char kCantRead[] = "Can't read configuration:\n";
constexpr const char kCantWrite[] = "Can't write configuration:\n";
constexpr const char kNoUnit[] = "No KX40 unit found!";
constexpr const char kCantLeave[] = "Can't leave the bootloader: ";
// Inclusive bounds checked by resolveUnits: a 6- or 10-character serial passes, while 5 or 11
// characters is a usage error.
constexpr size_t kMinSerial = 6, kMaxSerial = 10; // characters

} // namespace

// ---------------------------------------------------------------------------
// Console and shared helpers

void Console::out(const std::string &text) { put(m_env.out, text); }

// Adds a newline only when one is missing: "x" becomes "x\n", "x\n" stays as it is, and an empty
// text becomes "\n".
void Console::err(const std::string &text)
{
    put(m_env.err, text.empty() || text.back() != '\n' ? text + "\n" : text);
}

// Without a writer thread the text is written at once under m_writeMutex, so concurrent callers
// never interleave inside a piece. m_mutex is released first so a slow stream does not block
// callers that only want to queue. With a writer thread the call only queues the text and never
// blocks on a stalled output.
void Console::put(std::ostream *stream, std::string text)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_writer.joinable()) {
        lock.unlock();
        std::lock_guard<std::mutex> writing(m_writeMutex);
        write({stream, std::move(text)}, 0);
        return;
    }
    // The queue is bounded by kQueueLimit: further text is dropped and counted, and the writer
    // later reports the count instead.
    if (m_queue.size() >= kQueueLimit) {
        ++m_dropped;
        return;
    }
    m_queue.push_back({stream, std::move(text)});
    m_wake.notify_one();
}

// Frames go to standard error. While a writer runs, only the newest unwritten frame is kept,
// because emplace replaces any frame still pending. A slow terminal therefore skips intermediate
// frames instead of piling them up, and frames do not count against the queue limit.
void Console::frame(const std::string &text, size_t lines)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_writer.joinable()) {
        lock.unlock();
        std::lock_guard<std::mutex> writing(m_writeMutex);
        write({m_env.err, text}, lines);
        return;
    }
    m_frame.emplace(text, lines);
    m_wake.notify_one();
}

// Callers hold m_writeMutex, because m_frameLines is shared between all writes. A non-zero
// frameLines redraws: the cursor moves up by the previous frame's height, the new frame is
// written, and the screen is cleared below it. Example: after a 3-line frame, a 2-line frame sends
// ESC[3A, its text, then ESC[J, which erases the leftover third line.
void Console::write(const Piece &piece, size_t frameLines)
{
    std::ostream &s = *piece.stream;
    s.clear(); // a write that failed once (EAGAIN, a full disk) may go through now
    if (frameLines) {
        if (m_frameLines)
            s << "\x1b[" << m_frameLines << "A";
        s << piece.text << "\x1b[J" << std::flush; // \x1b[J: what a taller frame left
        m_frameLines = frameLines;
        return;
    }
    s << piece.text << std::flush;
    // Only plain text on standard error resets the frame height; text on standard output leaves it
    // unchanged.
    if (piece.stream == m_env.err)
        m_frameLines = 0; // the next frame goes below this text
}

// Does nothing if a writer already runs; clearing m_stop lets a writer start again after
// stopWriter.
void Console::startWriter()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_writer.joinable())
        return;
    m_stop = false;
    // The writer takes no signal: an interrupt goes to a thread that looks at
    // its flag (one that waits for text could hold it back indefinitely under a
    // runtime that defers signals to the next call it intercepts).
    m_writer = os::threadWithoutSignals([this] { writerLoop(); });
}

// m_stop is set under m_mutex and the thread is joined outside it, because the writer needs that
// mutex to drain. The writer returns only once nothing is pending, so no queued text is lost.
// After the join, put and frame fall back to direct writes.
void Console::stopWriter()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_writer.joinable())
            return;
        m_stop = true;
    }
    m_wake.notify_one();
    m_writer.join();
}

// Each round takes everything pending in one swap, so m_mutex is held only briefly while callers
// queue. The actual writing happens outside it, under m_writeMutex.
void Console::writerLoop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // m_dropped counts as work too, so a run of dropped texts is reported even when nothing
        // else arrives.
        m_wake.wait(lock, [this] { return m_stop || !m_queue.empty() || m_frame || m_dropped; });
        // The writer exits only when stop is set and nothing is left, never with text still
        // queued.
        if (m_queue.empty() && !m_frame && !m_dropped && m_stop)
            return;
        std::deque<Piece> pieces;
        pieces.swap(m_queue);
        auto frame = std::exchange(m_frame, std::nullopt);
        const size_t dropped = std::exchange(m_dropped, 0);
        lock.unlock();
        {
            std::lock_guard<std::mutex> writing(m_writeMutex);
            // Order matters: queued text first, then the dropped notice, then the frame, so the
            // frame is redrawn below the newest text.
            for (const Piece &p : pieces)
                write(p, 0);
            if (dropped)
                write({m_env.err, std::to_string(dropped) + " message(s) dropped: standard output or error "
                                                            "was not read\n"},
                      0);
            if (frame)
                write({m_env.err, frame->first}, frame->second);
        }
        lock.lock();
    }
}

// Adds the serial only when resolveUnits chose more than one unit, e.g. "123456: Can't open KX40
// unit!".
std::string Console::unitText(const std::string &serial, const std::string &text) const
{
    return m_prefix ? serial + ": " + text : text;
}

// Trailing newlines and spaces are cut so that err adds exactly one newline.
void Console::unitError(const std::string &serial, const std::string &text)
{
    err(unitText(serial, trimEnd(text)));
}

// A missing interrupt flag means the run is never interrupted.
bool interrupted(const CliEnv &env) { return env.interrupt && env.interrupt->load(); }

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Removes only '\n' and ' ', not tabs or '\r': "ok \n\n" becomes "ok".
std::string trimEnd(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Fills units.serials from exactly one source, either the named serials or --all, and returns
// kExitOk or an exit code after printing why. noPermission gets an entry for every listed
// converter, named or not; startUnit reads it later. When named units must be attached, its keys
// serve as the set of attached serials.
int resolveUnits(Console &con, const std::vector<std::string> &named, bool all, UnitSet &units,
                 bool namedMustBeAttached)
{
    if (all && !named.empty()) {
        con.err("Name serial numbers or --all, not both");
        return kExitUsage;
    }
    if (!all && named.empty()) {
        con.err("Name the units by serial number, or --all");
        return kExitUsage;
    }
    // Serial lengths are checked before anything is listed, so a typo fails fast as a usage error.
    for (const auto &s : named)
        if (s.size() < kMinSerial || s.size() > kMaxSerial) {
            con.err("\"" + s + "\" is not a KX40 serial number (6 to 10 characters)");
            return kExitUsage;
        }

    std::vector<UnitListEntry> attached;
    ListFault fault = ListFault::None;
    const bool listed = listUnits(attached, &fault);
    for (const auto &u : attached)
        units.noPermission[u.serial] = u.noPermission;
    // A missing driver fails every form of the command. Other listing faults only matter below,
    // for --all or when named units must be attached.
    if (fault == ListFault::NoDriver) {
        con.err(noDriverText());
        return kExitFailed;
    }

    if (all) {
        // With --all, a failed or empty listing is a failure, since there would be nothing to run.
        if (!listed || attached.empty()) {
            con.err(kNoUnit);
            return kExitFailed;
        }
        for (const auto &u : attached)
            units.serials.push_back(u.serial);
    } else {
        // Named serials are kept as given. When they need not be attached, an absent unit only
        // fails later, at open.
        units.serials = named;
        if (namedMustBeAttached) {
            // Every named unit is there, or none is stopped.
            if (!listed) {
                con.err("Can't list the USB converters");
                return kExitFailed;
            }
            for (const auto &s : named)
                if (!units.noPermission.count(s)) {
                    con.err("The KX40 unit " + s + " is not attached");
                    return kExitFailed;
                }
        }
    }
    // One thread per converter: a unit named twice runs once.
    std::vector<std::string> unique;
    // Keeps the first occurrence and the order: ["A","B","A"] becomes ["A","B"].
    for (const auto &s : units.serials)
        if (std::find(unique.begin(), unique.end(), s) == unique.end())
            unique.push_back(s);
    units.serials = unique;
    // The serial prefix is switched on only when more than one distinct unit remains.
    con.setPrefixSerials(units.serials.size() > 1);
    return kExitOk;
}

// Returns kExitOk to go on. --yes skips the question. Without it, a terminal and an ask callback
// are both required, or the command is a usage error.
int confirmStop(Console &con, bool yes, const char *warning)
{
    if (yes)
        return kExitOk;
    CliEnv &env = con.env();
    if (!env.interactive || !env.ask) {
        con.err("This stops the unit while it runs; add --yes to go on without a terminal");
        return kExitUsage;
    }
    const bool yesSaid = env.ask(warning);
    // Checked before the answer, because Ctrl-C at the question may also read as "no". It must
    // then report an interrupt, not "Nothing done".
    if (interrupted(env))
        return kExitInterrupted; // Ctrl-C at the question
    if (yesSaid)
        return kExitOk;
    con.err("Nothing done");
    return kExitUsage;
}

// On true the session is open and entered, and the caller must release it. A permission problem is
// reported before any open is tried. On an enter failure the session is closed here, and enterLead
// prefixes the session's error.
bool startUnit(CUnitSession &session, const UnitSet &units, const std::string &serial,
               const std::string &enterLead, std::string &message)
{
    session.beginCommand();
    const auto it = units.noPermission.find(serial);
    if (it != units.noPermission.end() && it->second) {
        message = noPermissionText(serial);
        return false;
    }
    if (!session.open(serial)) {
        message = kCantOpen;
        return false;
    }
    if (!session.enter()) {
        message = enterLead + session.lastError();
        session.close();
        return false;
    }
    return true;
}

// An empty plan succeeds without touching the unit or the history. The image is copied before
// writing so the history can record the configuration as it was. There are three outcomes: not
// recorded means nothing was written; recorded but not ok is a write failure; ok may still carry a
// completionError in message while returning kExitOk.
int writePlanBytes(CUnitSession &session, const Plan &plan, const std::string &source, std::string &message,
                   const std::function<void(const Write &)> &written)
{
    message.clear();
    if (plan.writes.empty())
        return kExitOk;
    std::vector<history::ByteWrite> bytes;
    // bytes is built in plan order, so the index writeRecorded reports also indexes plan.writes in
    // the callback.
    for (const auto &w : plan.writes)
        bytes.push_back({w.byte, w.value});
    const ConfigImage before = session.config().image;
    const auto r = history::writeRecorded(session.config(), session.serial(), source, before, bytes, true,
                                          [&](size_t i) {
                                              if (written)
                                                  written(plan.writes[i]);
                                          });
    if (!r.recorded) {
        message = r.error + "; nothing was written";
        return kExitFailed;
    }
    if (!r.ok) {
        message = kCantWrite + r.error;
        return kExitFailed;
    }
    message = r.completionError;
    return kExitOk;
}

// One line per write: "  key (otherMode): old → new", with the parenthesis only when otherMode is
// set.
std::string planLines(const Plan &plan)
{
    std::string text;
    for (const auto &w : plan.writes) {
        text += "  " + w.key;
        if (!w.otherMode.empty())
            text += " (" + w.otherMode + ")";
        text += ": " + w.oldLabel + " \u2192 " + w.label + "\n";
    }
    return text;
}

// Starts one thread per index at once. With oneUnitAtATime, each thread takes the shared mutex, so
// jobs run one by one in whatever order the threads get it. Meanwhile this thread waits in 100 ms
// steps and calls tick outside doneMutex, roughly every 100 ms and after each finished job. The
// locals are captured by reference, which holds because every thread is joined before return. With
// count 0, tick runs once.
void runUnits(CliEnv &env, size_t count, const std::function<void(size_t)> &job,
              const std::function<void()> &tick)
{
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    size_t done = 0;
    std::mutex oneAtATime;

    std::vector<std::thread> threads;
    threads.reserve(count);
    for (size_t i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> serial(oneAtATime, std::defer_lock);
                if (env.oneUnitAtATime)
                    serial.lock();
                // job runs inside the scope so oneAtATime is released before done is counted,
                // letting the next job start.
                job(i);
            }
            std::lock_guard<std::mutex> lock(doneMutex);
            ++done;
            doneChanged.notify_all();
        });

    std::unique_lock<std::mutex> lock(doneMutex);
    while (done < count) {
        // wait_for rather than wait, so tick keeps running while long jobs are still busy.
        doneChanged.wait_for(lock, std::chrono::milliseconds(100));
        if (tick) {
            lock.unlock();
            tick();
            lock.lock();
        }
    }
    lock.unlock();
    for (auto &t : threads)
        t.join();
    // A last tick after every job has finished, so the final state is shown.
    if (tick)
        tick();
}

// ---------------------------------------------------------------------------
// list

namespace {

// Only a failed listing is a failure. An empty listing prints [] as JSON, or an error text in text
// mode, and still exits 0.
int cmdList(Console &con, bool json)
{
    std::vector<UnitListEntry> units;
    ListFault fault = ListFault::None;
    if (!listUnits(units, &fault)) {
        con.err(fault == ListFault::NoDriver ? noDriverText() : std::string(kNoUnit));
        return kExitFailed;
    }
    if (json) {
        auto array = nlohmann::json::array();
        for (const auto &u : units) {
            nlohmann::json o = {{"serial", u.serial},
                                {"description", u.description},
                                {"location", u.location.empty() ? nlohmann::json() : nlohmann::json(u.location)}};
            if (u.noPermission)
                o["problem"] = noPermissionText(u.serial);
            array.push_back(o);
        }
        con.out(array.dump(2) + "\n");
        return kExitOk;
    }
    if (units.empty()) {
        con.err(kNoUnit);
        return kExitOk;
    }
    std::ostringstream text;
    for (const auto &u : units) {
        // Columns of 12 and 16 characters; the 12-space indent of "problem:" lines them up under
        // the location column.
        text << std::left << std::setw(12) << u.serial << std::setw(16) << (u.location.empty() ? "?" : u.location)
             << u.description << "\n";
        if (u.noPermission) {
            std::string problem = noPermissionText(u.serial);
            // Blank lines in the permission text become a single space so it fits on one line.
            // Each replacement shortens the text, so the loop ends.
            for (auto at = problem.find("\n\n"); at != std::string::npos; at = problem.find("\n\n"))
                problem.replace(at, 2, " ");
            text << "            problem: " << problem << "\n";
        }
    }
    con.out(text.str());
    return kExitOk;
}

// ---------------------------------------------------------------------------
// One unit's configuration: show, set, save

} // namespace

// On success the session stays open and the caller must call releaseUnit. On failure the error is
// printed and the session is left closed.
bool readUnit(Console &con, CUnitSession &session, const UnitSet &units, const std::string &serial,
              ConfigImage &stored)
{
    std::string message;
    if (!startUnit(session, units, serial, kCantRead, message)) {
        con.unitError(serial, message);
        return false;
    }
    if (!session.config().readImage()) {
        con.unitError(serial, kCantRead + session.lastError());
        session.close();
        return false;
    }
    stored = session.config().image;
    return true;
}

// Closing can fail, for example when the unit won't leave its bootloader; the error is printed
// with the serial.
bool releaseUnit(Console &con, CUnitSession &session, const std::string &serial)
{
    if (session.close())
        return true;
    con.unitError(serial, kCantLeave + session.lastError());
    return false;
}

namespace {

// One named unit for a configuration command: attached, and the user agrees
// to stop it.  0 when the command may go on, else its exit code.
int claimUnit(Console &con, const std::string &serial, bool yes, UnitSet &units)
{
    // Every named unit must be attached, so a missing unit fails here before any unit is stopped.
    if (int rc = resolveUnits(con, {serial}, false, units))
        return rc;
    if (int rc = confirmStop(con, yes, kConfigureWarning))
        return rc;
    // The interrupt is checked again because --yes skips the question, and Ctrl-C may have come
    // during the listing.
    return interrupted(con.env()) ? kExitInterrupted : 0;
}

int cmdShow(Console &con, const std::string &serial, bool json, bool yes)
{
    UnitSet units;
    if (int rc = claimUnit(con, serial, yes, units))
        return rc;

    CUnitSession session;
    ConfigImage stored{};
    // The unit is released before any formatting, so it is stopped only while its image is read.
    if (!readUnit(con, session, units, serial, stored) || !releaseUnit(con, session, serial))
        return kExitFailed;

    // shown has the DIP switches applied: these are the settings in force. Mode, firmware and the
    // hex image come from the stored bytes, while pgn follows the effective mode and so picks
    // which keys are listed.
    ConfigImage shown = stored;
    applyDipSwitches(shown);
    const bool pgn = isPgnMode(shown);
    // The imposed keys are taken from the stored image.
    const auto imposed = dipKeys(stored);
    auto isImposed = [&](const std::string &k) {
        return std::find(imposed.begin(), imposed.end(), k) != imposed.end();
    };

    if (json) {
        nlohmann::json settings = nlohmann::json::object();
        for (const auto &def : modeDefs(pgn))
            settings[def.key] = labelOf(def, shown[def.byte]);
        nlohmann::json o = {{"serial", serial},
                            {"firmware", firmwareText(stored[ImageByte::Firmware])},
                            {"mode", labelOf(modeDef(), stored[ImageByte::Mode])},
                            {"settings", settings},
                            {"dip", imposed},
                            {"image", imageHex(stored)}};
        con.out(o.dump(2) + "\n");
        return kExitOk;
    }

    std::ostringstream text;
    text << "Unit:      " << serial << "\n"
         << "Firmware:  " << firmwareText(stored[ImageByte::Firmware]) << "\n"
         << "Mode:      " << labelOf(modeDef(), stored[ImageByte::Mode]) << "\n"
         << "Settings:\n";
    for (const auto &def : modeDefs(pgn)) {
        std::ostringstream line;
        // Padded columns; trimEnd below removes the trailing padding when a line has no note.
        line << "  " << std::left << std::setw(12) << def.key << std::setw(28) << labelOf(def, shown[def.byte]);
        if (isImposed(def.key))
            line << "(set by the DIP switches)";
        else if (!storedIsValid(def, stored[def.byte])) {
            char note[64];
            std::snprintf(note, sizeof note, "(stored 0x%02X is no value of it)", stored[def.byte]);
            line << note;
        }
        text << trimEnd(line.str()) << "\n";
    }
    // No imposed key means every switch is ON, so the stored settings hold.
    if (imposed.empty())
        text << "DIP:       all switches ON: the settings above are in force\n";
    else {
        text << "DIP:       the switches impose";
        for (size_t i = 0; i < imposed.size(); ++i)
            text << (i ? ", " : " ") << imposed[i];
        text << "\n";
    }
    text << "Image:     " << imageHex(stored) << "\n";
    con.out(text.str());
    return kExitOk;
}

// Writes the planned bytes in order, each said as it is written; stops at the
// first failure.
int writePlan(Console &con, CUnitSession &session, const std::string &serial, const Plan &plan)
{
    std::string message;
    // Each key is printed as its byte is written, with the serial prefix when several units run; a
    // failure message goes to standard error.
    const int rc = writePlanBytes(session, plan, history::kSourceSet, message, [&](const Write &w) {
        con.out(con.unitText(serial, w.key + " = " + w.label + "\n"));
    });
    if (!message.empty())
        con.unitError(serial, message);
    return rc;
}

int cmdSet(Console &con, const std::string &serial, const std::vector<std::string> &texts, bool dryRun,
           bool yes)
{
    // Every assignment is split and checked before any unit is touched, so a typo stops nothing.
    std::vector<Assignment> assignments;
    for (const auto &t : texts) {
        Assignment a;
        if (!splitAssignment(t, a)) {
            con.err("\"" + t + "\" is not KEY=VALUE");
            return kExitUsage;
        }
        assignments.push_back(a);
    }
    if (std::string why = checkAssignments(assignments); !why.empty()) {
        con.err(why);
        return kExitUsage;
    }
    UnitSet units;
    if (int rc = claimUnit(con, serial, yes, units))
        return rc;

    CUnitSession session;
    ConfigImage stored{};
    if (!readUnit(con, session, units, serial, stored))
        return kExitFailed;
    // A BadValue result is the user's mistake and exits as usage; any other planning failure exits
    // as a failure. The session is closed either way.
    const Plan plan = planWrites(stored, assignments, ImposedRule::Always);
    if (plan.result != Plan::Result::Ok) {
        session.close();
        con.unitError(serial, plan.error);
        return plan.result == Plan::Result::BadValue ? kExitUsage : kExitFailed;
    }
    // A dry run still reads, and therefore stops, the unit, but it writes nothing.
    if (dryRun) {
        con.out(plan.writes.empty() ? std::string("Nothing to change\n")
                                    : "Would change " + std::to_string(plan.writes.size()) + " setting(s):\n" +
                                          planLines(plan));
        return releaseUnit(con, session, serial) ? kExitOk : kExitFailed;
    }
    // An interrupt may stop it before the first write, never between two.
    if (!plan.writes.empty() && interrupted(con.env())) {
        session.close();
        return kExitInterrupted;
    }
    int rc = writePlan(con, session, serial, plan);
    // writePlan returns kExitOk with nothing written for an empty plan, so the message is printed
    // here.
    if (plan.writes.empty())
        con.out("Nothing to change\n");
    // A failed release fails the command even when every write succeeded.
    if (!releaseUnit(con, session, serial))
        rc = kExitFailed;
    return rc;
}

// The profile's folder exists and takes files; FILE is not a folder.
bool canWriteProfile(const std::string &path, std::string &error)
{
    namespace fs = std::filesystem;
    // Errors go to ec and read as "not a folder", so a missing FILE passes the first check and a
    // missing folder fails the second.
    std::error_code ec;
    const fs::path p(path);
    if (fs::is_directory(p, ec)) {
        error = path + " is a folder";
        return false;
    }
    // A bare name such as "p.toml" has no parent, so it is checked against the current folder.
    const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    if (!fs::is_directory(dir, ec) || !os::canWriteIn(dir.string())) {
        error = "Can't write a profile into " + dir.string();
        return false;
    }
    return true;
}

int cmdSave(Console &con, const std::string &serial, const std::string &file, bool yes)
{
    std::string error;
    // The path is checked before any unit is claimed, so a bad path never stops a unit.
    if (!canWriteProfile(file, error)) {
        con.err(error);
        return kExitUsage;
    }
    UnitSet units;
    if (int rc = claimUnit(con, serial, yes, units))
        return rc;

    CUnitSession session;
    ConfigImage stored{};
    if (!readUnit(con, session, units, serial, stored) || !releaseUnit(con, session, serial))
        return kExitFailed;

    std::vector<std::string> skipped;
    // Keys with no valid stored value are left out of the profile and reported, but the save still
    // succeeds.
    const std::string text = profileText(stored, &skipped);
    for (const auto &k : skipped)
        con.err(k + " is left out: the unit stores no valid value for it");
    if (!writeFileWhole(file, text, error)) {
        con.err("Can't write " + file + ": " + error);
        return kExitFailed;
    }
    return kExitOk;
}

// ---------------------------------------------------------------------------
// apply

int cmdApply(Console &con, const std::string &file, const std::vector<std::string> &serials, bool all,
             bool dryRun, bool yes)
{
    std::vector<Assignment> assignments;
    std::string error;
    // The profile is loaded and checked before units are resolved or stopped.
    if (!loadProfile(file, assignments, error)) {
        con.err(error);
        return kExitUsage;
    }
    UnitSet units;
    if (int rc = resolveUnits(con, serials, all, units))
        return rc;
    if (int rc = confirmStop(con, yes, kConfigureWarning))
        return rc;

    JobSpec spec;
    spec.profile = &assignments;
    spec.enterLead = kCantRead;
    spec.dryRun = dryRun;
    // unique_ptr keeps each UnitRun at a fixed address while threads hold references to it.
    std::vector<std::unique_ptr<UnitRun>> runs;
    for (const auto &s : units.serials)
        runs.push_back(std::make_unique<UnitRun>(s));
    // Each job prints its own result when it ends. Outcomes other than Failed and Ok print nothing
    // here.
    runUnits(con.env(), runs.size(), [&](size_t i) {
        UnitRun &run = *runs[i];
        runUnitJob(spec, units, con.env().interrupt, run);
        if (run.outcome == Outcome::Failed)
            con.unitError(run.serial, run.message);
        else if (run.outcome == Outcome::Ok && dryRun)
            con.out(con.unitText(run.serial, run.planned.empty()
                                                 ? "already as the profile says\n"
                                                 : "would change " + std::to_string(run.planned.size()) +
                                                       " setting(s):\n") +
                    planLines(Plan{Plan::Result::Ok, {}, run.planned}));
        else if (run.outcome == Outcome::Ok)
            con.out(con.unitText(run.serial, run.settingsWritten == 0
                                                 ? "already as the profile says\n"
                                                 : std::to_string(run.settingsWritten) + " setting(s) written\n"));
    });
    // An interrupt outranks the units' results.
    if (interrupted(con.env()))
        return kExitInterrupted;
    // Any unit that is not Ok makes the command fail.
    return std::all_of(runs.begin(), runs.end(), [](const auto &r) { return r->outcome == Outcome::Ok; })
               ? kExitOk
               : kExitFailed;
}

} // namespace

// ---------------------------------------------------------------------------
// The command line

int runCli(const std::vector<std::string> &args, CliEnv &env)
{
    // Messages from parsing are written directly, because the writer thread starts only after
    // parsing.
    Console con(env);
    CLI::App app{"Configure KX40 timecode units and update their firmware, by converter serial number.",
                 env.programName};
    app.set_version_flag("--version", std::string(env.programName) + " " KX40_VERSION);
    // Exactly one subcommand per run; running with no command is a parse error.
    app.require_subcommand(1);
    // The same words on every system: "/path" is a file, never an option.
    app.allow_windows_style_options(false);

    // One variable can serve several subcommands, e.g. json for list, show, diff and history,
    // because only one subcommand runs.
    bool yes = false, json = false, all = false, verify = false, dryRun = false;
    std::string trace, serial, file;
    std::vector<std::string> serials, assignments;
    app.add_flag("-y,--yes", yes, "Stop units without asking (needed without a terminal)");
    app.add_option("--trace", trace, "Write every exchange with a time stamp to FILE")
        ->type_name("FILE");

    auto *list = app.add_subcommand("list", "The attached KX40 units");
    list->add_flag("--json", json, "A JSON array on standard output");

    auto *show = app.add_subcommand("show", "A unit's firmware, mode, settings, DIP switches and image");
    show->add_option("SERIAL", serial, "Converter serial number")->required();
    show->add_flag("--json", json, "A JSON object on standard output");

    auto *set = app.add_subcommand("set", "Change settings: mode, interface, frame-rate, ltc, vitc, "
                                          "ltc-source, protocol, baud-rate, parity");
    set->add_option("SERIAL", serial, "Converter serial number")->required();
    set->add_option("KEY=VALUE", assignments, "Values as the window shows them, any case")->required();
    set->add_flag("--dry-run", dryRun, "Read and plan, then say what would change; write nothing");

    auto *save = app.add_subcommand("save", "Save a unit's settings as a profile");
    save->add_option("SERIAL", serial, "Converter serial number")->required();
    save->add_option("FILE", file, "Profile to write (TOML)")->required();

    auto *apply = app.add_subcommand("apply", "Write a profile's settings to units");
    apply->add_option("FILE", file, "Profile to read (TOML)")->required();
    apply->add_option("SERIAL", serials, "Converter serial numbers");
    apply->add_flag("--all", all, "Every attached unit");
    apply->add_flag("--dry-run", dryRun, "Read and plan, then say what would change; write nothing");

    auto *diff = app.add_subcommand("diff", "The settings that differ: PROFILE SERIAL... or SERIAL SERIAL "
                                            "(exit 0 same, 1 different, 2 trouble)");
    diff->add_option("ARGS", serials, "A profile and serial numbers, or two serial numbers")->required();
    diff->add_flag("--json", json, "A JSON array on standard output");

    auto *hist = app.add_subcommand("history", "A unit's recorded configuration changes, newest last");
    hist->add_option("SERIAL", serial, "Converter serial number")->required();
    hist->add_flag("--json", json, "A JSON array on standard output");

    // 0 is the default, "before the last change", since --entry itself must be positive.
    int entry = 0;
    auto *restore = app.add_subcommand("restore", "Put back the configuration a unit had before its last "
                                                  "recorded change");
    restore->add_option("SERIAL", serial, "Converter serial number")->required();
    restore->add_option("--entry", entry, "Before entry N of its history instead")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    restore->add_flag("--dry-run", dryRun, "Read and plan, then say what would change; write nothing");

    auto *update = app.add_subcommand("update", "Update the firmware of units, all at once");
    update->add_option("FILE", file, "Flash update file (.kxu)")->required();
    update->add_option("SERIAL", serials, "Converter serial numbers");
    update->add_flag("--all", all, "Every attached unit");
    update->add_flag("--verify", verify, "Read every programmed byte back and compare");

    auto *check = app.add_subcommand("check", "Diagnose units and their converters");
    check->add_option("SERIAL", serials, "Converter serial numbers (default: every attached unit)");

    StationJob job;
    auto *station = app.add_subcommand("station", "Run a job on every unit plugged in, until interrupted");
    station->add_option("--update", job.update, "Update each unit's firmware from FILE first")->type_name("FILE");
    station->add_option("--apply", job.apply, "Then write the profile's settings")->type_name("PROFILE");
    station->add_flag("--verify", job.verify, "Read every programmed byte back and compare");
    station->add_option("--log", job.log, "Append a JSON line per finished unit to FILE")->type_name("FILE");
    station->add_option("--slots", job.slots, "Run only units on the USB ports of the slots FILE")->type_name("FILE");
    station->add_option("--slot-alarm", job.slotAlarm, "Flag a slot after N failures in a row (default 3)")
        ->type_name("N")
        ->check(CLI::Range(1, 1000));
    station->add_option("--retries", job.retries, "Run a failed job again up to N more times (default 0)")
        ->type_name("N")
        ->check(CLI::Range(0, 10));
    station->add_option("--job", job.jobFile, "Take the job (update, apply, verify, retries, slots) from FILE")
        ->type_name("FILE");
    station->add_option("--save-job", job.saveJob, "Write the job, with its files' SHA-256, to FILE and stop")
        ->type_name("FILE");
    station->add_option("--station", job.station, "The station's name in the records (default: the host name)")
        ->type_name("NAME");
    station->add_option("--operator", job.operatorName, "The operator in the records (default: the login name)")
        ->type_name("NAME");
    station->add_option("--db", job.db, "Also send the records to this PostgreSQL database (table kx40_records)")
        ->type_name("URL");
    station->add_option("--http", job.http, "Serve the station's live page on [ADDRESS:]PORT (address 127.0.0.1)")
        ->type_name("[ADDRESS:]PORT");
    station->add_option("--http-token", job.httpToken, "The page's token: every request must carry the one in FILE")
        ->type_name("FILE");

    int learnCount = 0;
    auto *slots = app.add_subcommand("slots", "The station's slots: USB ports by number");
    slots->require_subcommand(1);
    auto *learn = slots->add_subcommand("learn", "Plug a unit into each slot in turn; writes the slots FILE");
    learn->add_option("FILE", file, "Slots file to write (TOML)")->required();
    learn->add_option("--count", learnCount, "Stop after N slots (default: at the interrupt)")
        ->type_name("N")
        ->check(CLI::Range(1, 999));

    ReportOptions report;
    auto *reportCmd = app.add_subcommand("report", "Sum up the station's records: yield, failures, units per hour");
    auto *journals = reportCmd->add_option("JOURNAL", report.journals, "Station journals (--log FILE) to read");
    auto *reportDb = reportCmd->add_option("--db", report.db, "Read the records from this PostgreSQL database instead")
                         ->type_name("URL");
    // --db and JOURNAL exclude each other in both directions.
    journals->excludes(reportDb);
    reportDb->excludes(journals);
    reportCmd->add_option("--since", report.since, "Only records from T on (2026-12-13T06:00:00Z or 2026-12-13)")
        ->type_name("T");
    reportCmd->add_option("--until", report.until, "Only records before T")->type_name("T");
    reportCmd->add_option("--station", report.station, "Only the records of station NAME")->type_name("NAME");
    reportCmd->add_option("--format", report.format,
                          "text (default), csv (a row per record), json, or html (one file with charts)")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"text", "csv", "json", "html"}));
    reportCmd->add_option("-o,--output", report.output, "Write the report to FILE (whole or not at all)")
        ->type_name("FILE");

    // Lets an option of the parent appear after a subcommand, e.g. "show SERIAL --yes".
    for (auto *sub : {list, show, set, save, apply, diff, hist, restore, update, check, station, slots, learn,
                      reportCmd})
        sub->fallthrough();

    // The program name comes first, as argv[0]. The pointers stay valid because args outlives the
    // parse.
    std::vector<const char *> argv;
    argv.push_back(env.programName.c_str());
    for (const auto &a : args)
        argv.push_back(a.c_str());
    try {
        app.parse(int(argv.size()), argv.data());
    } catch (const CLI::ParseError &e) {
        // CLI11 reads a mistyped command as a missing one: name it instead.
        if (app.get_subcommands().empty()) {
            // The value of --trace is skipped so it is never taken for a command. Only the first
            // word that is not an option is reported.
            for (size_t i = 0; i < args.size(); ++i) {
                if (args[i] == "--trace") {
                    ++i; // its file
                } else if (!args[i].empty() && args[i][0] != '-') {
                    con.err(withoutDbSecretsOfArgs("\"" + args[i] +
                                                       "\" is not a command; the commands are list, show, set, "
                                                       "save, apply, diff, history, restore, update, check, "
                                                       "station, slots and report (--help)",
                                                   args));
                    return kExitUsage;
                }
            }
        }
        // CLI11 quotes arguments it did not expect: a --db password among them stays masked.
        std::ostringstream out, err;
        // app.exit writes help, version or error text and returns 0 for help and version, so they
        // exit OK and every other error is a usage error.
        const int code = app.exit(e, out, err);
        *env.out << withoutDbSecretsOfArgs(out.str(), args) << std::flush;
        *env.err << withoutDbSecretsOfArgs(err.str(), args) << std::flush;
        return code == 0 ? kExitOk : kExitUsage;
    }

    // The trace starts only after a clean parse; the program may have no trace support at all.
    bool tracing = false;
    if (!trace.empty()) {
        std::string why;
        if (!env.startTrace) {
            con.err("--trace is not available in this program");
            return kExitUsage;
        }
        if (!env.startTrace(trace, why)) {
            con.err(why);
            return kExitUsage;
        }
        tracing = true;
    }

    // The writer thread runs only when the environment asks for it; otherwise every write is
    // direct.
    if (env.outputThread)
        con.startWriter();
    // Stays a usage error if no branch matches.
    int rc = kExitUsage;
    if (*list)
        rc = cmdList(con, json);
    else if (*show)
        rc = cmdShow(con, serial, json, yes);
    else if (*set)
        rc = cmdSet(con, serial, assignments, dryRun, yes);
    else if (*save)
        rc = cmdSave(con, serial, file, yes);
    else if (*apply)
        rc = cmdApply(con, file, serials, all, dryRun, yes);
    else if (*diff)
        rc = cmdDiff(con, serials, json, yes);
    else if (*hist)
        rc = cmdHistory(con, serial, json);
    else if (*restore)
        rc = cmdRestore(con, serial, entry, dryRun, yes);
    else if (*update)
        rc = cmdUpdate(con, file, serials, all, verify, yes);
    else if (*check)
        rc = cmdCheck(con, serials, yes);
    else if (*station) {
        job.yes = yes;
        // The job comes from the file alone: an option beside it would be a
        // second answer to the same question.
        std::string beside;
        // Checked only with --job. count() is the number of times an option was given, e.g. "--job
        // j --retries 2" gives "leave out --retries".
        for (const char *name : {"--update", "--apply", "--verify", "--retries", "--slots", "--save-job"})
            if (!job.jobFile.empty() && station->get_option(name)->count())
                beside += std::string(beside.empty() ? "" : ", ") + name;
        if (!beside.empty()) {
            con.err("--job takes the whole job from its file; leave out " + beside);
            rc = kExitUsage;
        } else {
            rc = cmdStation(con, job);
        }
    } else if (*learn) {
        rc = cmdSlotsLearn(con, file, learnCount);
    } else if (*reportCmd) {
        rc = cmdReport(con, report);
    }

    // The writer is stopped before the trace and before returning, so queued text reaches the
    // streams.
    con.stopWriter();
    if (tracing && env.stopTrace)
        env.stopTrace();
    // An interrupt replaces every exit code except a usage error.
    if (interrupted(env) && rc != kExitUsage)
        rc = kExitInterrupted;
    return rc;
}

} // namespace kx40::cli
