#pragma once

// The attached KX40 units, as the converter library lists them.

#include <cstdint>
#include <string>
#include <vector>

struct UnitListEntry {
    std::string serial;      // converter serial number (may be empty)
    std::string description; // converter product string
    bool noPermission = false; // attached, but this user may not open it
    std::string location;    // the USB port, "2-1.3"; empty when the library can't tell
};

// The USB port a device list's LocId packs (one hex digit a level, bus
// first: 0x213 is "2-1.3"); empty for 0, which stands for a port that is not
// known or that has a number above 15 on its way.
std::string locationText(uint32_t locId);

// Why a listing failed.
enum class ListFault {
    None,
    Build, // the library could not build its device list (or no room for it)
    Fetch, // the library built the list but could not deliver the records
    NoDriver, // the converter's driver is not installed (Windows)
};

// Every converter with the KX40's USB identity, in the library's order.  False
// (with `units` empty) when the library could not list the converters: a
// failed listing says nothing about which units are attached, so it must never
// be taken for "none attached".  `fault`, if given, says which step failed.
bool listUnits(std::vector<UnitListEntry> &units, ListFault *fault = nullptr);

// The message for a unit that cannot be opened for lack of permission, naming
// the fix.
std::string noPermissionText(const std::string &serial);

// The message for a system without the converter's driver, naming what to install.
std::string noDriverText();
