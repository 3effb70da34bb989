// The receiver's own UTC time of a fix. NAV-PVT carries a full date and time;
// GGA carries only the time of day, so it takes its date from the most recent
// NAV-PVT or RMC. Every time here was decoded once, with its message. Pure:
// no clock is read here.
#pragma once

#include <cstdint>
#include <optional>

#include "gps/nav_pvt.h"
#include "gps/nmea.h"

namespace tervald::gps {

// Tracks the latest dated instant the receiver reported and dates GGA times
// of day with it.
class FixDate {
 public:
  // Notes the instant of a NAV-PVT whose date and time are valid.
  void note(const NavPvt& pvt) {
    if (const auto t = nav_pvt_fix_time_us(pvt)) latest_us_ = t;
  }
  // Notes the instant of an RMC whose checksum matches: a garbled date would
  // misdate every GGA after it.
  void note(const RmcSentence& rmc) {
    if (rmc.crc_ok && rmc.utc_us) latest_us_ = rmc.utc_us;
  }

  // The UTC instant of a GGA's time of day, joined with the date of the
  // latest noted instant: the day that puts it nearest to that instant, so a
  // GGA just past midnight takes the next day. Nothing without a noted date or
  // with an unreadable time.
  std::optional<std::int64_t> fix_time_us(const GgaSentence& gga) const;

 private:
  std::optional<std::int64_t> latest_us_;
};

}  // namespace tervald::gps
