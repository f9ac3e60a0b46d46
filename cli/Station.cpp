// station: watches the device list and runs the job (update, then profile)
// on every KX40 unit that is plugged in, one thread per unit, until
// interrupted.  A unit that has been done waits to be unplugged; plugged in
// again, it is done again.

#include "CliInternal.h"
#include "ConfigImage.h"
#include "FlashImage.h"
#include "Journal.h"
#include "Profile.h"
#include "UnitList.h"
#include "UnitSession.h"
#include "UpdateRun.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace kx40::cli {

namespace {

constexpr int kPollMs = 500;
constexpr int kDrawMs = 100;

// Where a unit's job is; the update's own steps come from its UnitRun.
enum class Stage { Connect, Read, Update, Apply, Check, Finished };

enum class Outcome { Running, Ok, Failed, Released, NoPermission };

const char *stageName(Stage stage)
{
    switch (stage) {
    case Stage::Connect: return "connect";
    case Stage::Read: return "read";
    case Stage::Update: return "update";
    case Stage::Apply: return "apply";
    case Stage::Check: return "check";
    case Stage::Finished: return "-";
    }
    return "?";
}

// "HH:MM:SS" local time, for the event lines.
std::string clockText()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &tm);
    return text;
}

std::string utcText()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// A message on one line: its line breaks become single spaces.
std::string oneLine(const std::string &text)
{
    std::string line;
    for (char c : trimEnd(text)) {
        if (c != '\n')
            line += c;
        else if (!line.empty() && line.back() != ' ')
            line += ' ';
    }
    return line;
}

// One unit seen, as the screen shows it.  The job's thread writes the
// outcome fields before it sets `finished`; the station reads them after.
struct Unit {
    explicit Unit(std::string s) { run.serial = s; }
    std::atomic<Stage> stage{Stage::Connect};
    std::atomic<int> percent{0}; // of the stage's work, where it can say
    std::atomic<bool> finished{false};
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    UnitRun run;
    std::thread thread;
    // The station's own (its thread only).
    bool attached = true; // plugged in and in the station's care
    bool unplugged = false; // pulled out while its job ran
    // The outcome.
    Outcome outcome = Outcome::Running;
    std::string failedStep;
    std::string message;
    double seconds = 0;

    const std::string &serial() const { return run.serial; }
    std::string stepText() const
    {
        const Stage s = stage.load();
        return s == Stage::Update ? cli::stepText(run.step, run.segment) : stageName(s);
    }
};

class Station {
public:
    Station(Console &con, const StationJob &job, const kxu::FlashImage *image,
            const std::vector<Assignment> *profile, Journal &log)
        : m_con(con), m_env(con.env()), m_job(job), m_image(image), m_profile(profile), m_log(log)
    {
    }

    int run();

private:
    void poll();
    void reap();
    void startJob(const std::string &serial);
    void work(Unit &unit);
    void finish(Unit &unit, Outcome outcome, const std::string &step, const std::string &message,
                const std::optional<std::string> &before, const std::optional<std::string> &after);
    void pause(int ms);
    void event(const std::string &serial, const std::string &text);
    void draw();
    std::string totals() const;
    Unit *find(const std::string &serial);
    bool anyRunning() const;

    Console &m_con;
    CliEnv &m_env;
    const StationJob &m_job;
    const kxu::FlashImage *m_image;
    const std::vector<Assignment> *m_profile;
    Journal &m_log;
    std::vector<std::unique_ptr<Unit>> m_units; // in the order first seen, one per serial
    std::mutex m_oneAtATime;
    bool m_listFailed = false;
    bool m_unnamedSaid = false;
    size_t m_drawnLines = 0;
};

Unit *Station::find(const std::string &serial)
{
    for (auto &u : m_units)
        if (u->serial() == serial)
            return u.get();
    return nullptr;
}

bool Station::anyRunning() const
{
    return std::any_of(m_units.begin(), m_units.end(), [](const auto &u) { return u->thread.joinable(); });
}

void Station::event(const std::string &serial, const std::string &text)
{
    if (m_env.liveProgress)
        return;
    m_con.err(clockText() + " " + (serial.empty() ? std::string() : serial + " ") + text);
}

