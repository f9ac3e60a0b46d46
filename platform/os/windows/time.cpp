/*
 * Converts between time_t and broken-down UTC or local time with the Microsoft CRT's reentrant
 * calls.
 */
#include "os_time.h"

namespace kx40::os {

std::tm utcTime(std::time_t t)
{
    std::tm tm{};
    gmtime_s(&tm, &t);
    return tm;
}

std::tm localTime(std::time_t t)
{
    std::tm tm{};
    localtime_s(&tm, &t);
    return tm;
}

std::time_t utcToTime(std::tm &tm) { return _mkgmtime(&tm); }

} // namespace kx40::os
