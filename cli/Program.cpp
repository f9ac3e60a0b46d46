#include "Program.h"

#include "Database.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>

namespace kx40::cli {

namespace {

std::atomic<bool> g_interrupt{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler only stores a flag");

extern "C" void onSignal(int) { g_interrupt.store(true); }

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
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&in, 1, 100);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1); // a byte at a time: nothing past the line is taken
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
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
    // SIGINT, SIGTERM and SIGHUP (the terminal closed, the ssh session
    // dropped) all interrupt: no new unit starts, units in progress finish.
    // SA_RESTART, so a signal landing on a unit's thread does not fail its
    // calls; every wait looks at the flag by itself.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Under nohup SIGHUP is ignored from the start: the user wants the run to
    // outlive the terminal.
    struct sigaction hup {};
    if (sigaction(SIGHUP, nullptr, &hup) != 0 || hup.sa_handler != SIG_IGN)
        sigaction(SIGHUP, &sa, nullptr);
    // A reader that has gone (a logger at the end of a pipe) must not end
    // the units' jobs: writes to it fail instead, std::cout and std::cerr
    // just go bad (they throw nothing), and the units' outcome still makes
    // the exit status.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);

    CliEnv env;
    env.out = &std::cout;
    env.err = &std::cerr;
    env.interactive = isatty(STDIN_FILENO) && isatty(STDERR_FILENO);
    env.liveProgress = isatty(STDERR_FILENO);
    env.ask = askOnTerminal;
    env.interrupt = &g_interrupt;
    env.programName = name;
    env.outputThread = true;
    env.terminalSize = [] {
        winsize size{};
        if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0)
            return std::pair<int, int>(80, 24);
        return std::pair<int, int>(size.ws_col, size.ws_row);
    };
    if (tune)
        tune(env);

    std::vector<std::string> args(argv + 1, argv + argc);
    // From here on ps shows a --db password masked (give it in ~/.pgpass to
    // keep it out of the command line altogether).
    hideDbSecretsInArgs(argc, argv);
    return runCli(args, env);
}

} // namespace kx40::cli
