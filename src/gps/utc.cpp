/*
 * Checks clock and calendar fields first, then turns them into microseconds after midnight or days
 * since 1970; impossible fields give nullopt.
 */
#include "gps/utc.h"

namespace tervald::gps {
namespace {

bool is_leap_year(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar (the
// era-based method of H. Hinnant's date algorithms).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years start in March here, so a leap day comes last and shifts no other month: 2000-03-01
  // gives era 5, yoe 0 and doy 0, hence 730485 - 719468 = 11017.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<std::int64_t>(y - era * 400);
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<std::int64_t> utc_time_of_day_us(unsigned hour, unsigned min, unsigned sec,
                                               std::int64_t micros) {
  const bool leap = hour == 23 && min == 59 && sec == 60;
  if (hour > 23 || min > 59 || (sec > 59 && !leap)) return std::nullopt;
  if (micros < 0 || micros >= kMicrosPerSecond) return std::nullopt;
  // 23:59:60 yields 86400 s, exactly kMicrosPerDay, the bound in_leap_second tests.
  return ((hour * 60 + min) * 60 + sec) * kMicrosPerSecond + micros;
}

std::optional<std::int64_t> utc_day(unsigned year, unsigned month, unsigned day) {
  // The month range must be tested before days_in_month, which indexes its table with m - 1.
  if (year < 2000 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
    return std::nullopt;
  }
  return days_from_civil(year, month, day);
}

}  // namespace tervald::gps
