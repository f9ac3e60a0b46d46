#pragma once

// The interrupt: Ctrl-C, the program asked to stop, and the terminal closing
// (SIGINT, SIGTERM, SIGHUP; on Windows Ctrl-C, Ctrl-Break and the console
// closing) all set one flag.  A reader that has gone from a pipe does not end
// the program: its writes fail instead.
#include <atomic>
#include <functional>
#include <thread>

namespace kx40::os {

// `flag` must outlive the program's run.  Under nohup the terminal closing is
// left ignored: the user wants the run to outlive it.
void routeInterruptsTo(std::atomic<bool> *flag);

// A thread that takes no signal, so that an interrupt lands on a thread that
// looks at the flag.
std::thread threadWithoutSignals(std::function<void()> body);

} // namespace kx40::os