std::string Station::totals() const
{
    int ok = 0, failed = 0, running = 0, released = 0;
    for (const auto &u : m_units) {
        if (!u->finished)
            ++running;
        else if (u->outcome == Outcome::Ok)
            ++ok;
        else if (u->outcome == Outcome::Failed)
            ++failed;
        else if (u->outcome == Outcome::Released)
            ++released;
    }
    std::string text = std::to_string(ok) + " done, " + std::to_string(failed) + " failed, " +
                       std::to_string(running) + " in progress";
    if (released)
        text += ", " + std::to_string(released) + " released";
    return text;
}

// The live table: totals, then a row per unit seen.
void Station::draw()
{
    if (!m_env.liveProgress)
        return;
    std::ostringstream t;
    t << "Station: " << totals() << (interrupted(m_env) ? "  (interrupted: finishing)" : "") << "\n";
    t << std::left << std::setw(11) << "SERIAL" << std::setw(20) << "STEP" << std::setw(10) << "PROGRESS"
      << std::setw(10) << "RESULT" << "TIME\n";
    for (const auto &u : m_units) {
        const bool done = u->finished.load();
        std::string result = "-", step = u->stepText(), extra;
        char progress[16] = "-", seconds[16] = "";
        if (done && u->outcome == Outcome::NoPermission) {
            result = "no access";
            step = "-";
            extra = oneLine(noPermissionText(u->serial()));
        } else {
            if (done) {
                result = u->outcome == Outcome::Ok         ? "ok"
                         : u->outcome == Outcome::Released ? "released"
                                                           : "FAILED";
                step = u->outcome == Outcome::Failed ? u->failedStep : "-";
                extra = u->message;
            } else if (u->unplugged) {
                result = "unplugged";
            }
            const int percent = done && u->outcome == Outcome::Ok ? 100
                                : u->stage == Stage::Update      ? percentDone(u->run)
                                                                 : u->percent.load();
            std::snprintf(progress, sizeof progress, "%d%%", percent);
            std::snprintf(seconds, sizeof seconds, "%.1f s", done ? u->seconds : secondsSince(u->start));
        }
        std::ostringstream row;
        row << std::left << std::setw(11) << u->serial() << std::setw(20) << step << std::setw(10) << progress
            << std::setw(10) << result << std::setw(9) << seconds << extra;
        t << trimEnd(row.str()) << "\n";
    }
    const std::string text = t.str();
    const size_t lines = size_t(std::count(text.begin(), text.end(), '\n'));

    std::lock_guard<std::mutex> lock(m_con.mutex());
    std::ostream &err = *m_env.err;
    if (m_drawnLines)
        err << "\x1b[" << m_drawnLines << "A";
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        err << "\r\x1b[2K" << line << "\n";
    err << std::flush;
    m_drawnLines = lines;
}

void Station::pause(int ms)
{
    if (m_env.stationPause) {
        m_env.stationPause();
        draw();
        return;
    }
    for (int waited = 0; waited < ms && !interrupted(m_env); waited += kDrawMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kDrawMs));
        draw();
    }
}

void Station::reap()
{
    for (auto &u : m_units)
        if (u->thread.joinable() && u->finished)
            u->thread.join();
}

void Station::poll()
{
    std::vector<UnitListEntry> listed;
    if (!listUnits(listed)) {
        // Nobody is taken for gone on a failed look.
        if (!m_listFailed)
            m_con.err("Can't list the converters; trying again");
        m_listFailed = true;
        return;
    }
    m_listFailed = false;

    std::set<std::string> present;
    for (const auto &entry : listed) {
        if (entry.serial.empty()) {
            if (!m_unnamedSaid)
                m_con.err("A KX40 converter without a serial number is left alone");
            m_unnamedSaid = true;
            continue;
        }
        present.insert(entry.serial);
        Unit *u = find(entry.serial);
        if (u && u->attached)
            continue; // in the station's care: running, or done and still plugged in
        if (u && u->thread.joinable())
            continue; // pulled out and back while its job still runs: once it has ended
        if (entry.noPermission) {
            auto fresh = std::make_unique<Unit>(entry.serial);
            fresh->outcome = Outcome::NoPermission;
            fresh->stage = Stage::Finished;
            fresh->finished = true;
            event(entry.serial, "plugged; not run: " + oneLine(noPermissionText(entry.serial)));
            if (u)
                *std::find_if(m_units.begin(), m_units.end(), [&](auto &p) { return p.get() == u; }) =
                    std::move(fresh);
            else
                m_units.push_back(std::move(fresh));
            continue;
        }
        startJob(entry.serial);
    }

    for (auto &u : m_units) {
        if (!u->attached || present.count(u->serial()))
            continue;
        // Gone: a running job fails by itself (its converter calls fail at once);
        // a finished unit is forgotten, so plugging it in again runs the job again.
        u->attached = false;
        if (u->thread.joinable() && u->stage != Stage::Finished) {
            u->unplugged = true;
            event(u->serial(), "unplugged during " + u->stepText());
        } else {
            event(u->serial(), "unplugged");
        }
    }
}

