#include "sleep.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace kx40 {
namespace {

void realSleep(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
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
