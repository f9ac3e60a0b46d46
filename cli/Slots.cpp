/*
 * Maps fixture slot numbers to USB ports kept in a TOML file with one [slots] table. parseSlots
 * checks text and fills a SlotMap, loadSlots feeds it a file's bytes, slotsText writes a map back
 * in the same form, and slotOf looks a port up. cmdSlotsLearn builds a map by polling the unit
 * list, gives each newly arrived port the next slot number, then writes the file through
 * slotsText. A port appears at most once in a map built by either path, so slotOf finds at most
 * one slot.
 */
#include "Slots.h"
#include "TextFile.h"

#include "UnitList.h"

#include <toml++/toml.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace kx40::cli {

namespace {

// Pause between looks at the device list while learning, waited in 100 ms steps so an interrupt is
// noticed within about 100 ms.
constexpr int kPollMs = 500;
// Matches the three-digit limit of the slot-name pattern in parseSlots; only the error text uses
// it.
constexpr int kMostSlots = 999;

} // namespace

// "1-1.4" matches; "1-16", "0-1" and "1-1.2.3.4.5.6.7.8" (eight port numbers) don't.
bool isSlotPort(const std::string &port)
{
    // A LocId holds one hex digit a level: bus and ports 1..15, seven ports deep.
    static const std::regex form("([1-9]|1[0-5])-([1-9]|1[0-5])(\\.([1-9]|1[0-5])){0,6}");
    return std::regex_match(port, form);
}

int slotOf(const SlotMap &slots, const std::string &port)
{
    // Slots start at 1, so 0 always means "no slot".
    if (port.empty())
        return 0;
    // A linear search over the map.
    for (const auto &[slot, p] : slots)
        if (p == port)
            return slot;
    return 0;
}

bool parseSlots(const std::string &text, const std::string &source, SlotMap &slots, std::string &error)
{
    // Cleared first so entries of an earlier map never mix with this file's.
    slots.clear();
    toml::table table;
    try {
        table = toml::parse(text, source);
    } catch (const toml::parse_error &e) {
        std::ostringstream why;
        why << source << ": not a valid slots file: " << e.description() << " (line " << e.source().begin.line
            << ")";
        error = why.str();
        return false;
    }
    const toml::table *list = table["slots"].as_table();
    // The document must hold exactly one top-level key, "slots", and it must be a table.
    if (!list || table.size() != 1) {
        error = source + ": a slots file holds one table, [slots], and nothing else";
        return false;
    }
    std::set<std::string> ports;
    for (const auto &[key, node] : *list) {
        const std::string name(key.str());
        // Accepts 1 to 999 without a leading zero ("07" is refused), so std::stoi below neither
        // throws nor overflows.
        static const std::regex number("[1-9][0-9]{0,2}");
        if (!std::regex_match(name, number)) {
            error = source + ": slot \"" + name + "\" is not a number from 1 to " + std::to_string(kMostSlots);
            return false;
        }
        const auto port = node.value<std::string>();
        if (!port || !isSlotPort(*port)) {
            error = source + ": slot " + name +
                    " must be a USB port in double quotes, bus and port numbers of 1 to 15 as in \"1-1.4\"";
            return false;
        }
        // insert reports false when the port is already taken by another slot.
        if (!ports.insert(*port).second) {
            error = source + ": port " + *port + " is named for two slots";
            return false;
        }
        slots[std::stoi(name)] = *port;
    }
    if (slots.empty()) {
        error = source + ": [slots] names no slot";
        return false;
    }
    return true;
}

bool loadSlots(const std::string &path, SlotMap &slots, std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // An empty but readable file still reaches parseSlots, which refuses it for lacking [slots].
    if (!in.is_open() || in.bad()) {
        error = "Can't read slots file " + path;
        return false;
    }
    return parseSlots(text.str(), path, slots, error);
}

