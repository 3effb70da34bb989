// Wall-clock date-times for the table time stamps, with microseconds.
#pragma once

#include <cstdint>
#include <ctime>

#include "base/civil_time.h"

namespace tervald::db {

// A calendar date and time without zone, as a DATETIME(6) column holds it.
using DateTime = CivilTime;

// Breaks `seconds_since_epoch` down in UTC or in the process's local zone
// (TZ when set, else the system's zone), carrying `micros` along. The zone is
// loaded on first use; a TZ changed later counts from the next tzset().
DateTime utc_date_time(std::time_t seconds_since_epoch, std::uint32_t micros);
DateTime local_date_time(std::time_t seconds_since_epoch, std::uint32_t micros);

// The system clock now, truncated to whole microseconds, as UTC or local
// date-time. Each call is a reading of its own.
DateTime utc_now();
DateTime local_now();

}  // namespace tervald::db
