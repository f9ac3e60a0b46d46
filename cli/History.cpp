// diff, history and restore: comparing units with profiles and each other,
// and the configuration history every configuration write leaves.

#include "CliInternal.h"
#include "ConfigHistory.h"
#include "Profile.h"
#include "UnitRun.h"
#include "UnitSession.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>

namespace kx40::cli {

namespace {

// Exact opening of the message that runUnitJob uses when a unit's configuration cannot be read for
// a restore.
constexpr const char kCantReadConfig[] = "Can't read configuration:\n";
// Inclusive bounds in characters: a 6- or 10-character argument passes serialForm, and a 5- or
// 11-character one is refused.
constexpr size_t kMinSerial = 6, kMaxSerial = 10; // characters

// Checks only the length, not the characters, and prints a usage message quoting the argument when
// the length is out of range.
bool serialForm(Console &con, const std::string &serial)
{
    if (serial.size() >= kMinSerial && serial.size() <= kMaxSerial)
        return true;
    con.err("\"" + serial + "\" is not a KX40 serial number (6 to 10 characters)");
    return false;
}

// A profile is named as a file; a serial number never holds a slash or ends
// in .toml.
bool namesProfile(const std::string &arg)
{
    // With the error_code overload, is_regular_file gives false on a failed stat instead of
    // throwing, so an unreadable path is treated as a serial number.
    std::error_code ec;
    // Three tests, tried in order: any slash, a name longer than five characters that ends in
    // .toml, or an existing regular file; "studio.toml" matches by its suffix, while a bare
    // ".toml" matches only if such a file exists.
    return arg.find('/') != std::string::npos ||
           (arg.size() > 5 && arg.compare(arg.size() - 5, 5, ".toml") == 0) ||
           std::filesystem::is_regular_file(arg, ec);
}

// One table row: the setting's key, the value the reference would write, and the value the unit
// holds now.
struct Difference {
    std::string key, reference, unit;
};

void printTable(std::ostringstream &text, const std::string &reference, const std::string &unit,
                const std::vector<Difference> &diffs)
{
    // Column widths start from the header cells, so "setting" (7) and the reference's own name are
    // always counted and the padding below never goes negative.
    size_t keyWidth = std::string("setting").size(), refWidth = reference.size();
    for (const auto &d : diffs) {
        keyWidth = std::max(keyWidth, d.key.size());
        refWidth = std::max(refWidth, d.reference.size());
    }
    // Pads the first two cells to their column width plus two spaces; for example, with keyWidth
    // 7, "gain" is followed by 5 spaces, and the unit column is left unpadded.
    auto row = [&](const std::string &a, const std::string &b, const std::string &c) {
        text << "  " << a << std::string(keyWidth + 2 - a.size(), ' ') << b
             << std::string(refWidth + 2 - b.size(), ' ') << c << "\n";
    };
    row("setting", reference, unit);
    for (const auto &d : diffs)
        row(d.key, d.reference, d.unit);
}

} // namespace

// A first argument that names a profile compares every listed unit with that profile; otherwise
// exactly two serials are needed and the second is compared with the first. Returns kExitUsage for
// any trouble, kExitFailed when something differs and kExitOk when everything matches.
int cmdDiff(Console &con, const std::vector<std::string> &args, bool json, bool yes)
{
    const bool profileMode = !args.empty() && namesProfile(args[0]);
    std::vector<Assignment> profile;
    std::vector<std::string> serials;
    if (profileMode) {
        std::string error;
        if (args.size() < 2) {
            con.err("Name the units to compare with " + args[0]);
            return kExitUsage;
        }
        if (!loadProfile(args[0], profile, error)) {
            con.err(error);
            return kExitUsage;
        }
        serials.assign(args.begin() + 1, args.end());
    } else {
        if (args.size() != 2) {
            con.err("Compare a profile with units (diff PROFILE SERIAL...) or two units (diff SERIAL SERIAL)");
            return kExitUsage;
        }
        serials = args;
    }
    // Trouble of any kind is 2, as diff(1) has it.
    UnitSet units;
    // Any failure to resolve the units is reported as kExitUsage, whatever code resolveUnits gave.
    if (resolveUnits(con, serials, false, units) != kExitOk)
        return kExitUsage;
    // Catches two arguments that resolve to a single unit, which would leave nothing to compare.
    if (!profileMode && units.serials.size() == 1) {
        con.err("Name two different units to compare");
        return kExitUsage;
    }
    if (int rc = confirmStop(con, yes, kConfigureWarning))
        return rc;
    if (interrupted(con.env()))
        return kExitInterrupted;

    // One slot per unit, left empty when the read or the release fails; each callback writes only
    // its own index.
    std::vector<std::optional<ConfigImage>> images(units.serials.size());
    runUnits(con.env(), units.serials.size(), [&](size_t i) {
        if (interrupted(con.env()))
            return;
        CUnitSession session;
        ConfigImage stored{};
        const std::string &s = units.serials[i];
        // The image is kept only when the unit was both read and released; a unit that stays held
        // counts as unreadable.
        if (readUnit(con, session, units, s, stored) && releaseUnit(con, session, s))
            images[i] = stored;
    });
    if (interrupted(con.env()))
        return kExitInterrupted;

    bool trouble = false, differs = false;
    auto results = nlohmann::ordered_json::array();
    std::ostringstream text;
    // Compared as `apply` would see them: what a profile of the reference
    // would write onto the unit.
    auto compare = [&](const std::string &reference, const std::vector<Assignment> &wanted, size_t i) {
        const std::string &s = units.serials[i];
        nlohmann::ordered_json o = {{"reference", reference}, {"unit", s}};
        if (!images[i]) {
            trouble = true;
            o["error"] = "can't be read";
            results.push_back(o);
            return;
        }
        // Each planned write is a setting the wanted assignments would change: label is the wanted
        // value and oldLabel the unit's current one, so an empty plan means the settings are the
        // same.
        const Plan plan = planWrites(*images[i], wanted, ImposedRule::Ignore);
        if (plan.result != Plan::Result::Ok) {
            trouble = true;
            con.unitError(s, plan.error);
            o["error"] = plan.error;
            results.push_back(o);
            return;
        }
        std::vector<Difference> diffs;
        auto array = nlohmann::ordered_json::array();
        for (const auto &w : plan.writes) {
            diffs.push_back({w.key, w.label, w.oldLabel});
            array.push_back({{"key", w.key}, {"reference", w.label}, {"unit", w.oldLabel}});
        }
        // Accumulates across units, so one differing unit is enough for exit kExitFailed.
        differs = differs || !diffs.empty();
        o["same"] = diffs.empty();
        o["differences"] = array;
        results.push_back(o);
        if (diffs.empty()) {
            text << s << (profileMode ? " is as " + reference + " says\n" : " has the same settings as " + reference + "\n");
        } else {
            text << s << " differs from " << reference << " in " << diffs.size() << " setting(s):\n";
            printTable(text, reference, s, diffs);
        }
    };
    if (profileMode) {
        for (size_t i = 0; i < units.serials.size(); ++i)
            compare(args[0], profile, i);
    } else if (images[0]) {
        std::vector<Assignment> first;
        std::string error;
        parseProfile(profileText(*images[0]), units.serials[0], first, error);
        compare(units.serials[0], first, 1);
    } else {
        // The first unit could not be read, so there is no reference and no comparison is made.
        trouble = true;
    }
    con.out(json ? results.dump(2) + "\n" : text.str());
    // Trouble outranks differences: if one unit is unreadable and another differs, the result is
    // kExitUsage.
    return trouble ? kExitUsage : differs ? kExitFailed : kExitOk;
}

namespace {

// A history entry's changes: what differs between the image before and after.
Plan entryChanges(const history::Entry &e)
{
    // An unfinished entry (no after image) gives an empty Plan, so it lists no changes.
    return e.after ? planImage(e.before, *e.after, ImposedRule::Ignore) : Plan{};
}

// Warnings from the history file are printed and do not fail; only a read error returns false.
bool loadEntries(Console &con, const std::string &serial, std::vector<history::Entry> &entries)
{
    const auto read = history::readHistory(history::defaultPath(), serial);
    for (const auto &w : read.warnings)
        con.err("Warning: " + w);
    if (!read.error.empty()) {
        con.err(read.error);
        return false;
    }
    entries = read.entries;
    return true;
}

// Three cases: unfinished (no after image), "ok", or the recorded result with its message folded
// onto one line, noting when the unit could not be read back.
std::string resultText(const history::Entry &e)
{
    if (!e.after)
        return "unfinished: the unit may hold any part of this change";
    if (e.result == "ok")
        return "ok";
    std::string text = e.result + ": " + oneLine(e.message);
    if (!e.afterRead)
        text += " (the unit could not be read afterwards)";
    return text;
}

} // namespace

// Lists the entries in the order readHistory gives them, numbered from 1; these are the same
// numbers cmdRestore takes. JSON output lists an empty history as an empty array with exit
// kExitOk.
int cmdHistory(Console &con, const std::string &serial, bool json)
{
    if (!serialForm(con, serial))
        return kExitUsage;
    std::vector<history::Entry> entries;
    if (!loadEntries(con, serial, entries))
        return kExitFailed;

    if (json) {
        auto array = nlohmann::ordered_json::array();
        for (size_t i = 0; i < entries.size(); ++i) {
            const auto &e = entries[i];
            auto changes = nlohmann::ordered_json::array();
            for (const auto &w : entryChanges(e).writes) {
                nlohmann::ordered_json c = {{"key", w.key}, {"old", w.oldLabel}, {"new", w.label}};
                if (!w.otherMode.empty())
                    c["mode"] = w.otherMode;
                changes.push_back(c);
            }
            nlohmann::ordered_json o = {{"entry", i + 1},
                                {"id", e.id},
                                {"time", e.time},
                                {"serial", e.serial},
                                {"source", e.source},
                                {"result", e.after ? e.result : "unfinished"},
                                {"image_before", history::imageToHex(e.before)},
                                {"image_after", e.after ? nlohmann::ordered_json(history::imageToHex(*e.after))
                                                        : nlohmann::ordered_json(nullptr)},
                                {"changes", changes}};
            if (!e.message.empty())
                o["message"] = e.message;
            if (e.after && !e.afterRead)
                o["after_read"] = false;
            array.push_back(o);
        }
        // error_handler_t::replace substitutes invalid UTF-8 in recorded strings instead of
        // letting dump throw.
        con.out(array.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
        return kExitOk;
    }
    // In text mode an empty history is not an error: a note goes to stderr and the exit is
    // kExitOk.
    if (entries.empty()) {
        con.err("No recorded configuration change of " + serial);
        return kExitOk;
    }
    std::ostringstream text;
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto &e = entries[i];
        text << i + 1 << "  " << e.time << "  " << e.source << "  " << resultText(e) << "\n";
        const Plan changes = entryChanges(e);
        // A finished entry with an empty plan gets an explicit note; an unfinished entry has
        // already said so in its result text.
        if (e.after && changes.writes.empty())
            text << "  (nothing changed)\n";
        text << planLines(changes);
    }
    con.out(text.str());
    return kExitOk;
}

// Writes back the before image of one history entry; an entry of 0 or less means the latest one.
// With dryRun set, runUnitJob is asked only to plan the writes.
int cmdRestore(Console &con, const std::string &serial, int entry, bool dryRun, bool yes)
{
    if (!serialForm(con, serial))
        return kExitUsage;
    std::vector<history::Entry> entries;
    if (!loadEntries(con, serial, entries))
        return kExitFailed;
    if (entries.empty()) {
        con.err("No recorded configuration change of " + serial + " to go back from");
        return kExitUsage;
    }
    // Entry numbers are 1-based; with 3 recorded entries, entry 4 is refused.
    if (entry > int(entries.size())) {
        con.err(serial + " has " + std::to_string(entries.size()) + " recorded change(s); there is no entry " +
                std::to_string(entry));
        return kExitUsage;
    }
    // With 3 entries, entry 0 gives index 2 (the latest) and entry 2 gives index 1.
    const size_t index = entry > 0 ? size_t(entry - 1) : entries.size() - 1;
    const history::Entry &e = entries[index];
    // A local copy whose address goes into spec.restore; it lives until the function returns, past
    // runUnitJob.
    const ConfigImage target = e.before;
    const std::string which = "entry " + std::to_string(index + 1) + " (" + e.time + ", " + e.source + ")";

    UnitSet units;
    if (int rc = resolveUnits(con, {serial}, false, units))
        return rc;
    if (int rc = confirmStop(con, yes, kConfigureWarning))
        return rc;
    if (interrupted(con.env()))
        return kExitInterrupted;

    JobSpec spec;
    spec.restore = &target;
    spec.dryRun = dryRun;
    spec.historySource = history::kSourceRestore;
    spec.enterLead = kCantReadConfig;
    UnitRun run(serial);
    // A single job for the single unit; run collects the outcome, the message and the planned
    // writes.
    runUnits(con.env(), 1, [&](size_t) { runUnitJob(spec, units, con.env().interrupt, run); });
    if (interrupted(con.env()))
        return kExitInterrupted;
    if (run.outcome != Outcome::Ok) {
        con.unitError(serial, run.message);
        return kExitFailed;
    }
    // Wraps the planned writes in an Ok Plan so that planLines can print them like any other plan.
    const Plan plan{Plan::Result::Ok, {}, run.planned};
    if (plan.writes.empty())
        con.out("Already as before " + which + "\n");
    else if (dryRun)
        con.out("Would change " + std::to_string(plan.writes.size()) + " setting(s) back to before " + which +
                ":\n" + planLines(plan));
    else
        con.out("Restored as before " + which + ":\n" + planLines(plan));
    return kExitOk;
}

} // namespace kx40::cli
