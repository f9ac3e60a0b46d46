#pragma once

// The settings of a configuration image by key, as the command line names
// them, and the plan of EEPROM writes that a set of KEY=VALUE assignments
// makes of a unit's stored image.  Nothing here talks to a unit.

#include "ConfigImage.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kx40::cli {

// One setting of one mode.  `table` is null for the two enables (ltc, vitc),
// whose byte holds 0 (off) or 1 (on).
struct SettingDef {
    const char *key;
    int byte;
    const OptionEntry *table;
    int count;
    int32_t fallback;   // shown when the stored byte matches no entry
    bool dipControlled; // the DIP switches can impose it
};

// Every key the command line knows, in write order (mode first).
const std::vector<std::string> &allKeys();
bool isKnownKey(const std::string &key);

const SettingDef &modeDef();
// The settings of a mode after `mode`, in display and write order.
const std::vector<SettingDef> &modeDefs(bool pgn);
const SettingDef *findDef(bool pgn, const std::string &key);

std::string modeLabel(bool pgn);

// The label shown for a stored byte: the window's (its fallback when the byte
// matches no entry; "on"/"off" for the enables).
std::string labelOf(const SettingDef &def, uint8_t stored);
// Whether the stored byte is one of the setting's values.
bool storedIsValid(const SettingDef &def, uint8_t stored);
// The code of a label, compared without regard to case.
std::optional<uint8_t> codeOf(const SettingDef &def, const std::string &label);
// "\"4800\", \"9600\", ..." for a refusal.
std::string allowedValues(const SettingDef &def);

// The keys the DIP switches impose in the image's mode (none when all are ON).
std::vector<std::string> dipKeys(const ConfigImage &image);

struct Assignment {
    std::string key;
    std::string value;
};

// "KEY=VALUE" split at its first '='; false when either side is empty.
bool splitAssignment(const std::string &text, Assignment &out);

struct Write {
    int byte;
    uint8_t value;
    std::string key;
    std::string label;    // of the new value
    std::string oldLabel; // of the stored value it replaces
    // A byte of the mode the image is not in: that mode's label (restore,
    // history); else empty.
    std::string otherMode;
};

struct Plan {
    enum class Result {
        Ok,
        BadValue, // an unknown key, a key of the other mode, a label not in the table
        Imposed,  // a setting the unit's DIP switches impose
    };
    Result result = Result::Ok;
    std::string error;           // why, naming the setting and what is allowed
    std::vector<Write> writes;   // mode first, one byte each, only bytes that change
};

enum class ImposedRule {
    Always,      // set: naming an imposed setting is refused
    WhenChanged, // apply, restore: only a differing imposed setting is refused
    Ignore,      // diff, history: what differs, whatever the switches say
};

// The writes that bring the stored (raw, not DIP-decoded) image to the
// assignments.  Keys belong to the mode after any "mode" assignment.
Plan planWrites(const ConfigImage &stored, const std::vector<Assignment> &assignments,
                ImposedRule rule);

// The writes that bring the stored image to `target` byte for byte: the mode
// first, then the settings of the target's mode, then the bytes of the other
// mode that differ.  The firmware byte, the DIP switches and the unused
// bytes are never written.
Plan planImage(const ConfigImage &stored, const ConfigImage &target, ImposedRule rule);

// The checks that need no unit: known keys, no key twice, values that some
// mode allows, and with a "mode" assignment everything but the DIP switches.
// Empty when fine, else the refusal.
std::string checkAssignments(const std::vector<Assignment> &assignments);

// 32 upper-case hex digits.
std::string imageHex(const ConfigImage &image);

} // namespace kx40::cli
