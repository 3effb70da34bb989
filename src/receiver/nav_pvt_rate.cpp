#include "receiver/nav_pvt_rate.h"

#include <algorithm>
#include <cmath>

namespace tervald {
namespace {

// A week of milliseconds: the time of week starts again after it.
constexpr std::uint32_t kWeekMs = 604'800'000;

}  // namespace

void NavPvtRate::restart() {
  last_ms_.reset();
  intervals_ms_.clear();
  told_ = false;
}

std::optional<double> NavPvtRate::note(std::uint32_t itow_ms) {
  if (told_) return std::nullopt;
  if (last_ms_) {
    const std::uint32_t interval = (itow_ms + kWeekMs - *last_ms_) % kWeekMs;
    // The same solution twice, or one out of order, says nothing of the rate.
    if (interval > 0 && interval < kWeekMs / 2) intervals_ms_.push_back(interval);
  }
  last_ms_ = itow_ms;
  if (intervals_ms_.size() < kIntervals) return std::nullopt;
  told_ = true;
  auto middle = intervals_ms_.begin() + static_cast<std::ptrdiff_t>(intervals_ms_.size() / 2);
  std::nth_element(intervals_ms_.begin(), middle, intervals_ms_.end());
  return std::round(10'000.0 / *middle) / 10.0;
}

}  // namespace tervald
