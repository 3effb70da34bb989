// The receiver's own UTC time of a fix. NAV-PVT carries a full date and time;
// GGA carries only the time of day, so it takes its date from the most recent
// NAV-PVT or RMC. Pure: no clock is read here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "gps/nav_pvt.h"

namespace tervald::gps {

// Microseconds since 1970-01-01 UTC of a NAV-PVT solution, when validDate and
// validTime are both set and the fields name a real instant; else nothing.
std::optional<std::int64_t> nav_pvt_fix_time_us(const NavPvt& pvt);

// The time of day of an NMEA line's first field ("hhmmss" with an optional
// fraction), as microseconds since midnight; nothing when unreadable.
std::optional<std::int64_t> nmea_time_of_day_us(std::string_view line);

// Tracks the latest dated instant the receiver reported and dates GGA times
// of day with it.
class FixDate {
 public:
  // Notes the date and time of a NAV-PVT whose time is valid.
  void note_nav_pvt(const NavPvt& pvt);
  // Notes the date (field 9, "ddmmyy") and time of an RMC line whose
  // checksum matches; other lines are ignored.
  void note_rmc(std::string_view line);

  // The UTC instant of a GGA line's time of day, joined with the date of the
  // latest noted instant: the day that puts it nearest to that instant, so a
  // GGA just past midnight takes the next day. Nothing without a noted date or
  // with an unreadable time.
  std::optional<std::int64_t> gga_fix_time_us(std::string_view gga_line) const;

 private:
  std::optional<std::int64_t> latest_us_;
};

}  // namespace tervald::gps
