/*
 * Runs the station: it lists the attached converters again and again, keeps one StationUnit per
 * serial, starts a job thread for each unit that arrives and may be opened, and reports everything
 * as StationEvents to the views. run() drives the station's thread through reap, retryRecords,
 * poll, startDue and a refreshing pause until interrupted, then waits for the jobs still running.
 * Each job thread ends in finished(), which stores the record, counts the outcome for the station
 * and the slot, and publishes it. Records not kept are shared under m_recordsMutex and hold new
 * starts back until retryRecords keeps them; slot counts are shared under m_slotsMutex.
 */
#include "StationCore.h"

#include "Record.h"
#include "UnitList.h"

#include <algorithm>
#include <chrono>
#include <exception>

namespace kx40::cli {

std::string totalsText(const StationTotals &t)
{
    // For done 2, failed 1, running 1, released 0 and units 3 this gives "2 done, 1 failed, 1 in
    // progress; 3 units".
    std::string text = std::to_string(t.done) + " done, " + std::to_string(t.failed) + " failed, " +
                       std::to_string(t.running) + " in progress";
    if (t.released)
        text += ", " + std::to_string(t.released) + " released";
    text += "; " + std::to_string(t.units) + (t.units == 1 ? " unit" : " units");
    return text;
}

std::string slotAlarmText(int slot, int failuresInRow)
{
    return "slot " + std::to_string(slot) + ": " + std::to_string(failuresInRow) +
           " failures in a row: check its cable and fixture";
}

StationCore::StationCore(CliEnv &env, const JobSpec &spec, StationSetup setup)
    : m_env(env), m_spec(spec), m_setup(std::move(setup))
{
    // operator[] inserts a zero count for each configured slot, so slotCounts() shows every slot
    // even before it has run a job.
    for (const auto &[slot, port] : m_setup.slots)
        m_slotCounts[slot];
}

std::map<int, SlotCount> StationCore::slotCounts() const
{
    std::lock_guard<std::mutex> lock(m_slotsMutex);
    // Returns a copy taken under the lock, so a caller on any thread gets one consistent picture
    // while unit threads go on counting.
    return m_slotCounts;
}

StationCore::~StationCore()
{
    // Every job thread not yet joined is joined before m_units is destroyed; destroying a joinable
    // std::thread would call std::terminate.
    for (auto &u : m_units)
        if (u->thread.joinable())
            u->thread.join();
}

StationTotals StationCore::totals() const
{
    StationTotals t;
    t.done = m_done;
    t.failed = m_failed;
    t.released = m_released;
    // Counts every serial ever seen, including units poll() has since erased, because serials are
    // only ever added to m_seen.
    t.units = m_seen.size();
    for (const auto &u : m_units)
        t.running += u->run && !u->run->finished;
    return t;
}

size_t StationCore::unkeptRecords() const
{
    std::lock_guard<std::mutex> lock(m_recordsMutex);
    return m_unkept.size();
}

std::vector<std::shared_ptr<UnitRun>> StationCore::unkept() const
{
    std::lock_guard<std::mutex> lock(m_recordsMutex);
    return m_unkept;
}

void StationCore::publish(StationEvent event)
{
    // An event without its own slot takes the slot of the run it is about.
    if (!event.slot && event.run)
        event.slot = event.run->slot;
    for (IStationView *view : m_views) {
        try {
            view->onEvent(event);
        } catch (...) {
            // A view that fails must not take a unit's job with it.
        }
    }
}

// Linear search by serial; a new serial is remembered in m_seen and appended, which keeps m_units
// in first-seen order. The reference stays valid when the vector grows, because each StationUnit
// lives behind its own unique_ptr.
StationUnit &StationCore::unitFor(const std::string &serial)
{
    for (auto &u : m_units)
        if (u->serial == serial)
            return *u;
    m_seen.insert(serial);
    m_units.push_back(std::make_unique<StationUnit>(serial));
    return *m_units.back();
}

bool StationCore::anyRunning() const
{
    // Joinable means not yet joined, so a thread that has ended but has not been reaped still
    // counts as running here.
    return std::any_of(m_units.begin(), m_units.end(), [](const auto &u) { return u->thread.joinable(); });
}

void StationCore::reap()
{
    // Only threads that have set threadEnded are joined, so the station's thread never blocks on a
    // job that is still working.
    for (auto &u : m_units)
        if (u->thread.joinable() && u->threadEnded)
            u->thread.join();
}

void StationCore::poll()
{
    std::vector<UnitListEntry> listed;
    ListFault fault = ListFault::None;
    // On a failed listing presence is left as it was, so no unit is reported unplugged; the notice
    // is published once per run of failures, and recovery is announced once below.
    if (!listUnits(listed, &fault)) {
        // A failed look says nothing about who is there.
        if (!m_listFailed)
            publish({StationEvent::Kind::Notice, "",
                     fault == ListFault::NoDriver ? noDriverText() : "Can't list the converters; trying again"});
        m_listFailed = true;
        return;
    }
    if (m_listFailed)
        publish({StationEvent::Kind::Notice, "", "The converters are listed again"});
    m_listFailed = false;

    std::set<std::string> shown;
    for (const auto &entry : listed) {
        if (entry.serial.empty()) {
            if (!m_unnamedSaid)
                publish({StationEvent::Kind::Notice, "", "A KX40 converter without a serial number is left alone"});
            m_unnamedSaid = true;
            continue;
        }
        const int slot = slotOf(m_setup.slots, entry.location);
        // With slots configured, a device on any other port never gets a StationUnit; the set's
        // insert result makes the notice appear once per serial and port pair. With no slots
        // configured every entry passes this check.
        if (!m_setup.slots.empty() && !slot) {
            // Never opened: named once for each port it turns up on.
            const std::string where = entry.location.empty() ? "a USB port the device list can't name" : entry.location;
            if (m_outsideSaid.insert(entry.serial + " " + where).second)
                publish({StationEvent::Kind::Notice, entry.serial,
                         "on " + where + ", outside the station's slots: left alone"});
            continue;
        }
        // The serials in this listing, used by the second pass to find units that left.
        shown.insert(entry.serial);
        StationUnit &u = unitFor(entry.serial);
        if (u.present) {
            // Access is looked at again on every poll: udev may apply its
            // rule after the device node appeared.
            if (u.noAccess && !entry.noPermission) {
                u.noAccess = false;
                u.due = true;
            } else if (!u.noAccess && entry.noPermission && u.due) {
                u.noAccess = true;
                u.due = false;
            }
            continue;
        }
        // A new or returning unit: the absence count restarts, and it becomes due only if it can
        // be opened, otherwise NoAccess is reported.
        u.present = true;
        u.absentPolls = 0;
        u.slot = slot;
        u.location = entry.location;
        u.noAccess = entry.noPermission;
        u.due = !entry.noPermission;
        if (u.noAccess)
            publish({StationEvent::Kind::NoAccess, u.serial, oneLine(noPermissionText(u.serial))});
    }

    for (auto it = m_units.begin(); it != m_units.end();) {
        StationUnit &u = **it;
        // The job's thread is not stopped; leftMidJob records that it was still running, and the
        // event carries the step it was in.
        if (u.present && !shown.count(u.serial)) {
            u.present = false;
            u.due = false;
            u.noAccess = false;
            const bool running = u.thread.joinable() && u.run && !u.run->finished;
            u.leftMidJob = running;
            publish({StationEvent::Kind::Unplugged, u.serial, running ? u.run->stepText() : "", u.run.get(), u.slot});
        } else if (!u.present && !u.thread.joinable() && ++u.absentPolls > kForgetAfterPolls) {
            it = m_units.erase(it);
            continue;
        }
        ++it;
    }
}

void StationCore::startDue()
{
    if (unkeptRecords())
        return; // a station that cannot record must not go on producing
    // A unit whose last thread has ended but is not yet joined waits for reap(), which run() calls
    // before this.
    for (auto &u : m_units)
        if (u->present && u->due && !u->thread.joinable())
            start(*u);
}

void StationCore::start(StationUnit &unit)
{
    // Clearing due first keeps the next startDue() from starting the same unit twice.
    unit.due = false;
    unit.leftMidJob = false;
    // The run is shared by unit.run, the thread and possibly m_unkept, so it outlives a
    // StationUnit that poll() erases later.
    auto run = std::make_shared<UnitRun>(unit.serial);
    run->id = newRecordId();
    run->slot = unit.slot;
    run->location = unit.location;
    unit.run = run;
    unit.threadEnded = false;
    publish({StationEvent::Kind::Plugged, unit.serial, "", run.get()});
    // The pointer to threadEnded stays valid: poll() erases a unit only once its thread is no
    // longer joinable, and the destructor joins before the units go.
    unit.thread = std::thread([this, run, ended = &unit.threadEnded] {
        std::unique_lock<std::mutex> serialised(m_oneAtATime, std::defer_lock);
        // With oneUnitAtATime, the lock is held until the lambda returns, so whole jobs, record
        // and news included, run one after another.
        if (m_env.oneUnitAtATime)
            serialised.lock();
        JobHooks hooks;
        hooks.stepStarted = [this](UnitRun &r) {
            publish({StationEvent::Kind::Step, r.serial, r.stepText(), &r});
        };
        hooks.interruptWaits = [this](UnitRun &r) {
            publish({StationEvent::Kind::InterruptWaits, r.serial, "", &r});
        };
        hooks.attemptFailed = [this](UnitRun &r) {
            publish({StationEvent::Kind::AttemptFailed, r.serial, "", &r});
        };
        UnitSet units; // permission was looked at when the unit was listed
        runUnitJob(m_spec, units, m_env.interrupt, *run, hooks);
        // threadEnded is set only after finished() returns, so reap() joins a thread once its
        // record is handled.
        finished(run);
        *ended = true;
    });
}

// On the unit's thread: the record first, then the news.
void StationCore::finished(const std::shared_ptr<UnitRun> &run)
{
    try {
        std::string error;
        // Without a store nothing is recorded and nothing holds new units back.
        if (m_store && !m_store->store(*run, error)) {
            {
                std::lock_guard<std::mutex> lock(m_recordsMutex);
                m_unkept.push_back(run);
            }
            publish({StationEvent::Kind::Notice, run->serial,
                     "THE RECORD COULD NOT BE WRITTEN (" + error + "): no new unit starts until it is"});
        }
    } catch (...) {
        // An exception from the store or the notice path also keeps the run as unkept, without a
        // notice.
        std::lock_guard<std::mutex> lock(m_recordsMutex);
        m_unkept.push_back(run);
    }
    // A job skipped at an interrupt was let go untouched too.
    (run->outcome == Outcome::Ok ? m_done : run->outcome == Outcome::Failed ? m_failed : m_released)++;
    int alarm = 0;
    // Released jobs and runs without a slot leave the slot's counts and streak untouched.
    if (run->slot && (run->outcome == Outcome::Ok || run->outcome == Outcome::Failed)) {
        std::lock_guard<std::mutex> lock(m_slotsMutex);
        SlotCount &count = m_slotCounts[run->slot];
        if (run->outcome == Outcome::Ok) {
            ++count.ok;
            count.failuresInRow = 0;
            count.alarm = false;
        } else {
            ++count.failed;
            // Raised once when the run of failures reaches the mark.
            if (++count.failuresInRow == m_setup.slotAlarm) {
                count.alarm = true;
                alarm = count.failuresInRow;
            }
        }
    }
    // Published after the slots lock is released, Finished before SlotAlarm.
    publish({StationEvent::Kind::Finished, run->serial, "", run.get()});
    if (alarm)
        publish({StationEvent::Kind::SlotAlarm, "", slotAlarmText(run->slot, alarm), nullptr, run->slot});
}

void StationCore::retryRecords()
{
    std::vector<std::shared_ptr<UnitRun>> waiting;
    {
        std::lock_guard<std::mutex> lock(m_recordsMutex);
        // The list is swapped out so the store runs without m_recordsMutex, and unit threads can
        // add records meanwhile.
        waiting.swap(m_unkept);
    }
    if (waiting.empty() || !m_store)
        return;
    std::vector<std::shared_ptr<UnitRun>> still;
    for (const auto &run : waiting) {
        std::string error;
        bool kept = false;
        try {
            kept = m_store->store(*run, error);
        } catch (...) {
        }
        if (!kept)
            still.push_back(run);
    }
    if (still.empty())
        publish({StationEvent::Kind::Notice, "", "The records are written again; new units start"});
    std::lock_guard<std::mutex> lock(m_recordsMutex);
    // Records still unkept go back in front of any added during the retry, keeping the older ones
    // first.
    m_unkept.insert(m_unkept.begin(), still.begin(), still.end());
}

void StationCore::pause(int ms)
{
    // When the environment supplies stationPause, it is called once instead of sleeping, followed
    // by one refresh.
    if (m_env.stationPause) {
        m_env.stationPause();
        for (IStationView *view : m_views)
            view->refresh();
        return;
    }
    // Sleeps in kRefreshMs slices, refreshing the views after each and stopping early on
    // interrupt: 500 ms gives five 100 ms slices.
    for (int waited = 0; waited < ms && !interrupted(m_env); waited += kRefreshMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kRefreshMs));
        for (IStationView *view : m_views)
            view->refresh();
    }
}

int StationCore::run()
{
    publish({StationEvent::Kind::Watching, "", ""});
    while (!interrupted(m_env)) {
        // reap() comes before startDue() so a returning unit's old thread is joined and can be
        // replaced, and retryRecords() comes before it so a recovered store lets units start in
        // the same pass.
        reap();
        retryRecords();
        poll();
        startDue();
        for (IStationView *view : m_views)
            view->refresh();
        pause(kPollMs);
    }

    std::string finishing;
    // Names the units whose jobs must still finish before the station stops.
    for (const auto &u : m_units)
        if (u->thread.joinable() && u->run && !u->run->finished)
            finishing += " " + u->serial;
    publish({StationEvent::Kind::Stopping, "", finishing});
    while (anyRunning()) {
        reap();
        std::this_thread::sleep_for(std::chrono::milliseconds(m_env.stationPause ? 1 : kRefreshMs));
        for (IStationView *view : m_views)
            view->refresh();
    }
    // One last attempt to keep records before Stopped is reported.
    retryRecords();
    publish({StationEvent::Kind::Stopped, "", ""});
    for (IStationView *view : m_views)
        view->refresh();
    // Only an interrupt ends the loop, so this is the sole exit code.
    return kExitInterrupted;
}

} // namespace kx40::cli
