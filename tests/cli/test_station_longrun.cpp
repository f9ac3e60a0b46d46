// A shift on the station, on the simulated bench's virtual clock: a seeded
// random schedule plugs and pulls units in eight slots, arms unit and
// converter faults and fails device listings, for a few hundred jobs.  The
// station's promises are checked as they become visible and at the end:
//
//   - every finished job has exactly one record;
//   - "ok" means the flash equals the file and the EEPROM holds the profile;
//   - no unit is run twice without being pulled out and plugged back in;
//   - no unit is left in its bootloader unless it was pulled out mid-job;
//   - the station's threads are all gone when it returns.
//
// KX40_LONGRUN_SEED replays a schedule; KX40_LONGRUN_JOBS sets the shift's
// length.  The schedule's choices follow the seed exactly; a pull made while a
// job runs lands where the job's thread happens to be, so that one action can
// meet the job at a slightly different place from run to run.

#include "KxuPack.h"
#include "cli_fixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

using namespace kx40;
using sim::UnitState;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kDefaultSeed = 20261213;
constexpr size_t kDefaultJobs = 320;
constexpr int kSlots = 8;
const std::vector<uint8_t> kOldEeprom{0x48, 0, 0, 0, 1, 12, 1, 0, 23, 33, 43, 52, 23, 32, 49, 3};

uint64_t envNumber(const char *name, uint64_t fallback)
{
    const char *text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    return std::strtoull(text, nullptr, 0);
}

size_t threadCount()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Standard error as the station writes it from its threads (each message
// whole, under the console's lock), kept for the test's thread to read.
class SharedText final : public std::streambuf {
public:
    std::string since(size_t &from)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string part = m_text.substr(std::min(from, m_text.size()));
        from = m_text.size();
        return part;
    }
    std::string all()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }
    // Waits until `done` holds over the new text (it sees each complete line
    // once) or the deadline passes; true if it held.
    template <typename F> bool waitFor(F done, Clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            const size_t end = m_text.rfind('\n');
            if (end != std::string::npos && end + 1 > m_lines) {
                std::istringstream in(m_text.substr(m_lines, end + 1 - m_lines));
                m_lines = end + 1;
                for (std::string line; std::getline(in, line);)
                    done.line(line);
            }
            if (done())
                return true;
            if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout && !done())
                return false;
        }
    }

protected:
    int_type overflow(int_type c) override
    {
        if (c != traits_type::eof()) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_text += char(c);
        }
        m_changed.notify_all();
        return c;
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_text.append(s, size_t(n));
        }
        m_changed.notify_all();
        return n;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_text;
    size_t m_lines = 0; // text up to here was handed out as lines
};

// "HH:MM:SS SERIAL what" -> (serial, what); empty serial for other lines.
std::pair<std::string, std::string> splitEventLine(const std::string &line)
{
    if (line.size() < 10 || line[2] != ':' || line[5] != ':' || line[8] != ' ')
        return {};
    const size_t space = line.find(' ', 9);
    if (space == std::string::npos)
        return {};
    return {line.substr(9, space - 9), line.substr(space + 1)};
}

bool isFinishedText(const std::string &what)
{
    return what.rfind("done ok ", 0) == 0 || what.rfind("FAILED at ", 0) == 0 || what.rfind("released: ", 0) == 0;
}

// What the schedule did to one slot, and what the station did with it.
struct Slot {
    std::string serial;
    sim::Unit *unit = nullptr;
    sim::Converter *converter = nullptr;
    bool plugged = true;      // as the schedule (or a fault) last left it
    int changedAtStep = -1;   // the step of the last plug or pull
    size_t started = 0;       // "plugged" lines: jobs begun
    size_t ended = 0;         // finish lines: jobs ended, their record kept
    size_t recorded = 0;      // records read from the log
    bool replugged = true;    // pulled out and plugged back in since its last job began
    bool pulledOut = false;   // pulled out since its last job began
    bool pulledMidJob = false; // the last pull came while a job ran
    std::vector<size_t> pullsAt, plugsAt; // transcript positions of the schedule's pulls and plugs
};

} // namespace

class StationLongRun : public CliTest {
protected:
    std::string kxuPath, profilePath, logPath;
    std::vector<uint8_t> expectedFlash;
    std::array<uint8_t, sim::Unit::kEepromSize> expectedEeprom{};
    uint64_t seed = kDefaultSeed;

