// station: the core watches the device list and runs the job (update, then
// profile) on every KX40 unit plugged in; the views below show it: the live
// table on a terminal, event lines elsewhere, and the JSON Lines journal.

#include "CliInternal.h"
#include "ConfigHistory.h"
#include "Database.h"
#include "FlashImage.h"
#include "JobFile.h"
#include "Journal.h"
#include "LiveScreen.h"
#include "Profile.h"
#include "Record.h"
#include "RecordSender.h"
#include "StationCore.h"
#include "UnitList.h"
#include "WebView.h"
#include "os_time.h"

#include <ctime>
#include <filesystem>
#include <map>

namespace kx40::cli {

namespace {

// "HH:MM:SS" local time, for the event lines.
std::string clockText()
{
    const std::time_t now = std::time(nullptr);
    const std::tm tm = os::localTime(now);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &tm);
    return text;
}

std::string secondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

// What an event says in a line, or nothing for events a view leaves out.
std::string eventText(const StationEvent &e, const StationCore &core, bool steps)
{
    using Kind = StationEvent::Kind;
    switch (e.kind) {
    case Kind::Watching: return "Station: watching for KX40 units; interrupt (Ctrl-C) to stop";
    case Kind::Plugged: return "plugged";
    case Kind::NoAccess: return "plugged; not run: " + e.text;
    case Kind::Step: return steps ? e.text : std::string();
    case Kind::AttemptFailed: {
        const UnitRun &r = *e.run;
        return "attempt " + std::to_string(r.attempts) + " failed at " + r.failedStep + ": " + oneLine(r.message) +
               "; trying again";
    }
    case Kind::SlotAlarm: return e.text;
    case Kind::InterruptWaits:
        return "interrupted; programming finishes first, so the unit is not left half-programmed";
    case Kind::Finished: {
        const UnitRun &r = *e.run;
        if (r.outcome == Outcome::Ok)
            return "done ok " + secondsText(r.seconds) +
                   (r.attempts > 1 ? " at attempt " + std::to_string(r.attempts) : std::string());
        if (r.outcome == Outcome::Failed)
            return "FAILED at " + r.failedStep + ": " + oneLine(r.message) +
                   (r.attempts > 1 ? " (attempt " + std::to_string(r.attempts) + ")" : std::string());
        return "released: " + oneLine(r.message);
    }
    case Kind::Unplugged: return e.text.empty() ? "unplugged" : "unplugged during " + e.text;
    case Kind::Notice: return e.text;
    case Kind::Stopping:
        return "Interrupted: units not yet erased are released" +
               (e.text.empty() ? std::string(".") : "; in progress, these finish first:" + e.text);
    case Kind::Stopped: return "Station: " + totalsText(core.totals());
    }
    return {};
}

std::string stamped(const StationEvent &e, const std::string &text)
{
    // A unit's line names its slot; the alarm's text names it already.
    const bool slot = e.slot && !e.serial.empty();
    return clockText() + " " + (slot ? "slot " + std::to_string(e.slot) + " " : std::string()) +
           (e.serial.empty() ? std::string() : e.serial + " ") + text;
}

// "Slots: 1: 4 ok, 0 failed | 2: 1 ok, 3 failed, ALARM (3 in a row)".
std::string slotsLine(const std::map<int, SlotCount> &counts)
{
    std::string line = "Slots:";
    const char *sep = " ";
    for (const auto &[slot, c] : counts) {
        line += sep + std::to_string(slot) + ": " + std::to_string(c.ok) + " ok, " + std::to_string(c.failed) +
                " failed";
        if (c.alarm)
            line += ", ALARM (" + std::to_string(c.failuresInRow) + " in a row)";
        sep = " | ";
    }
    return line;
}

// Without a terminal: one line per event.
class LinesView final : public IStationView {
public:
    LinesView(Console &con, const StationCore &core, RecordSender *db) : m_con(con), m_core(core), m_db(db) {}
    void onEvent(const StationEvent &e) override
    {
        const std::string text = eventText(e, m_core, true);
        if (!text.empty())
            m_con.err(e.kind == StationEvent::Kind::Stopped ? text : stamped(e, text));
    }
    void refresh() override
    {
        if (m_db)
            for (const auto &text : m_db->news())
                m_con.err(clockText() + " " + text);
    }

private:
    Console &m_con;
    const StationCore &m_core;
    RecordSender *m_db;
};

// On a terminal: the totals, a row per unit, the newest events below.
class TableView final : public IStationView {
public:
    TableView(Console &con, const StationCore &core, RecordSender *db)
        : m_con(con), m_core(core), m_db(db), m_screen(con)
    {
    }
    void onEvent(const StationEvent &e) override
    {
        if (e.kind == StationEvent::Kind::Stopping)
            m_stopping = true;
        if (e.kind == StationEvent::Kind::Stopped)
            return; // the last frame's totals say it
        const std::string text = eventText(e, m_core, false);
        if (!text.empty())
            m_screen.event(stamped(e, text));
    }
    void refresh() override
    {
        std::string head = "Station: " + totalsText(m_core.totals());
        if (m_stopping)
            head += "  (interrupted: finishing)";
        if (size_t n = m_core.unkeptRecords())
            head += "  RECORDS NOT WRITTEN: " + std::to_string(n) + "; no new unit starts";
        std::vector<std::string> heads{head};
        if (m_db) {
            for (const auto &text : m_db->news())
                m_screen.event(clockText() + " " + text);
            if (std::string db = m_db->headText(); !db.empty())
                heads.push_back(db);
        }
        const bool slots = !m_core.slots().empty();
        if (slots)
            heads.push_back(slotsLine(m_core.slotCounts()));
        heads.push_back(rowHeader(slots));
        std::vector<Row> rows;
        for (const auto &u : m_core.units()) {
            Row row;
            if (u->run)
                row = rowOf(*u->run);
            row.serial = u->serial;
            if (u->noAccess) {
                row = Row();
                row.serial = u->serial;
                row.result = "no access";
                row.message = oneLine(noPermissionText(u->serial));
            } else if (!u->run) {
                row.step = "waiting";
            } else if (u->leftMidJob && !u->run->finished) {
                row.result = "unplugged";
            } else if (!u->run->finished && u->run->attempts > 1) {
                row.step += " (attempt " + std::to_string(u->run->attempts) + ")";
            }
            // The slot it is in now; its last job's while it is out.
            if (slots)
                row.slot = std::to_string(u->present || !u->run ? u->slot : u->run->slot);
            rows.push_back(row);
        }
        m_screen.draw(heads, rows);
    }

private:
    Console &m_con;
    const StationCore &m_core;
    RecordSender *m_db;
    LiveScreen m_screen;
    bool m_stopping = false;
};

// The journal: one JSON object a line, on the disk before the job is reported
// and before the database sender sees it.
class JournalStore final : public IRecordStore {
public:
    JournalStore(Journal &journal, const RecordJob &job, RecordSender *db) : m_journal(journal), m_job(job), m_db(db)
    {
    }

