#pragma once

#include <string>

namespace kx40::cli {

// Writes `text` to `path` whole or not at all: a temporary file beside it,
// synced and renamed over it, then the folder synced so that the new name
// survives a crash.  The file gets `mode`, or what a new file gets (0666
// less the umask) when it is kNewFileMode.  False with the reason in `why`; no
// temporary file is left behind.
constexpr unsigned kNewFileMode = unsigned(-1);
bool writeFileWhole(const std::string &path, const std::string &text, std::string &why, unsigned mode = kNewFileMode);

} // namespace kx40::cli