    void SetUp() override
    {
        CliTest::SetUp();
        seed = envNumber("KX40_LONGRUN_SEED", kDefaultSeed);
        const std::vector<kxu::SegmentSpec> segments{{0x0000, 1, pattern(200, 7)}};
        const auto file = kxu::buildFlashFile(segments);
        kxuPath = write("fw.kxu", file);
        expectedFlash.assign(sim::Unit::kFlashSize, 0xFF);
        std::copy(segments[0].data.begin(), segments[0].data.end(), expectedFlash.begin());
        std::copy(file.begin() + long(kxu::kFileHeaderSize), file.begin() + long(kxu::kFileHeaderSize + 16),
                  expectedFlash.begin() + 0x3FF0);
        profilePath = writeText("studio.toml", "mode = \"KX40 PGN\"\nbaud-rate = \"19200\"\n");
        logPath = path("station.log");
    }

    static void makeOld(sim::Unit &u)
    {
        u.eeprom.fill(0xFF);
        u.fillEeprom(kOldEeprom);
        u.flash.fill(0x11); // the old firmware
    }

    sim::Unit &addUnit(const std::string &serial)
    {
        sim::Unit &u = bench.addUnit(serial);
        makeOld(u);
        u.eraseMs = 20;
        return u;
    }

    bool holdsFile(const sim::Unit &u) const
    {
        return std::equal(expectedFlash.begin(), expectedFlash.end(), u.flash.begin());
    }

    // The EEPROM the profile gives an old unit, from the commands a person
    // would type on one.
    void learnProfileEeprom(sim::Unit &u, const std::string &serial)
    {
        ASSERT_EQ(run({"update", kxuPath, serial, "--yes"}), 0) << err.str();
        ASSERT_EQ(run({"apply", profilePath, serial, "--yes"}), 0) << err.str();
        ASSERT_TRUE(holdsFile(u));
        ASSERT_NE(u.eeprom, [] {
            sim::Unit old;
            makeOld(old);
            return old.eeprom;
        }()) << "the profile changes nothing: the EEPROM check would prove nothing";
        expectedEeprom = u.eeprom;
        makeOld(u);
    }
};