    bool store(const UnitRun &run, std::string &error) override
    {
        if (!m_journal.append(text(run), &error))
            return false;
        if (m_db)
            m_db->recordAdded();
        return true;
    }

    std::string text(const UnitRun &run) override { return recordLine(run, m_job); }

private:
    Journal &m_journal;
    const RecordJob &m_job;
    RecordSender *m_db;
};

// The journal of a station that names only a database: one per station name,
// so the next start of the same station finds the records still waiting.
// Characters other than letters, digits, '.', '_' and '-' become '_', and
// then a piece of the name's hash keeps two such names apart.
std::string defaultJournal(const std::string &station, std::string &error)
{
    const std::string history = history::defaultPath();
    if (history.empty()) {
        error = "--db without --log: no home folder for the station's journal (set XDG_STATE_HOME, or give --log)";
        return {};
    }
    std::string name;
    bool changed = station.empty() || station[0] == '.';
    for (const char c : station) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        name += plain ? c : '_';
        changed |= !plain;
    }
    if (changed)
        name.append("-").append(sha256Hex(station).substr(0, 8));
    const std::filesystem::path folder = std::filesystem::path(history).parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        error = "Can't make the folder " + folder.string() + " for the station's journal: " + ec.message();
        return {};
    }
    return (folder / ("station-" + name + ".jsonl")).string();
}

// The end of the station's run: what waits for the database is sent within
// this time, or left in the journal for the next start.
constexpr auto kLastSend = std::chrono::seconds(10);

