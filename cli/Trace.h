#pragma once

#include <string>

// --trace FILE: every converter call of every unit's link (open, close, line
// settings, bit mode, the bytes either way), with a time stamp, for support.
namespace kx40::cli {

bool traceStart(const std::string &path, std::string &error);
void traceStop();

} // namespace kx40::cli
