#pragma once

#include <string>
#include <sys/types.h>

namespace kx40::cli {

// Writes `text` to `path` whole or not at all: a temporary file beside it,
// synced and renamed over it, then the folder synced so that the new name
// survives a crash.  The file gets `mode`, or what a new file gets (0666
// less the umask) when it is -1.  False with the reason in `why`; no
// temporary file is left behind.
bool writeFileWhole(const std::string &path, const std::string &text, std::string &why, mode_t mode = mode_t(-1));

} // namespace kx40::cli
