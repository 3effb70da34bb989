// Calendar dates and times of day on the proleptic Gregorian calendar, the
// one civil-time record of every room, with std::chrono doing the arithmetic.
#pragma once

#include <cstdint>

namespace tervald {

// A calendar date and time without zone, with microseconds, as a DATETIME(6)
// column holds it.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;            // 0..60
  std::uint32_t micros = 0;  // 0..999999
};

// True when year-month-day names a real date.
bool is_valid_date(int year, int month, int day);

// Days since 1970-01-01 of a date (negative before).
std::int64_t days_from_civil(int year, int month, int day);

// Microseconds since 1970-01-01 00:00:00 UTC as a UTC civil time, and back.
// A second of 60 counts as the next minute's first.
CivilTime civil_from_micros(std::int64_t micros);
std::int64_t micros_from_civil(const CivilTime& c);

}  // namespace tervald
