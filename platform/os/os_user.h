#pragma once

// Who runs the program, on which machine, and where it keeps its state.
#include <string>

namespace kx40::os {

// The per-user folder for the program's state, without "kx40":
// $XDG_STATE_HOME or ~/.local/state; %LOCALAPPDATA% on Windows.  Empty when
// there is none.
std::string userStateFolder();
// The variable that names it, for the message when there is none.
const char *userStateVariable();

// The account the program runs as.
std::string loginName();
std::string hostName();
long processId();

} // namespace kx40::os
