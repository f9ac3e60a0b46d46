#include "Program.h"

#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>

namespace kx40::cli {

namespace {

std::atomic<bool> g_interrupt{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler only stores a flag");

extern "C" void onSignal(int) { g_interrupt.store(true); }

bool askOnTerminal(const std::string &question)
{
    std::cerr << question << " [y/N] " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        std::cin.clear();
        std::cerr << "\n";
        return false;
    }
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
}

} // namespace

int programMain(int argc, char **argv, const char *name, void (*tune)(CliEnv &))
{
    // No SA_RESTART: an interrupt also ends the question on the terminal.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    CliEnv env;
    env.out = &std::cout;
    env.err = &std::cerr;
    env.interactive = isatty(STDIN_FILENO) && isatty(STDERR_FILENO);
    env.liveProgress = isatty(STDERR_FILENO);
    env.ask = askOnTerminal;
    env.interrupt = &g_interrupt;
    env.programName = name;
    if (tune)
        tune(env);

    std::vector<std::string> args(argv + 1, argv + argc);
    return runCli(args, env);
}

} // namespace kx40::cli
