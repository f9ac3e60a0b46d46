#include "Program.h"
#include "os_signals.h"
#include "os_terminal.h"

#include "Database.h"

#include <iostream>
#include <string>

namespace kx40::cli {

namespace {

std::atomic<bool> g_interrupt{false};

// Yes or no from the terminal.  An interrupt while asking (Ctrl-C, the
// terminal closed) answers at once; the caller tells it from a plain "no" by
// the interrupt flag.  The signal may land on any thread, so the wait looks
// at the flag instead of counting on its read being interrupted.
bool askOnTerminal(const std::string &question)
{
    std::cerr << question << " [y/N] " << std::flush;
    std::string answer;
    bool line = false;
    while (!g_interrupt.load()) {
        char c = 0;
        const int got = os::readInputByte(c, 100);
        if (got == 0)
            continue;
        if (got < 0)
            break; // the end of the input: no
        if (c == '\n') {
            line = true;
            break;
        }
        answer += c;
    }
    if (!line) {
        std::cerr << "\n" << std::flush;
        return false;
    }
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
}

} // namespace

int programMain(int argc, char **argv, const char *name, void (*tune)(CliEnv &))
{
    // Ctrl-C, a request to stop and the terminal closing all interrupt: no
    // new unit starts, units in progress finish.
    os::routeInterruptsTo(&g_interrupt);

    CliEnv env;
    env.out = &std::cout;
    env.err = &std::cerr;
    env.interactive = os::isTerminal(os::Stream::In) && os::isTerminal(os::Stream::Err);
    // The live table needs the terminal's cursor sequences; else lines.
    env.liveProgress = os::isTerminal(os::Stream::Err) && os::enableTerminalSequences();
    env.ask = askOnTerminal;
    env.interrupt = &g_interrupt;
    env.programName = name;
    env.outputThread = true;
    env.terminalSize = [] { return os::terminalSize(); };
    if (tune)
        tune(env);

    std::vector<std::string> args(argv + 1, argv + argc);
    // From here on ps shows a --db password masked (give it in ~/.pgpass to
    // keep it out of the command line altogether).
    hideDbSecretsInArgs(argc, argv);
    return runCli(args, env);
}

} // namespace kx40::cli
