/*
 * Wraps the reentrant gmtime_r, localtime_r and timegm, which fill a caller's struct instead of
 * shared storage.
 */
#include "os_time.h"

namespace kx40::os {

std::tm utcTime(std::time_t t)
{
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

std::tm localTime(std::time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::time_t utcToTime(std::tm &tm) { return timegm(&tm); }

} // namespace kx40::os
