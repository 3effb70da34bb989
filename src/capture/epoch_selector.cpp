#include "capture/epoch_selector.h"

namespace tervald {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// a - b on a clock that wraps at midnight, in (-12 h, +12 h].
std::int64_t time_of_day_difference_ms(std::int64_t a, std::int64_t b) {
  std::int64_t d = (a - b) % kDayMs;
  if (d > kDayMs / 2) d -= kDayMs;
  if (d <= -kDayMs / 2) d += kDayMs;
  return d;
}

}  // namespace

bool EpochSelector::admit_gga(const EpochStamp& stamp) const {
  if (!last_nav_pvt_) return true;
  std::int64_t apart = 0;
  if (stamp.receiver_ms_of_day && last_nav_pvt_->receiver_ms_of_day) {
    apart = time_of_day_difference_ms(*stamp.receiver_ms_of_day, *last_nav_pvt_->receiver_ms_of_day);
  } else {
    apart = stamp.capture_ms - last_nav_pvt_->capture_ms;
  }
  // A GGA of a moment just before the last NAV-PVT (the 1 Hz sentence after
  // the next 10 Hz solution) is covered too.
  return apart >= kWindowMs || apart <= -kWindowMs;
}

}  // namespace tervald
