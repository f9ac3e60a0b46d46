#include "sleep.h"

#include <chrono>
#include <thread>

namespace kx40 {
namespace {

void realSleep(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

SleepFunction g_sleep = realSleep;

} // namespace

void sleepMs(unsigned ms)
{
    g_sleep(ms);
}

SleepFunction setSleepFunction(SleepFunction fn)
{
    SleepFunction previous = g_sleep;
    g_sleep = fn ? fn : realSleep;
    return previous;
}

} // namespace kx40
