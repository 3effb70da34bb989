/*
 * Formats coordinates and the status line as text, rounding an angle to whole seconds before
 * splitting it, so that a carry reaches minutes and degrees.
 */
#include "capture/fix_text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace tervald {
namespace {

// Saturating conversion; NaN gives 0.
std::int64_t to_i64_saturating(double v) {
  if (std::isnan(v)) return 0;
  // As a double this literal is 2^63, the first value too large to cast.
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::string format_coordinate(double v, char positive, char negative) {
  const std::int64_t s = to_i64_saturating(std::round(std::fabs(v) * 3600.0));
  const std::int64_t d = s / 3600;
  const std::int64_t m = (s % 3600) / 60;
  const std::int64_t r = s % 60;
  // Adding half a hundredth makes the later truncation round: 47.377 is 170557 seconds, 37 of them
  // left over, giving 62.17 and so "22.62". With at most 59 seconds the result stays below 100.
  double h = (static_cast<double>(r) / 60.0 + 0.005) * 100.0;
  h = std::clamp(h, 0.0, 4294967295.0);
  const auto hundredths = static_cast<std::uint32_t>(h);
  // Negative zero takes the positive letter, NaN the negative one.
  const char letter = v >= 0 ? positive : negative;
  return fmt::format("{} {}° {}.{:02}", letter, d, m, hundredths);
}

}  // namespace

std::pair<std::string, std::string> format_coordinate_pair(double lat, double lon) {
  return {format_coordinate(lat, 'N', 'S'), format_coordinate(lon, 'E', 'W')};
}

std::string status_text(std::string_view mode, std::string_view device,
                        std::string_view receiver, std::uint64_t fixes) {
  return fmt::format("[GPS] mode:{}, device:{}, receiver:{}, fixes:{}", mode, device, receiver,
                     fixes);
}

}  // namespace tervald
