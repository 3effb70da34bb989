// Measures the rate of NAV-PVT solutions from the receiver's own time of
// week, so that how fast the capture reads them does not matter. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tervald {

class NavPvtRate {
 public:
  // Intervals looked at before the rate is told.
  static constexpr std::size_t kIntervals = 10;

  // Forgets what was seen: a new set-up starts a new measurement.
  void restart();
  // A NAV-PVT of time of week `itow_ms`. Returns the rate in Hz, rounded to
  // a tenth, once, when enough solutions have been seen: the median
  // interval between consecutive ones decides, so a lost frame does not.
  std::optional<double> note(std::uint32_t itow_ms);

 private:
  std::optional<std::uint32_t> last_ms_;
  std::vector<std::uint32_t> intervals_ms_;
  bool told_ = false;
};

}  // namespace tervald
