#include "os_signals.h"

#include <windows.h>

namespace kx40::os {

namespace {

std::atomic<std::atomic<bool> *> g_flag{nullptr};

// Runs on a thread of its own.  Ctrl-C, Ctrl-Break and the console closing
// all interrupt; after the console closing Windows ends the process once this
// returns, so that one waits the few seconds the system grants for the units
// in progress to finish.
BOOL WINAPI onConsoleEvent(DWORD event)
{
    std::atomic<bool> *flag = g_flag.load();
    if (!flag)
        return FALSE;
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        flag->store(true);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        flag->store(true);
        Sleep(4000);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void routeInterruptsTo(std::atomic<bool> *flag)
{
    g_flag.store(flag);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

// Console events come on a thread of their own: nothing to hold back.
std::thread threadWithoutSignals(std::function<void()> body) { return std::thread(std::move(body)); }

} // namespace kx40::os
