#pragma once

// The program's millisecond sleep.  Protocol code waits only through here, so
// tests can point it at the simulated bench's virtual clock.
namespace kx40 {

using SleepFunction = void (*)(unsigned ms);

void sleepMs(unsigned ms);

// Replaces the sleep; nullptr restores the real one.  Returns the previous function.
SleepFunction setSleepFunction(SleepFunction fn);

} // namespace kx40
