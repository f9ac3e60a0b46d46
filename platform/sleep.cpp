#include "sleep.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace kx40 {
namespace {

// Until the deadline on the steady clock: Windows' sleeps may end a little
// before their time (the timer tick), so what is left is slept again.
void realSleep(unsigned ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now())
        std::this_thread::sleep_for(until - now);
}

// Read by every thread that sleeps; replaced by tests.
std::atomic<SleepFunction> g_sleep{realSleep};

} // namespace

void sleepMs(unsigned ms)
{
    g_sleep.load()(ms);
}

SleepFunction setSleepFunction(SleepFunction fn)
{
    return g_sleep.exchange(fn ? fn : realSleep);
}

} // namespace kx40
