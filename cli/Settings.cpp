/*
 * Maps each setting key to a byte of the config image and, for most keys, to a table of labelled
 * codes, with one key list per mode that both include interface and frame-rate. Helpers convert
 * between labels and stored codes, ignoring case, and describe the allowed values. planWrites
 * turns key=value assignments into byte writes against a stored image, applying any mode change
 * first. planImage does the same for a whole target image. Both refuse a change to a
 * DIP-controlled setting while the image's switch byte is nonzero, as the ImposedRule directs.
 * checkAssignments judges assignments without an image.
 */
#include "Settings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

namespace kx40::cli {

namespace {

// mode is kept out of both mode lists because it chooses which list applies.
constexpr SettingDef kMode{"mode", ImageByte::Mode, modeTable, optionCount(modeTable), kModePgn,
                           false};

SettingDef tableDef(const char *key, const TableSetting &s, bool dip)
{
    return {key, s.byte, s.table, s.count, s.fallback, dip};
}

// ltc and vitc have no table, so they take on and off, stored as 1 and 0.
const std::vector<SettingDef> kPgnDefs = {
    tableDef("interface", kInterfaceSetting, false),
    tableDef("frame-rate", kPgnSettings.frameRate, false),
    {"ltc", ImageByte::PgnLtc, nullptr, 0, 0, true},
    {"vitc", ImageByte::PgnVitc, nullptr, 0, 0, true},
    tableDef("protocol", kPgnSettings.protocol, true),
    tableDef("baud-rate", kPgnSettings.baudRate, true),
    tableDef("parity", kPgnSettings.parity, true),
};

const std::vector<SettingDef> kHwtDefs = {
    tableDef("interface", kInterfaceSetting, false),
    tableDef("frame-rate", kHwtSettings.frameRate, false),
    tableDef("ltc-source", kLtcSourceSetting, true),
    tableDef("protocol", kHwtSettings.protocol, true),
    tableDef("baud-rate", kHwtSettings.baudRate, true),
    tableDef("parity", kHwtSettings.parity, true),
};

// Compares case-insensitively, so "ON" matches "on".
bool sameText(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A key not in allKeys ranks one past the last index, so it sorts after every known key.
int keyRank(const std::string &key)
{
    const auto &keys = allKeys();
    return int(std::find(keys.begin(), keys.end(), key) - keys.begin());
}

std::string keyList(bool pgn)
{
    std::string s;
    for (const auto &d : modeDefs(pgn))
        s += (s.empty() ? "" : ", ") + std::string(d.key);
    return s;
}

} // namespace

// This order is the order planWrites applies assignments in, through keyRank.
const std::vector<std::string> &allKeys()
{
    static const std::vector<std::string> keys = {"mode",     "interface", "frame-rate",
                                                  "ltc",      "vitc",      "ltc-source",
                                                  "protocol", "baud-rate", "parity"};
    return keys;
}

bool isKnownKey(const std::string &key)
{
    const auto &keys = allKeys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

const SettingDef &modeDef() { return kMode; }

const std::vector<SettingDef> &modeDefs(bool pgn) { return pgn ? kPgnDefs : kHwtDefs; }

// mode is found in either mode; any other key must be in that mode's list, or the result is null.
const SettingDef *findDef(bool pgn, const std::string &key)
{
    if (key == kMode.key)
        return &kMode;
    for (const auto &d : modeDefs(pgn))
        if (key == d.key)
            return &d;
    return nullptr;
}

std::string modeLabel(bool pgn) { return pgn ? modeTable[1].label : modeTable[0].label; }

// A stored code outside the table shows the label of def.fallback; if that is missing too, the
// result is empty. For an on/off setting, any nonzero code shows as "on".
std::string labelOf(const SettingDef &def, uint8_t stored)
{
    if (!def.table)
        return stored ? "on" : "off";
    int i = findOption(def.table, def.count, stored);
    if (i < 0)
        i = findOption(def.table, def.count, def.fallback);
    return i < 0 ? std::string() : def.table[i].label;
}

bool storedIsValid(const SettingDef &def, uint8_t stored)
{
    // An on/off setting is valid only at 0 or 1.
    if (!def.table)
        return stored <= 1;
    return findOption(def.table, def.count, stored) >= 0;
}

// Labels match case-insensitively, and the first matching entry gives the code.
std::optional<uint8_t> codeOf(const SettingDef &def, const std::string &label)
{
    if (!def.table) {
        if (sameText(label, "on"))
            return 1;
        if (sameText(label, "off"))
            return 0;
        return std::nullopt;
    }
    for (int i = 0; i < def.count; ++i)
        if (sameText(label, def.table[i].label))
            return uint8_t(def.table[i].code);
    return std::nullopt;
}

std::string allowedValues(const SettingDef &def)
{
    if (!def.table)
        return "\"on\", \"off\"";
    std::string s;
    for (int i = 0; i < def.count; ++i)
        s += (i ? ", \"" : "\"") + std::string(def.table[i].label) + "\"";
    return s;
}

// Returns nothing while the switch byte is zero; otherwise it returns the DIP-controlled keys of
// the image's own mode, in list order.
std::vector<std::string> dipKeys(const ConfigImage &image)
{
    std::vector<std::string> keys;
    if (image[ImageByte::DipSwitches] == 0)
        return keys;
    for (const auto &d : modeDefs(isPgnMode(image)))
        if (d.dipControlled)
            keys.push_back(d.key);
    return keys;
}

// Splits at the first '=', so "a=b=c" gives key a and value "b=c"; "=b", "a=" and text without '='
// are refused.
bool splitAssignment(const std::string &text, Assignment &out)
{
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == text.size())
        return false;
    out = {text.substr(0, eq), text.substr(eq + 1)};
    return true;
}

Plan planWrites(const ConfigImage &stored, const std::vector<Assignment> &assignments,
                ImposedRule rule)
{
    Plan plan;
    // A refusal clears every write already planned, so a caller never receives part of a plan.
    auto refuse = [&](Plan::Result r, std::string why) {
        plan.result = r;
        plan.error = std::move(why);
        plan.writes.clear();
        return plan;
    };

    // The mode first: the other keys belong to the mode it leaves.
    bool pgn = isPgnMode(stored);
    std::vector<const Assignment *> rest;
    for (const auto &a : assignments) {
        if (a.key != kMode.key) {
            rest.push_back(&a);
            continue;
        }
        const auto code = codeOf(kMode, a.value);
        if (!code)
            return refuse(Plan::Result::BadValue, "\"" + a.value + "\" is not a value of mode; allowed: " +
                                                      allowedValues(kMode));
        // From here on, the remaining keys are checked against the mode being set, not the stored
        // one.
        pgn = *code != kModeHwt;
        if (stored[kMode.byte] != *code)
            plan.writes.push_back({kMode.byte, *code, kMode.key, labelOf(kMode, *code),
                                   labelOf(kMode, stored[kMode.byte]), {}});
    }
    // A stable sort by allKeys order gives writes a fixed order whatever the order on the command
    // line.
    std::stable_sort(rest.begin(), rest.end(), [](const Assignment *a, const Assignment *b) {
        return keyRank(a->key) < keyRank(b->key);
    });

    // A nonzero switch byte in the stored image means the DIP-controlled settings may be held by
    // the switches.
    const bool switches = stored[ImageByte::DipSwitches] != 0;
    for (const Assignment *a : rest) {
        const SettingDef *def = findDef(pgn, a->key);
        if (!def) {
            if (!isKnownKey(a->key))
                return refuse(Plan::Result::BadValue, "Unknown setting \"" + a->key + "\"");
            return refuse(Plan::Result::BadValue, a->key + " is not a setting of mode " + modeLabel(pgn) +
                                                      "; its settings: " + keyList(pgn));
        }
        const auto code = codeOf(*def, a->value);
        if (!code)
            return refuse(Plan::Result::BadValue, "\"" + a->value + "\" is not a value of " + a->key +
                                                      " in mode " + modeLabel(pgn) + "; allowed: " +
                                                      allowedValues(*def));
        const bool changes = stored[def->byte] != *code;
        // Ignore never refuses, Always refuses even an unchanged value, and the remaining rule
        // refuses only a real change. For example, parity set to its stored value under
        // WhenChanged passes and adds no write.
        if (switches && def->dipControlled && rule != ImposedRule::Ignore &&
            (rule == ImposedRule::Always || changes))
            return refuse(Plan::Result::Imposed,
                          a->key + " is set by the unit's DIP switches; it can be changed only while all "
                                   "DIP switches are ON");
        if (changes)
            plan.writes.push_back({def->byte, *code, def->key, labelOf(*def, *code),
                                   labelOf(*def, stored[def->byte]), {}});
    }
    return plan;
}

Plan planImage(const ConfigImage &stored, const ConfigImage &target, ImposedRule rule)
{
    Plan plan;
    const bool pgn = isPgnMode(target);
    const bool switches = stored[ImageByte::DipSwitches] != 0;
    // other marks a key of the mode the target does not use: it is written and tagged with that
    // mode's label, and is never refused for the switches.
    auto add = [&](const SettingDef &def, bool other) {
        const uint8_t want = target[size_t(def.byte)];
        if (stored[size_t(def.byte)] == want)
            return true;
        // interface appears in both mode lists with the same byte, so a byte already planned is
        // not written twice.
        for (const auto &w : plan.writes)
            if (w.byte == def.byte)
                return true; // shared by both modes: written once
        if (switches && def.dipControlled && !other && rule != ImposedRule::Ignore) {
            plan.result = Plan::Result::Imposed;
            plan.error = std::string(def.key) + " is set by the unit's DIP switches; it can be changed only "
                                                "while all DIP switches are ON";
            plan.writes.clear();
            return false;
        }
        plan.writes.push_back(
            {def.byte, want, def.key, labelOf(def, want), labelOf(def, stored[size_t(def.byte)]),
             other ? modeLabel(!pgn) : std::string()});
        return true;
    };
    // Order: the mode first, then the target mode's keys, then the other mode's; the first refusal
    // returns the emptied plan.
    if (!add(kMode, false))
        return plan;
    for (const auto &d : modeDefs(pgn))
        if (!add(d, false))
            return plan;
    for (const auto &d : modeDefs(!pgn))
        if (!add(d, true))
            return plan;
    return plan;
}

std::string checkAssignments(const std::vector<Assignment> &assignments)
{
    std::set<std::string> seen;
    const Assignment *mode = nullptr;
    for (const auto &a : assignments) {
        // Every key is checked against every mode, because the mode the unit will end up in is not
        // known yet.
        if (!isKnownKey(a.key))
            return "Unknown setting \"" + a.key + "\"; settings: mode, interface, frame-rate, ltc, vitc, "
                                                  "ltc-source, protocol, baud-rate, parity";
        if (!seen.insert(a.key).second)
            return a.key + " is given twice";
        if (a.key == kMode.key)
            mode = &a;
        // A value that no mode allows for this key.
        const SettingDef *pgn = findDef(true, a.key);
        const SettingDef *hwt = findDef(false, a.key);
        // A value is refused only when no mode accepts it for this key, and the message lists each
        // mode's allowed values.
        if (!(pgn && codeOf(*pgn, a.value)) && !(hwt && codeOf(*hwt, a.value))) {
            std::string allowed;
            if (pgn)
                allowed += (pgn == &kMode ? "" : "in mode " + modeLabel(true) + ": ") + allowedValues(*pgn);
            if (hwt && hwt != pgn)
                allowed += std::string(allowed.empty() ? "" : "; ") + "in mode " + modeLabel(false) + ": " +
                           allowedValues(*hwt);
            return "\"" + a.value + "\" is not a value of " + a.key + "; allowed: " + allowed;
        }
    }
    // With a mode given, planWrites on a zeroed probe catches keys that do not belong to that
    // mode. The probe's switch byte is zero, so no switch refusal can come back.
    if (mode) {
        // Everything but the switches can be judged on any image of that mode.
        ConfigImage probe{};
        const Plan plan = planWrites(probe, assignments, ImposedRule::WhenChanged);
        if (plan.result != Plan::Result::Ok)
            return plan.error;
    }
    return {};
}

// Each byte becomes two uppercase hex digits, so 10 gives "0A"; hex has room for two digits and
// the terminating NUL.
std::string imageHex(const ConfigImage &image)
{
    std::string s;
    char hex[3];
    for (uint8_t b : image) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        s += hex;
    }
    return s;
}

} // namespace kx40::cli
