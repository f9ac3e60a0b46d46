// kx40-sim: the command line on the simulated demo bench, in real time.
//
// For demos, tests and benchmarks only (the real program has none of this):
// KX40_SIM_UNITS=N replaces the demo bench with N units, KX4S0001 and on,
// each running firmware 4.8 in PGN mode with every DIP switch ON.
// KX40_SIM_SCHEDULE plugs and unplugs units while the program runs, for
// `station`: a JSON array such as
//     [{"at": 0, "plug": "KX4A0001"}, {"at": 1.5, "unplug": "KX4A0001"}]
// with times in seconds from the start.  A unit's first plug adds it (like
// the KX4S units); later ones plug it back in.  A plug may name the USB
// port, {"at": 2, "plug": "KX4A0001", "port": "1-1.4"}; plugging into another
// port moves the unit there.  Without a port, each unit gets the next free
// one of 1-1.1 to 1-1.15, then 1-2.1 on.  With a schedule and without
// KX40_SIM_UNITS the bench starts empty.

#include "Program.h"
#include "Trace.h"
#include "sim.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// With its EEPROM in one step: the station's threads may be listing the bench.
void addSimUnit(kx40::sim::Bench &bench, const std::string &serial, const std::string &port = {})
{
    bench.addUnit(serial, "KX40",
                  {0x48, 0x00, 0x00, 0x00, 0x01, 11, 1, 0, 25, 33, 41, 52, 23, 32, 49, 3}, port);
}

bool buildUnitsBench(kx40::sim::Bench &bench, const char *count)
{
    char *end = nullptr;
    const long n = std::strtol(count, &end, 10);
    if (end == count || *end || n < 0 || n > 64)
        return false;
    for (long i = 1; i <= n; ++i) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "KX4S%04ld", i);
        addSimUnit(bench, serial);
    }
    return true;
}

struct Change {
    double at = 0; // seconds from the start
    bool plug = true;
    std::string serial;
    std::string port; // a plug's USB port; empty: where it was (or the next free one)
};

// The schedule, strictly: every entry an object with "at" (0 to 3600 s) and
// exactly one of "plug" / "unplug" naming a serial of 1 to 10 characters; an
// unplug only of a unit on the bench by then.  Applied in time order.
bool parseSchedule(const char *text, const kx40::sim::Bench &bench, std::vector<Change> &changes,
                   std::string &error)
{
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) {
        error = "must be a JSON array";
        return false;
    }
    for (const auto &e : doc) {
        if (!e.is_object() || e.size() != 2u + e.contains("port") || !e.contains("at") || !e["at"].is_number() ||
            e.contains("plug") == e.contains("unplug") || (e.contains("port") && !e.contains("plug"))) {
            error = "each entry is {\"at\": SECONDS, \"plug\" or \"unplug\": SERIAL}, a plug "
                    "maybe with \"port\": \"1-1.4\": " + e.dump();
            return false;
        }
        if (e.contains("port")) {
            uint8_t bus = 0;
            std::vector<uint8_t> path;
            if (!e["port"].is_string() || !kx40::sim::parseUsbPort(e["port"].get<std::string>(), bus, path)) {
                error = "a port is bus and port numbers as in \"1-1.4\": " + e.dump();
                return false;
            }
        }
        Change c;
        c.at = e["at"].get<double>();
        c.plug = e.contains("plug");
        const auto &serial = c.plug ? e["plug"] : e["unplug"];
        if (!(c.at >= 0 && c.at <= 3600) || !serial.is_string() || serial.get<std::string>().empty() ||
            serial.get<std::string>().size() > 10) {
            error = "a time of 0 to 3600 s and a serial of 1 to 10 characters: " + e.dump();
            return false;
        }
        c.serial = serial.get<std::string>();
        c.port = e.value("port", std::string());
        changes.push_back(c);
    }
    std::stable_sort(changes.begin(), changes.end(), [](const Change &a, const Change &b) { return a.at < b.at; });
    std::set<std::string> known;
    for (const auto &c : bench.converters())
        known.insert(c->serial);
    for (const auto &c : changes) {
        if (!c.plug && !known.count(c.serial)) {
            error = "unplugs " + c.serial + " before it was ever plugged in";
            return false;
        }
        known.insert(c.serial);
    }
    return true;
}

// Plays the schedule on the real clock until it ends or the program does.
class Player {
public:
    Player(kx40::sim::Bench &bench, std::vector<Change> changes)
        : m_thread([this, &bench, changes = std::move(changes)] { play(bench, changes); })
    {
    }
    ~Player()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

private:
    void play(kx40::sim::Bench &bench, const std::vector<Change> &changes)
    {
        const auto start = std::chrono::steady_clock::now();
        for (const auto &c : changes) {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_changed.wait_until(lock, start + std::chrono::duration<double>(c.at), [this] { return m_stop; }))
                return;
            lock.unlock();
            if (!c.plug) {
                bench.unplug(c.serial);
            } else if (bench.find(c.serial)) {
                if (!bench.plug(c.serial, c.port))
                    std::fprintf(stderr, "kx40-sim: KX40_SIM_SCHEDULE: %s can't be plugged into %s: taken\n",
                                 c.serial.c_str(), c.port.c_str());
            } else {
                try {
                    addSimUnit(bench, c.serial, c.port);
                } catch (const std::invalid_argument &e) {
                    std::fprintf(stderr, "kx40-sim: KX40_SIM_SCHEDULE: %s: %s\n", c.serial.c_str(), e.what());
                }
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
    std::thread m_thread; // last: it starts once the rest is ready
};

} // namespace

int main(int argc, char **argv)
{
    auto &bench = kx40::sim::Bench::instance();
    bench.setClock(kx40::sim::Bench::Clock::Real);
    // Nothing here reads the transcript, and a station runs for a shift.
    bench.transcript.keep(0);
    const char *schedule = std::getenv("KX40_SIM_SCHEDULE");
    if (const char *units = std::getenv("KX40_SIM_UNITS")) {
        if (!buildUnitsBench(bench, units)) {
            std::fprintf(stderr, "kx40-sim: KX40_SIM_UNITS must be a number of units, 0 to 64\n");
            return 2;
        }
    } else if (!schedule) {
        kx40::sim::buildDemoBench(bench);
    }
    std::vector<Change> changes;
    if (schedule) {
        std::string error;
        if (!parseSchedule(schedule, bench, changes, error)) {
            std::fprintf(stderr, "kx40-sim: KX40_SIM_SCHEDULE %s\n", error.c_str());
            return 2;
        }
    }
    std::optional<Player> player;
    if (!changes.empty())
        player.emplace(bench, std::move(changes));
    return kx40::cli::programMain(argc, argv, "kx40-sim", [](kx40::cli::CliEnv &env) {
        env.startTrace = kx40::cli::traceStart;
        env.stopTrace = kx40::cli::traceStop;
    });
}
