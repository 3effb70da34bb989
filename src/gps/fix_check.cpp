#include "gps/fix_check.h"

#include <cmath>

#include <fmt/format.h>

namespace tervald::gps {

std::string_view fix_fault_label(FixFault fault) {
  switch (fault) {
    case FixFault::FixType:
      return "fix_type";
    case FixFault::Latitude:
      return "latitude";
    case FixFault::Longitude:
      return "longitude";
    case FixFault::ZeroPosition:
      return "zero_position";
    case FixFault::Altitude:
      return "altitude";
    case FixFault::LongSentence:
      return "long_sentence";
  }
  return "other";
}

std::optional<FixRejection> impossible_fix(const GpsFix& fix) {
  // Written as "not within" so that NaN is caught by every test.
  if (fix.protocol == "ubx" && fix.fixqual > kMaxNavPvtFixType) {
    return FixRejection{FixFault::FixType,
                        fmt::format("NAV-PVT fixType {} is not a fix type", fix.fixqual)};
  }
  if (!(std::fabs(fix.lat) <= 90.0)) {
    return FixRejection{FixFault::Latitude,
                        fmt::format("latitude {} is beyond 90 degrees", fix.lat)};
  }
  if (!(std::fabs(fix.lon) <= 180.0)) {
    return FixRejection{FixFault::Longitude,
                        fmt::format("longitude {} is beyond 180 degrees", fix.lon)};
  }
  // A receiver without a position reports 0.0, 0.0, which is open sea.
  if (fix.lat == 0.0 && fix.lon == 0.0) {
    return FixRejection{FixFault::ZeroPosition, "position is exactly 0.0, 0.0"};
  }
  if (!(fix.alt >= kMinAltitudeM && fix.alt <= kMaxAltitudeM)) {
    return FixRejection{FixFault::Altitude, fmt::format("altitude {} m is outside {} ... {} m",
                                                        fix.alt, kMinAltitudeM, kMaxAltitudeM)};
  }
  // The server refuses the row outright, and the batch holding it with it.
  if (fix.raw_nmea && fix.raw_nmea->size() > kMaxRawNmeaChars) {
    return FixRejection{FixFault::LongSentence,
                        fmt::format("NMEA sentence of {} characters is longer than the {} stored",
                                    fix.raw_nmea->size(), kMaxRawNmeaChars)};
  }
  return std::nullopt;
}

}  // namespace tervald::gps
