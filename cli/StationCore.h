#pragma once

// The station's core: it watches the device list, decides which units to run,
// runs each unit's job on its own thread and tells what happens as events.
// It draws nothing and prints nothing: views subscribe to its events (the
// live table, the event lines, the record writers).  A view never drives the
// core; only the record store may hold new jobs back, because a unit without
// a record must not be produced.

#include "CliInternal.h"
#include "Slots.h"
#include "UnitRun.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kx40::cli {

struct StationEvent {
    enum class Kind {
        Watching,       // the station has started
        Plugged,        // a unit arrived; its job starts
        NoAccess,       // a unit arrived that this user may not open
        Step,           // a unit's job began a step (run's stepText)
        AttemptFailed,  // an attempt failed and the job starts again (run's failedStep, message)
        InterruptWaits, // interrupted while this unit is being programmed: it finishes first
        Finished,       // a unit's job ended and its record is kept
        Unplugged,      // a unit left; text: the step its job was in, if it ran
        SlotAlarm,      // failures in a row on one slot; text says so
        Notice,         // anything else the operator must know
        Stopping,       // interrupted; text: the units that finish first
        Stopped,        // every job has ended
    };
    Kind kind;
    std::string serial;
    std::string text;
    const UnitRun *run = nullptr;
    int slot = 0; // the unit's slot, or the alarm's; 0: none
};

class IStationView {
public:
    virtual ~IStationView() = default;
    // From the station's thread or a unit's; must be quick and never wait
    // on a unit.
    virtual void onEvent(const StationEvent &event) = 0;
    // The station's thread, about every 100 ms and before it ends.
    virtual void refresh() {}
};

// Keeps the record of every finished job.
class IRecordStore {
public:
    virtual ~IRecordStore() = default;
    // From a unit's thread (or the station's, retrying).  False with the
    // reason when the record is not safely kept.
    virtual bool store(const UnitRun &run, std::string &error) = 0;
    // The record as a line, for the last-resort dump of records never kept.
    virtual std::string text(const UnitRun &run) = 0;
};

struct StationTotals {
    size_t done = 0, failed = 0, released = 0; // jobs
    size_t running = 0;
    size_t units = 0; // serials seen
};

// "2 done, 1 failed, 1 in progress[, 1 released]; 3 units".
std::string totalsText(const StationTotals &totals);

// What the station was told beyond the job.
struct StationSetup {
    SlotMap slots;      // empty: every port is the station's
    int slotAlarm = 3;  // failures in a row on one slot that raise its alarm
};

// One slot's yield.
struct SlotCount {
    size_t ok = 0, failed = 0;
    int failuresInRow = 0;
    bool alarm = false; // failuresInRow reached the alarm; an ok job clears it
};

// "slot 4: 3 failures in a row: check its cable and fixture".
std::string slotAlarmText(int slot, int failuresInRow);

// One serial in the station's care.  Fields other than `run` belong to the
// station's thread.
struct StationUnit {
    explicit StationUnit(std::string s) : serial(std::move(s)) {}
    std::string serial;
    int slot = 0;         // where it was plugged in last; 0: no slots
    std::string location; // the USB port, if known
    std::shared_ptr<UnitRun> run; // the current or last job; null before the first
    std::thread thread;
    bool present = false;   // shown by the last good listing
    bool due = false;       // arrived; its job has not started yet
    bool noAccess = false;  // present, and this user may not open it
    bool leftMidJob = false; // pulled out while its job ran
    int absentPolls = 0;    // good listings without it since it left
    std::atomic<bool> threadEnded{false}; // its job's thread may be joined
};

class StationCore {
public:
    static constexpr int kPollMs = 500;
    static constexpr int kRefreshMs = 100;
    // A unit that left stays on the screen this many looks (half a minute).
    static constexpr int kForgetAfterPolls = 60;

    StationCore(CliEnv &env, const JobSpec &spec, StationSetup setup = {});
    ~StationCore();

    void addView(IStationView &view) { m_views.push_back(&view); }
    void setStore(IRecordStore *store) { m_store = store; }

    // Runs until interrupted and every job has ended; the exit code.
    int run();

    // For the views, on the station's thread.
    const std::vector<std::unique_ptr<StationUnit>> &units() const { return m_units; }
    StationTotals totals() const;
    // Records that could not be kept: no new unit starts while there are any.
    size_t unkeptRecords() const;
    std::vector<std::shared_ptr<UnitRun>> unkept() const;
    const SlotMap &slots() const { return m_setup.slots; }
    // Every slot's count, from any thread.
    std::map<int, SlotCount> slotCounts() const;

private:
    void poll();
    void reap();
    void startDue();
    void start(StationUnit &unit);
    void finished(const std::shared_ptr<UnitRun> &run);
    void retryRecords();
    void publish(StationEvent event);
    void pause(int ms);
    bool anyRunning() const;
    StationUnit &unitFor(const std::string &serial);

    CliEnv &m_env;
    const JobSpec m_spec;
    const StationSetup m_setup;
    IRecordStore *m_store = nullptr;
    std::vector<IStationView *> m_views;
    std::vector<std::unique_ptr<StationUnit>> m_units; // in the order first seen
    std::set<std::string> m_seen;
    std::mutex m_oneAtATime;
    std::atomic<size_t> m_done{0}, m_failed{0}, m_released{0};
    mutable std::mutex m_recordsMutex;
    std::vector<std::shared_ptr<UnitRun>> m_unkept;
    mutable std::mutex m_slotsMutex;
    std::map<int, SlotCount> m_slotCounts;
    std::set<std::string> m_outsideSaid; // serial and port of units named as outside the slots
    bool m_listFailed = false;
    bool m_unnamedSaid = false;
};

} // namespace kx40::cli
