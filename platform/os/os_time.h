#pragma once

// Calendar time, thread-safe (gmtime_r / gmtime_s and their local kin).
#include <ctime>

namespace kx40::os {

std::tm utcTime(std::time_t t);
std::tm localTime(std::time_t t);
// The time of a UTC calendar date, `tm` normalised as timegm does (day 30 of
// February becomes a day of March).
std::time_t utcToTime(std::tm &tm);

} // namespace kx40::os