void Station::startJob(const std::string &serial)
{
    auto fresh = std::make_unique<Unit>(serial);
    Unit &unit = *fresh;
    auto at = std::find_if(m_units.begin(), m_units.end(), [&](auto &p) { return p->serial() == serial; });
    if (at != m_units.end())
        *at = std::move(fresh);
    else
        m_units.push_back(std::move(fresh));
    event(serial, "plugged");
    unit.thread = std::thread([this, &unit] {
        std::unique_lock<std::mutex> serialised(m_oneAtATime, std::defer_lock);
        if (m_env.oneUnitAtATime)
            serialised.lock();
        work(unit);
    });
}

// The job on one unit, on its own thread.
void Station::work(Unit &unit)
{
    const std::string &serial = unit.serial();
    std::optional<std::string> before;
    auto stageIs = [&](Stage s) {
        unit.stage = s;
        unit.percent = 0;
        event(serial, stageName(s));
    };

    CUnitSession session;
    UnitSet units; // permission was looked at when the unit was listed
    std::string message;
    stageIs(Stage::Connect);
    if (!startUnit(session, units, serial, "Can't connect to KX40\n", message))
        return finish(unit, Outcome::Failed, "connect", message, before, std::nullopt);

    stageIs(Stage::Read);
    if (!session.config().readImage())
        return finish(unit, Outcome::Failed, "read", "Can't read configuration: " + session.lastError(), before,
                      std::nullopt);
    before = firmwareText(session.config().image[ImageByte::Firmware]);

    if (m_image) {
        unit.stage = Stage::Update;
        CliReport report(m_con, unit.run, [&](const std::string &step) { event(serial, step); });
        CUpdateEngine engine(session, report);
        engine.setReadBack(m_job.verify);
        engine.setCancel(m_env.interrupt);
        const bool ok = engine.run(*m_image);
        if (!ok) {
            if (engine.cancelled())
                return finish(unit, Outcome::Released, "", "interrupted before the erase", before, std::nullopt);
            return finish(unit, Outcome::Failed, stepText(int(engine.step()), unit.run.segment),
                          engine.failure().empty() ? unit.run.message : engine.failure(), before, std::nullopt);
        }
    }

    // After an update the unit runs its new firmware: back into the bootloader.
    auto reenter = [&](const char *step) {
        if (session.isConnected())
            return true;
        session.beginCommand();
        if (session.enter())
            return true;
        finish(unit, Outcome::Failed, step, "Can't connect to KX40\n" + session.lastError(), before,
               std::nullopt);
        return false;
    };

    if (m_profile) {
        stageIs(Stage::Apply);
        if (!reenter("apply"))
            return;
        if (m_image && !session.config().readImage())
            return finish(unit, Outcome::Failed, "apply", "Can't read configuration: " + session.lastError(),
                          before, std::nullopt);
        const Plan plan = planWrites(session.config().image, *m_profile, ImposedRule::WhenChanged);
        if (plan.result != Plan::Result::Ok)
            return finish(unit, Outcome::Failed, "apply", plan.error, before, std::nullopt);
        // Once updated, the unit gets its profile whatever comes: an
        // interrupt finishes units in progress.
        CliEnv writeEnv = m_env;
        if (m_image)
            writeEnv.interrupt = nullptr;
        size_t written = 0;
        const int rc = writePlanBytes(writeEnv, session, plan, message, [&](const Write &) {
            ++written;
            unit.percent = int(written * 100 / plan.writes.size());
        });
        unit.percent = 100;
        if (rc == kExitInterrupted)
            return finish(unit, Outcome::Released, "", message, before, std::nullopt);
        if (rc != kExitOk)
            return finish(unit, Outcome::Failed, "apply", message, before, std::nullopt);
    }

    // What the unit holds now, as read from it.
    stageIs(Stage::Check);
    if (!reenter("check"))
        return;
    if (!session.config().readImage())
        return finish(unit, Outcome::Failed, "check", "Can't read configuration: " + session.lastError(), before,
                      std::nullopt);
    const std::string after = firmwareText(session.config().image[ImageByte::Firmware]);
    if (!session.close())
        return finish(unit, Outcome::Failed, "restart", "Can't leave the bootloader: " + session.lastError(),
                      before, std::nullopt);
    finish(unit, Outcome::Ok, "", "", before, after);
}

