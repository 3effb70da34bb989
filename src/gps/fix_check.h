// The fix check: whether a decoded fix describes a place and state an
// aircraft can be in. A receiver (or a corrupted stream with a valid
// checksum) can deliver values that are none; those are never stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "gps/gps_fix.h"

namespace tervald::gps {

inline constexpr double kMinAltitudeM = -1000.0;
inline constexpr double kMaxAltitudeM = 100000.0;
// NAV-PVT fix types run from 1 (dead reckoning) to 5 (time only).
inline constexpr std::uint32_t kMaxNavPvtFixType = 5;
// The raw_nmea column holds 255 characters; the line reader keeps 256.
inline constexpr std::size_t kMaxRawNmeaChars = 255;

// Nothing when `fix` is possible; otherwise the reason it is not, for a log
// line: a latitude beyond +-90 or a longitude beyond +-180 degrees, an
// altitude outside -1000 ... 100000 m (NaN counts as outside), a position of
// exactly 0.0, 0.0, a NAV-PVT fixType above 5, or a raw sentence longer than
// its column. Allocates only to reject.
std::optional<std::string> impossible_fix_reason(const GpsFix& fix);

}  // namespace tervald::gps
