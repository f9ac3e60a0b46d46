#pragma once

// The attached KX40 units, as the converter library lists them.

#include <string>
#include <vector>

struct UnitListEntry {
    std::string serial;      // converter serial number (may be empty)
    std::string description; // converter product string
    bool noPermission = false; // attached, but this user may not open it
};

// Every converter with the KX40's USB identity, in the library's order.  False
// when the library could not list the converters at all.
bool listUnits(std::vector<UnitListEntry> &units);

// The message for a unit that cannot be opened for lack of permission, naming
// the fix.
std::string noPermissionText(const std::string &serial);