// Far above any flash update file (64 KB of code and headers) or profile.
constexpr size_t kLargestJobFile = 16u << 20; // bytes

// The whole file, read once: what is hashed is what gets checked and used.
bool readWhole(const std::string &path, std::vector<uint8_t> &bytes, std::string &error, bool *opened = nullptr)
{
    std::string reason;
    auto file = CDiskFlashFile::open(path, &reason);
    if (opened)
        *opened = file != nullptr;
    if (!file) {
        error = reason;
        return false;
    }
    bytes.clear();
    uint8_t chunk[65536];
    for (;;) {
        const long long n = file->read(chunk, sizeof chunk);
        if (n < 0) {
            error = "Can't read " + path + ": " + file->errorText();
            return false;
        }
        if (n == 0)
            return true;
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (bytes.size() > kLargestJobFile) {
            error = path + " is too large (more than 16 MB) to be part of a job";
            return false;
        }
    }
}

// "FILE: its SHA-256 is X, the job file names Y"; empty when they agree.
std::string hashMismatch(const std::string &path, const std::string &actual, const std::string &named,
                         const std::string &jobFile)
{
    if (named.empty() || actual == named)
        return {};
    return path + " is not the file of the job: its SHA-256 is " + actual + ", the job file " + jobFile +
           " names " + named + "; nothing was touched";
}

// The profile's settings as the window labels them, for the record.
std::vector<Assignment> labelled(const std::vector<Assignment> &profile)
{
    bool pgn = true;
    std::vector<Assignment> out;
    for (const auto &a : profile) {
        const SettingDef *def = a.key == "mode" ? &modeDef() : findDef(pgn, a.key);
        std::string label = a.value;
        if (def) {
            if (const auto code = codeOf(*def, a.value))
                label = labelOf(*def, *code);
        }
        if (a.key == "mode")
            pgn = label == modeLabel(true);
        out.push_back({a.key, label});
    }
    return out;
}

} // namespace