void Station::finish(Unit &unit, Outcome outcome, const std::string &step, const std::string &message,
                     const std::optional<std::string> &before, const std::optional<std::string> &after)
{
    unit.seconds = secondsSince(unit.start);
    if (unit.stage == Stage::Update)
        unit.percent = percentDone(unit.run); // where it stopped
    unit.outcome = outcome;
    unit.failedStep = step;
    unit.message = oneLine(message);
    unit.stage = Stage::Finished;

    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", unit.seconds);
    if (outcome == Outcome::Ok)
        event(unit.serial(), std::string("done ok ") + seconds);
    else if (outcome == Outcome::Released)
        event(unit.serial(), "released: " + unit.message);
    else
        event(unit.serial(), "FAILED at " + step + ": " + unit.message);

    if (m_log.isOpen()) {
        using Json = nlohmann::ordered_json; // the fields in the documented order
        auto text = [](const std::optional<std::string> &s) { return s ? Json(*s) : Json(); };
        auto orNull = [](const std::string &s) { return s.empty() ? Json() : Json(s); };
        const Json record = {
            {"time", utcText()},
            {"serial", unit.serial()},
            {"firmware_before", text(before)},
            {"firmware_after", text(after)},
            {"job", {{"update", orNull(m_job.update)}, {"apply", orNull(m_job.apply)}, {"verify", m_job.verify}}},
            {"result", outcome == Outcome::Ok ? "ok" : outcome == Outcome::Released ? "released" : "failed"},
            {"message", unit.message},
            {"failed_step", orNull(step)},
            {"duration_s", std::round(unit.seconds * 100) / 100},
        };
        if (!m_log.append(record.dump()))
            m_con.err(unit.serial() + ": the log record could not be written");
    }
    unit.finished = true;
}

int Station::run()
{
    if (!m_env.liveProgress)
        m_con.err(clockText() + " Station: watching for KX40 units; interrupt (Ctrl-C) to stop");
    while (!interrupted(m_env)) {
        reap();
        poll();
        draw();
        pause(kPollMs);
    }
    if (!m_env.liveProgress) {
        std::string finishing;
        for (const auto &u : m_units)
            if (u->thread.joinable() && !u->finished)
                finishing += " " + u->serial();
        event("", "Interrupted: units not yet erased are released" +
                      (finishing.empty() ? std::string(".") : "; in progress, these finish first:" + finishing));
    }
    while (anyRunning()) {
        reap();
        if (m_env.stationPause)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(kDrawMs));
        draw();
    }
    draw();
    if (!m_env.liveProgress)
        m_con.err("Station: " + totals());
    return kExitInterrupted;
}

} // namespace

int cmdStation(Console &con, const StationJob &job)
{
    if (job.update.empty() && job.apply.empty()) {
        con.err("Name the job: --update FILE, --apply PROFILE, or both");
        return kExitUsage;
    }
    // The file and the profile once, before any unit is touched.
    kxu::FlashImage image;
    if (!job.update.empty()) {
        FlashFileMessage fileMessage;
        if (!kxu::loadFlashImage(job.update, image, fileMessage)) {
            con.err(trimEnd(fileMessage.text));
            return kExitUsage;
        }
    }
    std::vector<Assignment> profile;
    if (!job.apply.empty()) {
        std::string error;
        if (!loadProfile(job.apply, profile, error)) {
            con.err(error);
            return kExitUsage;
        }
    }
    Journal log; // one JSON object a line, on the disk before the unit counts as finished
    if (!job.log.empty()) {
        std::string error;
        if (!log.open(job.log, error)) {
            con.err(error);
            return kExitUsage;
        }
    }
    if (int rc = confirmStop(con, job.yes, job.update.empty() ? kConfigureWarning : kUpdateWarning))
        return rc;
    if (interrupted(con.env()))
        return kExitInterrupted;

    Station station(con, job, job.update.empty() ? nullptr : &image, job.apply.empty() ? nullptr : &profile, log);
    return station.run();
}

} // namespace kx40::cli
