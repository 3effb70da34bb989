// The receiver's UTC: times of day, days and instants, with the one rule for
// a leap second that every decoder and every consumer of a time follows.
// Pure: no clock is read here.
#pragma once

#include <cstdint>
#include <optional>

namespace tervald::gps {

inline constexpr std::int64_t kMicrosPerSecond = 1'000'000;
inline constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// A UTC time of day as a receiver states it, in microseconds after midnight.
// A second of 60 exists only at 23:59, where leap seconds are inserted, so a
// time of day runs up to kMicrosPerDay + 999'999; at any other minute it is
// no time. `micros` (a fraction of the second, 0 ... 999'999) is added as is.
std::optional<std::int64_t> utc_time_of_day_us(unsigned hour, unsigned min, unsigned sec,
                                               std::int64_t micros);

// Whether a time of day lies in a leap second (23:59:60).
inline bool in_leap_second(std::int64_t time_of_day_us) {
  return time_of_day_us >= kMicrosPerDay;
}

// Days since 1970-01-01 of a real calendar date from 2000 on; nothing for
// any other.
std::optional<std::int64_t> utc_day(unsigned year, unsigned month, unsigned day);

// Microseconds since 1970 of `time_of_day_us` on `day`. Our counts of time
// (the system clock, a DATETIME column) have no second 60: a leap second is
// held at the last microsecond of 23:59:59, so the fixes of that second keep
// their day and their order, at most a second early.
inline std::int64_t utc_instant_us(std::int64_t day, std::int64_t time_of_day_us) {
  const std::int64_t held = in_leap_second(time_of_day_us) ? kMicrosPerDay - 1 : time_of_day_us;
  return day * kMicrosPerDay + held;
}

}  // namespace tervald::gps
