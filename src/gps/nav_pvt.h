// NAV-PVT decoding: the receiver's navigation solution (UBX class 0x01,
// id 0x07), its UTC time stamp, and the position fix made from it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "gps/gps_fix.h"

namespace tervald::gps {

inline constexpr std::uint8_t kNavPvtClass = 0x01;
inline constexpr std::uint8_t kNavPvtId = 0x07;
// Payloads shorter than this are refused; bytes beyond it are ignored.
inline constexpr std::size_t kNavPvtPayloadSize = 92;

// The NAV-PVT fields we read, named as u-blox publishes them. Integer fields
// keep their wire widths; the scaled ones are in the units noted.
struct NavPvt {
  std::uint32_t iTOW = 0;  // ms, GPS time of week of the solution
  std::uint16_t year = 0;  // UTC
  std::uint8_t month = 0;  // 1..12
  std::uint8_t day = 0;    // 1..31
  std::uint8_t hour = 0;
  std::uint8_t min = 0;
  std::uint8_t sec = 0;    // 0..60
  std::uint8_t valid = 0;  // bit 0 validDate, bit 1 validTime, bit 2 fullyResolved
  std::int32_t nano = 0;   // ns, fraction of the second, may be negative
  std::uint8_t fixType = 0;  // 0 no fix .. 5 time only
  std::uint8_t flags = 0;    // bit 0 gnssFixOK
  std::uint8_t numSV = 0;
  double lon = 0.0;      // degrees
  double lat = 0.0;      // degrees
  double hMSL = 0.0;     // metres above mean sea level
  double hAcc = 0.0;     // millimetres
  double vAcc = 0.0;     // millimetres
  double gSpeed = 0.0;   // metres per second
  double headMot = 0.0;  // degrees
  double pDOP = 0.0;
  // Decoded once from the time fields above, for everyone who dates the
  // solution (see gps/utc.h for a leap second), whatever the `valid` bits
  // say: the UTC time of day in microseconds, and the instant in
  // microseconds since 1970; nothing where the fields name no real time of
  // day, or no real date from 2000 on. Read through the functions below,
  // which ask the `valid` bits.
  std::optional<std::int64_t> time_of_day_us;
  std::optional<std::int64_t> utc_us;
};

inline constexpr std::uint8_t kNavPvtValidDate = 0x01;
inline constexpr std::uint8_t kNavPvtValidTime = 0x02;
inline constexpr std::uint8_t kNavPvtFullyResolved = 0x04;
inline constexpr std::uint8_t kNavPvtGnssFixOk = 0x01;

// Decodes a NAV-PVT payload. Fails with "NAV-PVT payload too short: N bytes"
// below 92 bytes. Allocates nothing on success.
Result<NavPvt> parse_nav_pvt(std::span<const std::uint8_t> payload);

// True when the receiver vouches for both the date and the time of day
// (validDate and validTime): good enough to date a fix.
inline bool nav_pvt_time_is_valid(const NavPvt& pvt) {
  constexpr std::uint8_t both = kNavPvtValidDate | kNavPvtValidTime;
  return (pvt.valid & both) == both;
}

// True when, besides, no second of the time is left unresolved
// (fullyResolved): only then is it fit for a clock to steer by.
inline bool nav_pvt_time_is_resolved(const NavPvt& pvt) {
  return nav_pvt_time_is_valid(pvt) && (pvt.valid & kNavPvtFullyResolved) != 0;
}

// The time of day when the receiver vouches for the time (validTime).
inline std::optional<std::int64_t> nav_pvt_time_of_day_us(const NavPvt& pvt) {
  if (!(pvt.valid & kNavPvtValidTime)) return std::nullopt;
  return pvt.time_of_day_us;
}

// The instant of the fix when the receiver vouches for date and time.
inline std::optional<std::int64_t> nav_pvt_fix_time_us(const NavPvt& pvt) {
  if (!nav_pvt_time_is_valid(pvt)) return std::nullopt;
  return pvt.utc_us;
}

// UTC as seconds since 1970-01-01 plus microseconds (0..999999).
struct UtcTime {
  std::int64_t seconds = 0;
  std::int32_t micros = 0;
};

// The solution's UTC time for a clock to steer by: `utc_us`, or nothing
// without one and in a leap second, whose instant is held up to a second
// early. Ignores the `valid` bits: the caller checks them.
std::optional<UtcTime> nav_pvt_utc_time(const NavPvt& pvt);

// hAcc or vAcc when the receiver has no estimate.
inline constexpr double kNavPvtUnknownAccuracy = 4294967295.0;

// The fix for a solution whose fixType is not 0. `agl_m` is the height above
// ground, `rxname` the receiver name. A negative ground speed and an
// accuracy of kNavPvtUnknownAccuracy are left absent: they are no values.
GpsFix fix_from_nav_pvt(const NavPvt& pvt, double agl_m, std::string rxname);

}  // namespace tervald::gps