TEST_F(StationLongRun, ShiftOfRandomPlugsPullsAndFaults)
{
    const size_t jobsWanted = envNumber("KX40_LONGRUN_JOBS", kDefaultJobs);
    const std::string seedText = "KX40_LONGRUN_SEED=" + std::to_string(seed);
    RecordProperty("seed", std::to_string(seed));
    std::cout << "[ longrun  ] " << seedText << " (set it to replay this schedule)" << std::endl;
    SCOPED_TRACE(seedText);
    const auto wallStart = Clock::now();

    std::vector<Slot> slots(kSlots);
    for (int i = 0; i < kSlots; ++i) {
        slots[i].serial = "KX4L000" + std::to_string(i + 1);
        slots[i].unit = &addUnit(slots[i].serial);
        slots[i].converter = bench.find(slots[i].serial);
    }
    learnProfileEeprom(*slots[0].unit, slots[0].serial);
    bench.transcript.clear();

    // Each step, and each slot within it, draws from its own stream: an
    // outcome that differs (a job meeting a pull elsewhere) changes what a
    // slot can do, never which numbers the later steps draw.
    std::mt19937_64 rng(seed);
    auto reseed = [&](int step, int stream) {
        std::seed_seq seq{uint32_t(seed), uint32_t(seed >> 32), uint32_t(step), uint32_t(stream)};
        rng.seed(seq);
    };
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    auto below = [&](int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(rng)); };

    // About half the slots start empty.
    for (auto &s : slots)
        if (chance(0.5)) {
            bench.unplug(s.serial);
            s.plugged = false;
            s.changedAtStep = 0;
        }

    SharedText errText;
    std::ostream errStream(&errText);
    env.err = &errStream;

    // Counters for the report.
    size_t okRecords = 0, okChecked = 0, failedRecords = 0, releasedRecords = 0, midJobPulls = 0,
           unitFaults = 0, converterFaults = 0, listFaults = 0, faultPulls = 0, freshUnits = 0;
    int step = 0;
    int listFaultPolls = 0;
    int closingSteps = -1; // counts the steps since there were enough records
    std::string lastListFault = "none"; // for the messages
    size_t logRead = 0;     // bytes of the log already read
    std::vector<nlohmann::json> records;
    const auto deadline = Clock::now() + std::chrono::seconds(240);
    bool stop = false;

    auto slotOf = [&](const std::string &serial) -> Slot * {
        for (auto &s : slots)
            if (s.serial == serial)
                return &s;
        return nullptr;
    };
    // A slot's last record and its latest event lines, for a failure's message.
    auto story = [&](const Slot &s) {
        std::string text;
        for (auto r = records.rbegin(); r != records.rend(); ++r)
            if (r->value("serial", "") == s.serial) {
                text = "\n  its last record: " + r->dump();
                break;
            }
        std::istringstream in(errText.all());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (splitEventLine(line).first == s.serial)
                lines.push_back(line);
        for (size_t i = lines.size() > 6 ? lines.size() - 6 : 0; i < lines.size(); ++i)
            text += "\n  " + lines[i];
        std::lock_guard<std::recursive_mutex> lock(bench.mutex());
        for (const auto &f : s.unit->faults)
            text += "\n  unit fault: sim::UnitFaultKind " + std::to_string(int(f.kind)) + " on record type " +
                    std::to_string(f.recordType) + " after " + std::to_string(f.skip) + ", seen " +
                    std::to_string(f.hits);
        for (const auto &f : s.converter->faults)
            text += "\n  converter fault: sim::ConverterFaultKind " + std::to_string(int(f.kind)) + " after " +
                    std::to_string(f.skip) + " calls, seen " + std::to_string(f.hits);
        return text;
    };
    auto failure = [&](const std::string &what) {
        ADD_FAILURE() << seedText << ", step " << step << ": " << what;
        interrupt = true;
        stop = true;
    };

    // Every job begun has ended (its record kept), for every slot; each new
    // "plugged" line is checked against the schedule as it is counted.
    struct JobLines {
        std::vector<Slot> &slots;
        std::function<void(const std::string &)> fail;
        const std::string &lastListFault;
        Slot *find(const std::string &serial)
        {
            for (auto &s : slots)
                if (s.serial == serial)
                    return &s;
            return nullptr;
        }
        void line(const std::string &text)
        {
            const auto [serial, what] = splitEventLine(text);
            Slot *s = find(serial);
            if (!s)
                return;
            if (what == "plugged") {
                // This runs on the station's thread right after its look at
                // the device list, before the pause: the schedule's actions so
                // far all came before this job began.
                if (s->started > 0 && !s->replugged)
                    fail(s->serial + " was run again without being pulled out and plugged back in (job " +
                         std::to_string(s->started + 1) + "); the last failed device listing: " + lastListFault);
                if (!s->plugged)
                    fail(s->serial + " was run while it was pulled out");
                ++s->started;
                s->replugged = false;
                s->pulledOut = false;
                s->pulledMidJob = false;
            } else if (isFinishedText(what)) {
                ++s->ended;
                if (s->ended > s->started)
                    fail(s->serial + " ended a job it never began: " + text);
            }
        }
        bool operator()() const
        {
            return std::all_of(slots.begin(), slots.end(), [](const Slot &s) { return s.ended == s.started; });
        }
    };
    JobLines jobLines{slots, failure, lastListFault};
    auto running = [&](const Slot &s) { return s.ended < s.started; };
    auto settle = [&] {
        if (!errText.waitFor(jobLines, Clock::now() + std::chrono::seconds(20)))
            failure("the station's jobs did not end within 20 s of real time");
    };
    // Counts new "plugged" lines without waiting for any job.
    auto catchUp = [&] {
        struct Nothing : JobLines {
            bool operator()() const { return true; }
        } now{jobLines};
        errText.waitFor(now, Clock::now());
    };

    auto pull = [&](Slot &s, bool midJob) {
        std::lock_guard<std::recursive_mutex> lock(bench.mutex());
        if (!midJob && s.unit->state() != UnitState::Application)
            failure(s.serial + " was found in state " + std::to_string(int(s.unit->state())) +
                    " (1 reset, 2 bootloader) with no job running, when pulled out" + story(s));
        bench.unplug(s.serial);
        s.pullsAt.push_back(bench.transcript.events.size());
        s.plugged = false;
        s.pulledOut = true;
        s.pulledMidJob = midJob;
        s.changedAtStep = step;
    };

    auto plug = [&](Slot &s) {
        std::lock_guard<std::recursive_mutex> lock(bench.mutex());
        // Mostly another unit from the line under the same serial; now and
        // then the same one back, already done.
        if (chance(0.7)) {
            makeOld(*s.unit);
            ++freshUnits;
        }
        bench.plug(s.serial);
        s.plugsAt.push_back(bench.transcript.events.size());
        s.plugged = true;
        s.replugged = s.replugged || s.pulledOut;
        s.changedAtStep = step;
    };

    // A record says "ok": the unit holds the file and the profile now, its
    // job having ended and none begun since.
    auto checkOk = [&](Slot &s, const nlohmann::json &r) {
        if (s.started != s.recorded)
            return false; // a newer job runs: too late to look
        std::lock_guard<std::recursive_mutex> lock(bench.mutex());
        if (!holdsFile(*s.unit))
            failure(s.serial + " has an \"ok\" record but its flash is not the file's: " + r.dump() + story(s));
        if (s.unit->eeprom != expectedEeprom)
            failure(s.serial + " has an \"ok\" record but its EEPROM does not hold the profile: " + r.dump() +
                    story(s));
        if (s.unit->state() != UnitState::Application)
            failure(s.serial + " has an \"ok\" record but is not running its application: " + r.dump() + story(s));
        return true;
    };

    auto readRecords = [&] {
        const std::string text = readText(logPath);
        size_t end = text.rfind('\n');
        if (end == std::string::npos || end + 1 <= logRead)
            return;
        std::istringstream in(text.substr(logRead, end + 1 - logRead));
        logRead = end + 1;
        for (std::string line; std::getline(in, line);) {
            nlohmann::json r;
            try {
                r = nlohmann::json::parse(line);
            } catch (const std::exception &e) {
                failure("a log line is not a record (" + std::string(e.what()) + "): " + line);
                continue;
            }
            records.push_back(r);
            Slot *s = slotOf(r.value("serial", ""));
            if (!s) {
                failure("a record for no slot: " + line);
                continue;
            }
            ++s->recorded;
            if (s->recorded > s->started)
                failure(s->serial + " has more records than jobs: " + line);
            const std::string result = r.value("result", "");
            if (result == "ok") {
                ++okRecords;
                okChecked += checkOk(*s, r);
                if (!r["failed_step"].is_null() || r["firmware_after"].is_null())
                    failure("an \"ok\" record with a failed step or without the firmware after: " + line);
            } else if (result == "failed") {
                ++failedRecords;
                if (!r["failed_step"].is_string() || r.value("message", "").empty())
                    failure("a \"failed\" record without its step or message: " + line);
            } else if (result == "released") {
                ++releasedRecords;
            } else {
                failure("a record with result \"" + result + "\": " + line);
            }
        }
    };

    // A unit the schedule pulled out with no job running, or a fault pulled
    // out while one ran: seen by the converter being gone.
    auto noticeFaultPulls = [&] {
        std::lock_guard<std::recursive_mutex> lock(bench.mutex());
        for (auto &s : slots)
            if (s.plugged && !s.converter->plugged()) {
                ++faultPulls;
                s.pullsAt.push_back(bench.transcript.events.size());
                s.plugged = false;
                s.pulledOut = true;
                s.pulledMidJob = true;
                s.changedAtStep = step;
            }
    };

    auto armUnitFault = [&](Slot &s) {
        static const sim::UnitFaultKind kinds[] = {
            sim::UnitFaultKind::Refuse,     sim::UnitFaultKind::NoAnswer,      sim::UnitFaultKind::Unplug,
            sim::UnitFaultKind::NoReply,    sim::UnitFaultKind::CorruptReply, sim::UnitFaultKind::TruncateReply,
            sim::UnitFaultKind::WrongEcho,
        };
        const bool flash = chance(0.6);
        sim::UnitFault f{kinds[below(int(std::size(kinds)))], flash ? 0x00 : 0x07, -1, below(flash ? 3 : 2), 1};
        std::lock_guard<std::recursive_mutex> lock(bench.mutex());
        s.unit->faults.push_back(f);
        ++unitFaults;
    };

    auto armConverterFault = [&](Slot &s) {
        static const sim::ConverterFaultKind kinds[] = {
            sim::ConverterFaultKind::PartialWrite, sim::ConverterFaultKind::ZeroWrite,
            sim::ConverterFaultKind::FailWrite,    sim::ConverterFaultKind::FailRead,
            sim::ConverterFaultKind::UnplugOnWrite,
        };
        sim::ConverterFault f{kinds[below(int(std::size(kinds)))], below(60), 1, uint32_t(1 + below(8))};
        std::lock_guard<std::recursive_mutex> lock(bench.mutex());
        s.converter->faults.push_back(f);
        ++converterFaults;
    };

    // One step of the schedule in each pause of the station.
    env.stationPause = [&] {
        SCOPED_TRACE(seedText);
        ++step;
        if (stop || interrupt)
            return;
        catchUp();
        reseed(step, 0);

        // The shift ends with an interrupt while jobs run, once there are
        // enough records: units not yet erased are let go, the others finish.
        if (closingSteps >= 0 && (std::any_of(slots.begin(), slots.end(), running) || ++closingSteps > 5)) {
            interrupt = true;
            return;
        }

        // Now and then a unit whose job just began is pulled out mid-job, at
        // whatever point its thread has reached after a few calls.
        std::vector<Slot *> busy;
        for (auto &s : slots)
            if (running(s) && s.plugged)
                busy.push_back(&s);
        if (!busy.empty() && chance(0.25)) {
            Slot &s = *busy[size_t(below(int(busy.size())))];
            const size_t calls = size_t(below(400));
            const auto until = Clock::now() + std::chrono::seconds(5);
            size_t from;
            {
                std::lock_guard<std::recursive_mutex> lock(bench.mutex());
                from = bench.transcript.events.size();
            }
            for (size_t seen = 0; Clock::now() < until;) {
                bool ended;
                {
                    std::lock_guard<std::recursive_mutex> lock(bench.mutex());
                    const auto &events = bench.transcript.events;
                    for (; from < events.size(); ++from)
                        seen += events[from].serial == s.serial;
                    catchUp();
                    ended = !running(s);
                    if (!s.converter->plugged())
                        break; // a fault pulled it out first
                    if (seen >= calls || ended) {
                        pull(s, !ended);
                        midJobPulls += !ended;
                        break;
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }

        settle();
        noticeFaultPulls();
        readRecords();
        if (stop)
            return;

        // Every unit that stays plugged in with no job running runs its
        // application.
        {
            std::lock_guard<std::recursive_mutex> lock(bench.mutex());
            for (auto &s : slots)
                if (s.plugged && s.unit->state() != UnitState::Application)
                    failure(s.serial + " is plugged in, no job running, in state " +
                            std::to_string(int(s.unit->state())) + " (1 reset, 2 bootloader)" + story(s));
        }

        if (stop)
            return;
        if (Clock::now() > deadline) {
            failure("only " + std::to_string(records.size()) + " jobs before the deadline");
            return;
        }
        if (records.size() >= jobsWanted && closingSteps < 0)
            closingSteps = 0;

        // The device listing fails for a poll or two.
        reseed(step, 1);
        if (listFaultPolls > 0 && --listFaultPolls == 0) {
            bench.failCreateDeviceList = false;
            bench.failGetDeviceList = false;
        } else if (listFaultPolls == 0 && chance(0.04)) {
            listFaultPolls = 1 + below(2);
            const bool create = chance(0.5);
            (create ? bench.failCreateDeviceList : bench.failGetDeviceList) = true;
            lastListFault = std::string(create ? "FT_CreateDeviceInfoList" : "FT_GetDeviceInfoList") +
                            " failing for " + std::to_string(listFaultPolls) + " poll(s) after step " +
                            std::to_string(step);
            ++listFaults;
        }

        // Each slot: plug in, pull out, or arm a fault for its next job.  A
        // slot changed at this step's pause is left alone until the station
        // has looked at the list again.
        for (auto &s : slots) {
            reseed(step, 2 + int(&s - slots.data()));
            if (s.changedAtStep == step)
                continue;
            if (!s.plugged) {
                if (chance(0.5))
                    plug(s);
            } else if (s.started > 0 && chance(0.35)) {
                pull(s, false);
            }
            if (chance(0.05))
                armUnitFault(s);
            if (chance(0.03))
                armConverterFault(s);
        }
    };

    const size_t threadsBefore = threadCount();
    const int rc = kx40::cli::runCli(
        {"station", "--update", kxuPath, "--apply", profilePath, "--log", logPath, "--yes"}, env);
    const size_t threadsAfter = threadCount();
    env.stationPause = nullptr;
    bench.failCreateDeviceList = false;
    bench.failGetDeviceList = false;

    const std::string errAll = errText.all();
    EXPECT_EQ(rc, 130) << errAll.substr(errAll.size() > 4000 ? errAll.size() - 4000 : 0);
    EXPECT_EQ(threadsAfter, threadsBefore) << "threads left behind by the station";

    // The jobs that ended after the interrupt.
    catchUp();
    noticeFaultPulls();
    readRecords();

    // Every finished job has exactly one record: by the station's lines and
    // by the records, serial by serial.
    size_t started = 0;
    for (const auto &s : slots) {
        SCOPED_TRACE(s.serial);
        EXPECT_EQ(s.ended, s.started) << "jobs begun and ended";
        EXPECT_EQ(s.recorded, s.ended) << "records and jobs ended";
        started += s.started;
    }
    EXPECT_EQ(records.size(), started);
    EXPECT_GE(records.size(), jobsWanted);
    EXPECT_EQ(okChecked, okRecords) << "every \"ok\" record was looked at when it came";
    // The totals count jobs.
    const std::string totals = "Station: " + std::to_string(okRecords) + " done, " + std::to_string(failedRecords) +
                               " failed, 0 in progress" +
                               (releasedRecords ? ", " + std::to_string(releasedRecords) + " released" : "") + "; " +
                               std::to_string(kSlots) + " units";
    EXPECT_NE(errAll.find(totals), std::string::npos) << "wanted " << totals << " in\n"
                                                      << errAll.substr(errAll.size() > 2000 ? errAll.size() - 2000 : 0);

    // By the wire: between two opens of a unit's converter the schedule (or
    // a fault) pulled it out and plugged it back in.
    {
        std::lock_guard<std::recursive_mutex> lock(bench.mutex());
        const auto &events = bench.transcript.events;
        for (const auto &s : slots) {
            std::vector<size_t> opens;
            for (size_t i = 0; i < events.size(); ++i)
                if (events[i].call == "FT_W32_CreateFile" && events[i].data == s.serial)
                    opens.push_back(i);
            EXPECT_LE(opens.size(), s.started) << s.serial << ": one open per job at most";
            for (size_t k = 1; k < opens.size(); ++k) {
                auto between = [&](const std::vector<size_t> &at, size_t after) {
                    return std::find_if(at.begin(), at.end(), [&](size_t i) { return i > after && i < opens[k]; });
                };
                const auto pulled = between(s.pullsAt, opens[k - 1]);
                const bool replugged =
                    pulled != s.pullsAt.end() && between(s.plugsAt, *pulled) != s.plugsAt.end();
                EXPECT_TRUE(replugged) << s.serial << " opened at transcript events " << opens[k - 1] << " and "
                                       << opens[k] << " with no pull and plug between";
            }
            // No unit is left in its bootloader unless pulled out mid-job.
            const bool pluggedIn = s.converter->plugged();
            if (pluggedIn || !s.pulledMidJob) {
                EXPECT_EQ(s.unit->state(), UnitState::Application)
                    << s.serial << (pluggedIn ? " plugged in" : " pulled out with no job running");
            }
        }
    }

    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    std::ostringstream summary;
    summary << seedText << ": " << records.size() << " jobs (" << okRecords << " ok, " << failedRecords
            << " failed, " << releasedRecords << " released) in " << step << " steps; " << midJobPulls
            << " pulled mid-job by the schedule, " << faultPulls << " by faults; " << unitFaults << " unit faults, "
            << converterFaults << " converter faults, " << listFaults << " failed listings; " << freshUnits
            << " fresh units; virtual " << bench.nowMs() / 1000 << " s, wall " << wall << " s";
    std::cout << "[ longrun  ] " << summary.str() << std::endl;
    RecordProperty("jobs", std::to_string(records.size()));
    RecordProperty("wall_s", std::to_string(wall));
}
