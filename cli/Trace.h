#pragma once

#include <string>

// --trace FILE: every FT_ call the program makes on a converter, with a time
// stamp, for support.  The trace sits between the program and the converter
// library (Trace.cpp is built into the programs, not into a library), so it
// sees every byte either way without any hook in the link or the loader.
namespace kx40::cli {

bool traceStart(const std::string &path, std::string &error);
void traceStop();

} // namespace kx40::cli