int cmdStation(Console &con, const StationJob &given)
{
    StationJob job = given;
    JobFile named;
    if (!job.jobFile.empty()) {
        std::string error;
        if (!loadJobFile(job.jobFile, named, error)) {
            con.err(error);
            return kExitUsage;
        }
        job.update = named.update;
        job.apply = named.apply;
        job.verify = named.verify;
        job.retries = named.retries;
        job.slots = named.slots;
    }
    if (job.update.empty() && job.apply.empty()) {
        con.err("Name the job: --update FILE, --apply PROFILE, or both");
        return kExitUsage;
    }
    StationPage page;
    if (int rc = page.prepare(con, job))
        return rc;
    RecordJob record;
    record.verify = job.verify;
    record.station = job.station.empty() ? hostName() : job.station;
    record.operatorName = job.operatorName.empty() ? loginName() : job.operatorName;
    // The file and the profile once, before any unit is touched; each hashed
    // from the bytes that are checked and used.
    kxu::FlashImage image;
    if (!job.update.empty()) {
        std::vector<uint8_t> bytes;
        std::string error;
        FlashFileMessage fileMessage;
        bool opened = false;
        if (!readWhole(job.update, bytes, error, &opened)) {
            // The reader's own words for a file it can't open.
            if (opened || kxu::loadFlashImage(job.update, image, fileMessage))
                fileMessage.text = error;
            con.err(trimEnd(fileMessage.text));
            return kExitUsage;
        }
        record.update = JobFileRef{job.update, sha256Hex(bytes)};
        if (auto why = hashMismatch(job.update, record.update->sha256, named.updateSha256, job.jobFile); !why.empty()) {
            con.err(why);
            return kExitUsage;
        }
        CMemoryFlashFile file(std::move(bytes));
        if (!kxu::loadFlashImage(file, image, fileMessage)) {
            con.err(trimEnd(fileMessage.text));
            return kExitUsage;
        }
    }
    std::vector<Assignment> profile;
    if (!job.apply.empty()) {
        std::vector<uint8_t> bytes;
        std::string error;
        if (!readWhole(job.apply, bytes, error)) {
            con.err("Can't open profile " + job.apply + ": " + error);
            return kExitUsage;
        }
        record.apply = JobFileRef{job.apply, sha256Hex(bytes)};
        if (auto why = hashMismatch(job.apply, record.apply->sha256, named.applySha256, job.jobFile); !why.empty()) {
            con.err(why);
            return kExitUsage;
        }
        if (!parseProfile(std::string(bytes.begin(), bytes.end()), job.apply, profile, error)) {
            con.err(error);
            return kExitUsage;
        }
        record.settings = labelled(profile);
    }
    StationSetup setup;
    setup.slotAlarm = job.slotAlarm;
    if (!job.slots.empty()) {
        std::string error;
        if (!loadSlots(job.slots, setup.slots, error)) {
            con.err(error);
            return kExitUsage;
        }
    }
    if (!job.saveJob.empty()) {
        JobFile out;
        out.update = job.update;
        out.updateSha256 = record.update ? record.update->sha256 : std::string();
        out.apply = job.apply;
        out.applySha256 = record.apply ? record.apply->sha256 : std::string();
        out.verify = job.verify;
        out.retries = job.retries;
        out.slots = job.slots;
        std::string error;
        if (!saveJobFile(job.saveJob, jobFileText(out, job.saveJob), error)) {
            con.err(error);
            return kExitUsage;
        }
        con.err("Job written to " + job.saveJob + "; run it with: " + con.env().programName + " station --job " +
                job.saveJob);
        return kExitOk;
    }
    if (!job.db.empty()) {
        std::string error;
        if (!checkDbUrl(job.db, error)) {
            con.err(error);
            return kExitUsage;
        }
        if (job.log.empty()) {
            job.log = defaultJournal(record.station, error);
            if (job.log.empty()) {
                con.err(error);
                return kExitUsage;
            }
        }
    }
    Journal journal;
    if (!job.log.empty()) {
        std::string error;
        if (!journal.open(job.log, error)) {
            con.err(error);
            return kExitUsage;
        }
    }
    if (int rc = confirmStop(con, job.yes, job.update.empty() ? kConfigureWarning : kUpdateWarning))
        return rc;
    if (interrupted(con.env()))
        return kExitInterrupted;

    JobSpec spec;
    spec.image = job.update.empty() ? nullptr : &image;
    spec.profile = job.apply.empty() ? nullptr : &profile;
    spec.verify = job.verify;
    spec.readAround = true;
    spec.retries = job.retries;
    spec.historySource = "station";
    StationCore core(con.env(), spec, setup);
    std::unique_ptr<RecordSender> sender;
    if (!job.db.empty()) {
        sender = std::make_unique<RecordSender>(job.db, job.log);
        con.err("Records go to " + job.log + ", then to the database " + sender->masked() + " (table " +
                kRecordsTable + ")");
    }
    JournalStore store(journal, record, sender.get());
    if (journal.isOpen())
        core.setStore(&store);
    LinesView lines(con, core, sender.get());
    TableView table(con, core, sender.get());
    if (con.env().liveProgress)
        core.addView(table);
    else
        core.addView(lines);
    if (int rc = page.start(con, core, record.station))
        return rc;
    if (sender) {
        core.addView(*sender);
        sender->start();
    }

    const int rc = core.run();
    // The database lagging is no unit's failure: the exit code stays the
    // units'; what waits stays in the journal for the next start.
    if (sender) {
        const size_t before = sender->waiting();
        if (before)
            con.err("database: sending " + std::to_string(before) +
                    (before == 1 ? " record that waits" : " records that wait") + " (at most " +
                    std::to_string(kLastSend.count()) + " s)");
        const size_t left = sender->finish(kLastSend);
        for (const auto &text : sender->news())
            con.err(clockText() + " " + text);
        if (left)
            con.err("database: " + std::to_string(left) + (left == 1 ? " record still waits" : " records still wait") +
                    " in " + job.log + (sender->problem().empty() ? "" : " (" + sender->problem() + ")") +
                    "; the next start of the station with this journal sends them");
        else
            con.err("database: every record of " + job.log + " is in " + sender->masked());
    }
    // Last resort: what could not reach the journal goes to standard error.
    const auto unkept = core.unkept();
    if (!unkept.empty()) {
        con.err(std::to_string(unkept.size()) + " record(s) could not be written to " + job.log + "; here they are:");
        for (const auto &run : unkept)
            con.err(store.text(*run));
    }
    return rc;
}

} // namespace kx40::cli
