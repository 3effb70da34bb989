/*
 * Places a GGA time on the noted instant's day, then shifts it a day if over twelve hours off.
 */
#include "gps/fix_time.h"

#include "gps/utc.h"

namespace tervald::gps {
namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

}  // namespace

std::optional<std::int64_t> FixDate::fix_time_us(const GgaSentence& gga) const {
  if (!latest_us_ || !gga.time_of_day_us) return std::nullopt;
  std::int64_t day = floor_div(*latest_us_, kMicrosPerDay);
  const std::int64_t t = day * kMicrosPerDay + *gga.time_of_day_us;
  if (t - *latest_us_ > kMicrosPerDay / 2) --day;
  // Noted 23:59:59, GGA 00:00:01: t lies 86398 s behind, so the next day is taken.
  if (*latest_us_ - t > kMicrosPerDay / 2) ++day;
  return utc_instant_us(day, *gga.time_of_day_us);
}

}  // namespace tervald::gps
