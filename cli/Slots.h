#pragma once

// The station's slots: fixture positions pinned to USB ports, read from and
// written to a TOML file
//
//     [slots]
//     1 = "1-1.1"
//     2 = "1-1.2"

#include "CliInternal.h"

#include <map>
#include <string>

namespace kx40::cli {

using SlotMap = std::map<int, std::string>; // slot number -> USB port ("1-1.3")

// A port as the device list can name it: bus and one to seven port numbers,
// each 1 to 15 ("2-1.3").
bool isSlotPort(const std::string &port);

bool parseSlots(const std::string &text, const std::string &source, SlotMap &slots, std::string &error);
bool loadSlots(const std::string &path, SlotMap &slots, std::string &error);
std::string slotsText(const SlotMap &slots);

// The slot a port is, or 0.
int slotOf(const SlotMap &slots, const std::string &port);

// slots learn: each unit plugged in from now on names the next slot; the
// file is written after `count` slots (0: at the interrupt).
int cmdSlotsLearn(Console &con, const std::string &path, int count);

} // namespace kx40::cli