std::string slotsText(const SlotMap &slots)
{
    // The leading '#' line is a TOML comment, so the text reads back through parseSlots; the map
    // iterates in ascending slot order.
    std::string text = "# The station's slots: slot number = USB port (bus-port.port), as `kx40 list` shows it.\n"
                       "[slots]\n";
    for (const auto &[slot, port] : slots)
        text += std::to_string(slot) + " = \"" + port + "\"\n";
    return text;
}

int cmdSlotsLearn(Console &con, const std::string &path, int count)
{
    // The file must be writable before the operator walks the fixture.
    {
        std::string error;
        // A probe file, written and removed, shows the folder is writable before the slow learning
        // starts.
        if (!writeFileWhole(path + ".check", "", error)) {
            con.err("Can't write " + path);
            return kExitUsage;
        }
        std::remove((path + ".check").c_str());
    }
    CliEnv &env = con.env();
    SlotMap slots;
    std::set<std::string> occupied; // ports with a converter at the last look
    bool first = true;
    bool listFailed = false;
    // Learning numbers slots 1, 2, 3 without gaps, so the next slot is size + 1.
    auto prompt = [&] {
        con.err("Plug a KX40 unit into slot " + std::to_string(slots.size() + 1) +
                (count ? std::string() : " (interrupt, Ctrl-C, when every slot is done)"));
    };
    prompt();
    while (!interrupted(env) && (count == 0 || int(slots.size()) < count)) {
        std::vector<UnitListEntry> listed;
        if (listUnits(listed)) {
            if (listFailed)
                con.err("The converters are listed again");
            listFailed = false;
            std::set<std::string> now;
            bool unnamed = false;
            for (const auto &u : listed) {
                // A unit with no location can't be matched to a port, so it is only noted.
                if (u.location.empty()) {
                    unnamed = true;
                    continue;
                }
                now.insert(u.location);
                // Only a unit that arrives names a slot; those there at the start don't.
                if (first || occupied.count(u.location))
                    continue;
                if (int slot = slotOf(slots, u.location)) {
                    con.err(u.location + " is slot " + std::to_string(slot) + " already");
                    continue;
                }
                // With three slots learned, this unit becomes slot 4.
                const int slot = int(slots.size()) + 1;
                slots[slot] = u.location;
                con.err("slot " + std::to_string(slot) + " = " + u.location +
                        (u.serial.empty() ? std::string() : " (" + u.serial + ")"));
                if (count == 0 || slot < count)
                    prompt();
            }
            // Said once while such a unit stays.
            if (unnamed && occupied.count("") == 0)
                con.err("A unit is on a USB port the device list can't name (a port number above 15): it can't be a slot");
            // "" marks an unnamed unit in occupied, so the warning above repeats only after all
            // such units leave and one returns.
            if (unnamed)
                now.insert("");
            // A unit unplugged and replugged counts as arriving again; slotOf then reports its
            // existing slot instead of adding it twice.
            occupied = std::move(now);
            // The first look only records what is already plugged in.
            first = false;
        } else if (!listFailed) {
            con.err("Can't list the converters; trying again");
            listFailed = true;
        }
        // Stops without pausing once the requested count is reached.
        if (count && int(slots.size()) >= count)
            break;
        // The environment's pause hook, when set, replaces the timed sleep.
        if (env.stationPause) {
            env.stationPause();
        } else {
            for (int waited = 0; waited < kPollMs && !interrupted(env); waited += 100)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // With no slot learned, any existing file at path is left untouched.
    if (slots.empty()) {
        con.err("No slot learned; " + path + " is not written");
        return kExitFailed;
    }
    std::string error;
    if (!writeFileWhole(path, slotsText(slots), error)) {
        con.err("Can't write " + path + ": " + error);
        return kExitFailed;
    }
    con.err(std::to_string(slots.size()) + (slots.size() == 1 ? " slot" : " slots") + " written to " + path);
    return kExitOk;
}

} // namespace kx40::cli
