// The fix check: whether a decoded fix describes a place and state an
// aircraft can be in. A receiver (or a corrupted stream with a valid
// checksum) can deliver values that are none; those are never stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gps/gps_fix.h"

namespace tervald::gps {

inline constexpr double kMinAltitudeM = -1000.0;
inline constexpr double kMaxAltitudeM = 100000.0;
// NAV-PVT fix types run from 1 (dead reckoning) to 5 (time only).
inline constexpr std::uint32_t kMaxNavPvtFixType = 5;
// The raw_nmea column holds 255 characters; the line reader keeps 256.
inline constexpr std::size_t kMaxRawNmeaChars = 255;

// What makes a fix impossible, one value per test below.
enum class FixFault : std::uint8_t {
  FixType,       // a NAV-PVT fixType above 5
  Latitude,      // beyond +-90 degrees
  Longitude,     // beyond +-180 degrees
  ZeroPosition,  // exactly 0.0, 0.0
  Altitude,      // outside -1000 ... 100000 m, or NaN
  LongSentence,  // a raw sentence longer than its column; the last
};
inline constexpr std::size_t kFixFaults = static_cast<std::size_t>(FixFault::LongSentence) + 1;

// A short, stable name of `fault` for a metric's label: "fix_type",
// "latitude", "longitude", "zero_position", "altitude", "long_sentence".
std::string_view fix_fault_label(FixFault fault);

struct FixRejection {
  FixFault fault;
  std::string text;  // for a log line, with the value
};

// Nothing when `fix` is possible; otherwise why it is not: a latitude
// beyond +-90 or a longitude beyond +-180 degrees, an altitude outside
// -1000 ... 100000 m (NaN counts as outside), a position of exactly 0.0,
// 0.0, a NAV-PVT fixType above 5, or a raw sentence longer than its column.
// Allocates only to reject.
std::optional<FixRejection> impossible_fix(const GpsFix& fix);

}  // namespace tervald::gps
