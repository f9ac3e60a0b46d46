#pragma once

// The Flash Update procedure without its window, on the unit session and the
// update engine the window and the command line use, with a file in memory.

#include <cstdint>
#include <string>
#include <vector>

class CUnitSession;

namespace kx40::usbemu {

// Enters the bootloader of the session's (open) unit, runs the update engine
// and leaves the unit running; the link stays open.  False with the reason.
bool runUpdate(CUnitSession &session, const std::vector<uint8_t> &file, std::string &why);

} // namespace kx40::usbemu
