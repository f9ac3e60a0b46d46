#pragma once

// The Flash Update procedure without its window: the engine's calls in the
// order the main window makes them, on a file held in memory.

#include <cstdint>
#include <string>
#include <vector>

class CIspLoader;

namespace kx40::usbemu {

// Enters the bootloader, checks the identity, erases, programs every segment
// and its header, clears BSB and BLJB and leaves.  False with the reason.
bool runUpdate(CIspLoader &loader, const std::vector<uint8_t> &file, std::string &why);

} // namespace kx40::usbemu
