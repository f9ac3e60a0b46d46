#include "os_signals.h"

#include <signal.h>

namespace kx40::os {

namespace {

std::atomic<std::atomic<bool> *> g_flag{nullptr};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler only stores a flag");

extern "C" void onSignal(int)
{
    if (std::atomic<bool> *flag = g_flag.load())
        flag->store(true);
}

} // namespace

void routeInterruptsTo(std::atomic<bool> *flag)
{
    g_flag.store(flag);
    // SA_RESTART, so a signal landing on a unit's thread does not fail its
    // calls; every wait looks at the flag by itself.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    struct sigaction hup {};
    if (sigaction(SIGHUP, nullptr, &hup) != 0 || hup.sa_handler != SIG_IGN)
        sigaction(SIGHUP, &sa, nullptr);
    // Writes to a reader that has gone fail (std::cout and std::cerr just go
    // bad) instead of ending the program.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

std::thread threadWithoutSignals(std::function<void()> body)
{
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    std::thread thread(std::move(body));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

} // namespace kx40::os
